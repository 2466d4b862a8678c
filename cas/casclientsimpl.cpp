// The content-protection clients that the settings' selection starts, installed when the library is loaded.
#include "cas/casclientsimpl.h"

#include "cas/securemedia.h"
#include "cas/verimatrix.h"
#include "cas/verimatrixott.h"
#include "cas/widevineclient.h"
#include "core/log.h"
#include "settings/casclients.h"

#include <atomic>

namespace Kestrel {

namespace {

// Null until setWidevineClient() stores a client. Each user loads the pointer once and keeps the
// copy, so the null check and the call see the same client even if another thread changes it in
// between.
std::atomic<WidevineClient*> g_widevine{nullptr};

// Routes init() and term() by type to the client's shared instance. Widevine alone goes through a
// pointer that may be null.
class LibraryCasClients : public CasClients {
public:
    bool init(Settings::CasType type, const QMap<QString, QVariant>& params) override {
        switch (type) {
        case Settings::CasVerimatrix:
            return Verimatrix::instance()->init(params);
        case Settings::CasSecureMedia:
            return SecureMedia::instance()->init(params);
        case Settings::CasVerimatrixOtt:
            return VerimatrixOtt::instance()->init(params);
        case Settings::CasWidevine:
            if (WidevineClient* client = g_widevine.load())
                return client->init(params);
            KLOG(Error, Cas) << "no Widevine client in this build";
            return false;
        default:
            KLOG(Error, Cas) << "no content-protection client for type" << int(type);
            return false;
        }
    }

    // Mirrors init(), but an unknown type or an absent Widevine client is passed over without a
    // log entry.
    void term(Settings::CasType type) override {
        switch (type) {
        case Settings::CasVerimatrix:
            Verimatrix::instance()->term();
            break;
        case Settings::CasSecureMedia:
            SecureMedia::instance()->term();
            break;
        case Settings::CasVerimatrixOtt:
            VerimatrixOtt::instance()->term();
            break;
        case Settings::CasWidevine:
            if (WidevineClient* client = g_widevine.load())
                client->term();
            break;
        default:
            break;
        }
    }

    QObject* secureMedia() override { return SecureMedia::instance(); }
    quint16 secureMediaHttpPort() override { return SecureMedia::instance()->httpPort(); }

    // With no client registered the delegate is deleted here, so the caller must not use the
    // pointer after this call.
    void setWidevineDelegate(Settings::CasDelegate* delegate) override {
        if (WidevineClient* client = g_widevine.load()) {
            client->setDelegate(delegate);
            return;
        }
        KLOG(Warning, Cas) << "no Widevine client in this build: delegate dropped";
        delete delegate;
    }

    void clearPersistentStorage() override {
        Verimatrix::clearPersistentStorage();
        SecureMedia::clearPersistentStorage();
    }
};

// Defined above g_installed, since objects in one source file are initialised in order of
// definition: the clients exist before their address is handed out.
LibraryCasClients g_clients;

// Installed before main() runs; the selection's pointer is constant-initialised, so the order is safe.
[[maybe_unused]] const bool g_installed = [] {
    installCasClients();
    return true;
}();

} // namespace

void installCasClients() {
    // The object lasts as long as the program, and a repeated call passes the same address again.
    setCasClients(&g_clients);
}

// Null removes the client; the previous one is not deleted.
void setWidevineClient(WidevineClient* client) {
    g_widevine.store(client);
}

WidevineClient* widevineClient() {
    return g_widevine.load();
}

} // namespace Kestrel
