// Which content-protection client the library uses: at most one broadcast client, and one source of OTT keys.
#include "settings.h"

#include "core/log.h"
#include "settings/casclients.h"
#include "settings/settings_p.h"

#include <atomic>

namespace Kestrel {

namespace {

// Each function here loads this pointer once into a local, so its null check and its call use the
// same object even if setCasClients() stores another in between.
std::atomic<CasClients*> g_clients{nullptr};

// The clients, or null with a warning when content protection is not built in.
CasClients* clientsFor(Settings::CasType type) {
    CasClients* clients = g_clients.load();
    if (!clients)
        KLOG(Warning, Core) << "no content-protection client for CAS type" << int(type);
    return clients;
}

// What the application started the Widevine client with; the player's own restarts are not recorded.
struct WidevineStart {
    bool started = false;
    QMap<QString, QVariant> params;
};
WidevineStart g_widevine; // application thread only, like the rest of the selection
// True only while setWidevineContent() is inside initCas(). Without it, that restart would be
// recorded with its "-content-url", and the next content would be skipped as if the application
// had given its own.
bool g_playerSetsContent = false;

const QString kContentUrl = QStringLiteral("-content-url");

bool isBroadcast(Settings::CasType type) {
    return type == Settings::CasVerimatrix || type == Settings::CasSecureMedia;
}

} // namespace

void setCasClients(CasClients* clients) {
    g_clients.store(clients);
}

CasClients* casClients() {
    return g_clients.load();
}

// The broadcast and OTT selections are independent. A second broadcast start is refused until the
// first is terminated, even for the same type, while the OTT types may be started again at any
// time. Widevine changes neither selection.
bool Settings::initCas(CasType type, const QMap<QString, QVariant>& params) {
    if (isBroadcast(type)) {
        if (d->activeCas != CasNone) {
            KLOG(Warning, Core) << "CAS already initialized";
            return false;
        }
        CasClients* clients = clientsFor(type);
        if (!clients)
            return false;
        QObject* secureMedia = type == CasSecureMedia ? clients->secureMedia() : nullptr;
        // One relay however often the client is started.
        if (secureMedia)
            connect(secureMedia, SIGNAL(initialized()), this, SIGNAL(securemediaInitialized()), Qt::UniqueConnection);
        // The relay is already connected at this point, so an initialized() emitted during init()
        // is passed on too.
        const bool started = clients->init(type, params);
        if (!started && secureMedia)
            disconnect(secureMedia, SIGNAL(initialized()), this, SIGNAL(securemediaInitialized()));
        d->activeCas = started ? type : CasNone;
        return started;
    }
    switch (type) {
    case CasOttPlain:
        d->activeOttCas = CasOttPlain;
        return true;
    case CasVerimatrixOtt: {
        CasClients* clients = clientsFor(type);
        const bool started = clients && clients->init(type, params);
        // A failed start also drops an earlier CasOttPlain selection, leaving CasNone.
        d->activeOttCas = started ? CasVerimatrixOtt : CasNone;
        return started;
    }
    case CasWidevine: {
        CasClients* clients = clientsFor(type);
        const bool started = clients && clients->init(type, params);
        // A failed start is recorded as well: with started false, setWidevineContent() has nothing
        // to restart and returns true.
        if (!g_playerSetsContent)
            g_widevine = {started, params};
        return started;
    }
    default:
        return false;
    }
}

// Leaves the OTT selection at CasOttPlain, whereas termCas(CasVerimatrixOtt) leaves it at CasNone.
void Settings::termCas() {
    if (CasClients* clients = g_clients.load()) {
        clients->term(CasSecureMedia);
        clients->term(CasVerimatrix);
    }
    d->activeCas = CasNone;
    d->activeOttCas = CasOttPlain;
}

// The client is told to stop even when it is not the selected one, but the selection is cleared
// only on a match: termCas(CasVerimatrix) while SecureMedia is active keeps activeCas at
// CasSecureMedia.
void Settings::termCas(CasType type) {
    if (type != CasVerimatrix && type != CasSecureMedia && type != CasVerimatrixOtt)
        return;
    if (CasClients* clients = g_clients.load())
        clients->term(type);
    if (type == CasVerimatrixOtt) {
        if (d->activeOttCas == CasVerimatrixOtt)
            d->activeOttCas = CasNone;
    } else if (d->activeCas == type) {
        d->activeCas = CasNone;
    }
}

void Settings::initCasDelegate(CasType type, CasDelegate* delegate) {
    if (type != CasWidevine)
        return;
    // A null delegate passes through either branch: the client removes its delegate, and delete
    // does nothing.
    if (CasClients* clients = clientsFor(type))
        clients->setWidevineDelegate(delegate);
    else
        delete delegate; // handed over like to the client, which would own it
}

bool setWidevineContent(const QUrl& content) {
    if (!g_widevine.started || g_widevine.params.contains(kContentUrl))
        return true;
    // Works on a copy, so the recorded parameters never gain the key: after content A, a call with
    // content B still passes the check above and restarts the client with B.
    QMap<QString, QVariant> params = g_widevine.params;
    params.insert(kContentUrl, content);
    g_playerSetsContent = true;
    const bool taken = Settings::instance()->initCas(Settings::CasWidevine, params);
    g_playerSetsContent = false;
    if (!taken)
        KLOG(Warning, Cas) << "the Widevine client did not take the content URL";
    return taken;
}

Settings::CasType Settings::activeOttCas() const {
    return CasType(d->activeOttCas);
}

quint16 Settings::securemediaHttpPort() const {
    CasClients* clients = g_clients.load();
    // 0 stands for no port, as when Verimatrix is the active client or none is installed.
    return d->activeCas == CasSecureMedia && clients ? clients->secureMediaHttpPort() : 0;
}

void Settings::clearCasPersistentStorage() {
    KLOG(Info, Core) << "cleaning CAS persistent storage ...";
    // Does not depend on which client is selected or running; with none installed, nothing is
    // removed.
    if (CasClients* clients = g_clients.load())
        clients->clearPersistentStorage();
}

} // namespace Kestrel
