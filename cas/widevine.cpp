/*
 * Carries a protection-system box from request to usable keys, and decrypts samples with the
 * resulting sessions. requestKeys runs on the caller's thread, or on the queue's thread for
 * asyncRequestKeys, and m_keyRequestMutex lets one through at a time. It tries the session cache,
 * then the remembered refusals, and only then calls requestKeysLocked, which has the module
 * generate a request, exchanges it for a licence, adds that and caches the session. init has to
 * run before the first request and again after setLicenseServer has dropped the module. An abort
 * is looked up through the calling thread's AbortScope flag, or the registered flags when it has
 * none.
 */
#include "cas/widevine.h"

#include "cas/widevineclient.h"
#include "cas/widevinemodule.h"
#include "core/log.h"
#include "core/singleton.h"

#include <QMutexLocker>

#include <algorithm>

namespace Kestrel {

KESTREL_SINGLETON(Widevine)

namespace {

const char kCacheLimitKey[] = "cas.widevine.pssh_cache.limit";
/// How often a key request waiting for the one in progress looks at its abort.
constexpr std::chrono::milliseconds kSerialWait{50};

/// The abort flag that the calling thread's key requests belong to; null: none.
thread_local bool* t_requestOwner = nullptr;

/// Counts itself in `count` for its lifetime.
class CountedWhileAlive {
public:
    explicit CountedWhileAlive(std::atomic<int>& count)
        : m_count(count) {
        ++m_count;
    }
    ~CountedWhileAlive() { --m_count; }

private:
    std::atomic<int>& m_count;
};

// The flags are plain bools that another thread writes, so the builtin supplies the atomic read.
// The pointer must not be null: isAbortRequired tests the owner first, and setAbortFlag turns null
// away.
bool raised(const bool* flag) {
    return __atomic_load_n(flag, __ATOMIC_ACQUIRE);
}

/// What the settings' client selection starts for content-protection type 6.
class ManagerClient : public WidevineClient {
public:
    bool init(const QMap<QString, QVariant>& params) override { return Widevine::instance()->init(params); }
    void term() override { Widevine::instance()->term(); }
    void setDelegate(Settings::CasDelegate* delegate) override { Widevine::instance()->setDelegate(delegate); }
};

ManagerClient g_client;

// Registered before main() runs; the selection's pointer is constant-initialised, so the order is safe.
[[maybe_unused]] const bool g_registered = [] {
    setWidevineClient(&g_client);
    return true;
}();

} // namespace

// The switch has no default, so a compiler can warn when the enumeration grows. A number outside
// the enumeration reaches the last return.
QString cdmStatusStr(cdm::Status status) {
    switch (status) {
    case cdm::kSuccess:
        return QStringLiteral("Success");
    case cdm::kNoKey:
        return QStringLiteral("cdm::kNoKey (The required decryption key is not available)");
    case cdm::kSessionError:
        return QStringLiteral("cdm::kSessionError (Session management error)");
    case cdm::kDecryptError:
        return QStringLiteral("cdm::kDecryptError (Decryption failed)");
    case cdm::kDecodeError:
        return QStringLiteral("cdm::kDecodeError (Error decoding audio or video)");
    case cdm::kRetry:
        return QStringLiteral("cdm::kRetry (Buffer temporarily cannot be accepted, delay and retry)");
    case cdm::kNeedsDeviceCertificate:
        return QStringLiteral("cdm::kNeedsDeviceCertificate (A certificate is required for licensing)");
    }
    return QStringLiteral("Unknown cdm status");
}

QByteArray quotedCdmStatus(cdm::Status status) {
    return '"' + cdmStatusStr(status).toUtf8() + '"';
}

// QMap iterates in key order, so the output is sorted: "-url" = u and "-token" = abc give
// "-token=*** -url=u". The key has to match exactly to be masked.
QString maskedParameters(const QMap<QString, QVariant>& params) {
    QStringList items;
    for (auto it = params.begin(); it != params.end(); ++it) {
        const QString value = it.key() == QLatin1String("-token") ? QStringLiteral("***") : it.value().toString();
        items << it.key() + QLatin1Char('=') + value;
    }
    return items.join(QLatin1Char(' '));
}

Widevine::SampleBuffer::SampleBuffer()
    : m_input(new cdm::InputBuffer{}) {}

Widevine::SampleBuffer::~SampleBuffer() = default;

// The module reads the pairs through a raw pointer into m_subsamples, so they stay valid until the
// next call or the end of this object. An empty list gives a null pointer and a count of 0.
void Widevine::SampleBuffer::setSubsamples(const QList<QPair<int, int>>& pairs) {
    m_subsamples.clear();
    for (const auto& pair : pairs)
        m_subsamples.push_back({pair.first, pair.second});
    // Taken after the loop, because push_back may move the vector's storage.
    m_input->subsamples = m_subsamples.empty() ? nullptr : m_subsamples.data();
    m_input->num_subsamples = int(m_subsamples.size());
}

void Widevine::SampleBuffer::setData(const unsigned char* data, int offset, int size) {
    m_input->data = data;
    m_input->data_offset = offset;
    m_input->data_size = size;
}

void Widevine::SampleBuffer::setTimestamp(qint64 timestamp) {
    m_input->timestamp = timestamp;
}

void Widevine::SampleBuffer::setIV(const unsigned char* iv, int size) {
    m_input->iv = iv;
    m_input->iv_size = size;
}

void Widevine::SampleBuffer::setKeyId(const unsigned char* keyId, int size) {
    m_input->key_id = keyId;
    m_input->key_id_size = size;
}

Widevine::Widevine()
    : m_licenseServer(QUrl::fromEncoded("http:///proxy", QUrl::TolerantMode)) {}

Widevine::~Widevine() {
    {
        // The flag is set under the mutex that the worker holds between testing it and waiting.
        // Without the lock the wake-up could fall into that gap and the join below would never
        // return.
        QMutexLocker lock(&m_mutex);
        m_stopThread = true;
        m_requestsCondition.wakeAll();
    }
    // Joined with m_mutex released, since the worker needs it to come back from its wait and to
    // finish a request. Requests still queued are dropped. The thread is joinable only if init has
    // started it.
    if (m_thread.joinable())
        m_thread.join();
    // The manager ends at the library's clean-up, when the application may still hold and delete its delegate:
    // the manager lets go of it without deleting it.
    if (m_delegate) {
        // Never destroyed, so never deleted, and still reachable for leak checkers.
        // NOLINTNEXTLINE(bugprone-unhandled-exception-at-new): out of memory here ends the process either way
        static auto* leftBehind = new std::vector<std::shared_ptr<Settings::CasDelegate>>;
        leftBehind->push_back(std::move(m_delegate));
    }
}

bool Widevine::init(const QMap<QString, QVariant>& params) {
    KLOG(Info, Cas) << Q_FUNC_INFO << "Init params:" << maskedParameters(params);
    // Done before the lock, because setLicenseServer takes m_mutex itself and the mutex is not
    // recursive. It also has to precede "-token": a changed server clears the token, so the
    // reverse order would lose the one given in the same call.
    if (params.contains(QStringLiteral("-url")))
        setLicenseServer(QUrl(params.value(QStringLiteral("-url")).toString(), QUrl::TolerantMode));
    QMutexLocker lock(&m_mutex);
    if (params.contains(QStringLiteral("-token")))
        m_token = params.value(QStringLiteral("-token")).toString();
    if (params.contains(QStringLiteral("-content-url")))
        m_contentUrl = QUrl(params.value(QStringLiteral("-content-url")).toString());
    // An existing module is kept, so a repeated init with the same server keeps the cached
    // sessions too.
    if (!m_module)
        m_module = WidevineModule::create();
    // -1 leaves the limit as it is. Other numbers are stored unchecked, and addToSessionCache
    // treats 0 or less as 1. A lower limit evicts nothing here; the next added session does.
    const int limit = Settings::instance()->value(QLatin1String(kCacheLimitKey)).toInt();
    if (limit != -1)
        m_psshCacheLimit = limit;
    // Started once and used by later init calls, even when no module could be made: requestKeys
    // then returns -1 for what is queued.
    if (!m_thread.joinable())
        m_thread = std::thread([this] { threadBodyImpl(); });
    if (!m_module) {
        KLOG(Error, Cas) << Q_FUNC_INFO << "no content decryption module: protected content cannot play";
        return false;
    }
    return true;
}

void Widevine::setLicenseServer(const QUrl& url) {
    std::shared_ptr<WidevineModule> released;
    QMutexLocker lock(&m_mutex);
    if (url.isEmpty() || url == m_licenseServer)
        return;
    released.swap(m_module); // released after the lock, once no call uses it any more
    // Not cancelled one by one, since the module they belong to goes as well. A request still
    // running on that module cannot add its session afterwards, because addToSessionCache compares
    // the modules.
    m_sessions.clear();
    m_refusals.clear(); // another server may grant what this one refused
    m_token.clear();
    m_licenseServer = url;
    lock.unlock();
}

QUrl Widevine::licenseServer() const {
    QMutexLocker lock(&m_mutex);
    return m_licenseServer;
}

void Widevine::setContentUrl(const QUrl& url) {
    QMutexLocker lock(&m_mutex);
    m_contentUrl = url;
}

void Widevine::setDelegate(Settings::CasDelegate* delegate) {
    std::shared_ptr<Settings::CasDelegate> released;
    QMutexLocker lock(&m_mutex);
    // Setting the held pointer again must change nothing: a second shared_ptr made from the same
    // raw pointer would delete the delegate twice.
    if (m_delegate.get() == delegate)
        return;
    // Only swapped out here and let go after the unlock. A delegate whose destructor calls back
    // into this class would otherwise deadlock on m_mutex.
    released.swap(m_delegate);
    if (delegate)
        m_delegate.reset(delegate);
    lock.unlock();
}

// A flag is listed once however often it is registered, and one withdrawal removes it. Only null
// gives false.
bool Widevine::setAbortFlag(bool* flag) {
    if (!flag)
        return false;
    QMutexLocker lock(&m_abortMutex);
    if (!m_abortFlags.contains(flag))
        m_abortFlags.append(flag);
    return true;
}

// isAbortRequired reads the listed flags under this mutex, so after the return no thread is still
// reading this one through the list. A thread inside an AbortScope on the flag reads it without
// the mutex, so the flag must outlive such scopes.
void Widevine::withdrawAbortFlag(bool* flag) {
    QMutexLocker lock(&m_abortMutex);
    m_abortFlags.removeAll(flag);
}

// An owner replaces the list, it does not add to it. With flags A and B registered and A raised, a
// thread in a scope of B carries on, while one without a scope, such as the key-request thread,
// has to end.
bool Widevine::isAbortRequired() const {
    if (const bool* owner = t_requestOwner)
        return raised(owner);
    QMutexLocker lock(&m_abortMutex);
    return std::any_of(m_abortFlags.begin(), m_abortFlags.end(), [](const bool* flag) { return raised(flag); });
}

// The previous owner is saved per thread, so a scope must end on the thread that opened it, inner
// scopes first. A null flag makes the thread's requests ownerless for that time.
Widevine::AbortScope::AbortScope(bool* flag)
    : m_previous(t_requestOwner) {
    t_requestOwner = flag;
}

Widevine::AbortScope::~AbortScope() {
    t_requestOwner = m_previous;
}

// Callers work on the returned copy, which keeps the module alive without m_mutex while
// setLicenseServer may replace the member.
std::shared_ptr<WidevineModule> Widevine::module() const {
    QMutexLocker lock(&m_mutex);
    return m_module;
}

std::shared_ptr<Settings::CasDelegate> Widevine::delegate() const {
    QMutexLocker lock(&m_mutex);
    return m_delegate;
}

int Widevine::sessionCount() const {
    QMutexLocker lock(&m_mutex);
    return m_sessions.size();
}

bool Widevine::checkSessionCache(const unsigned char* pssh, int size) const {
    // Wraps the caller's bytes without copying them, which is enough for a comparison within this
    // call. A negative size becomes an empty array. Boxes match only when all their bytes do.
    const QByteArray wanted = QByteArray::fromRawData(reinterpret_cast<const char*>(pssh), qMax(size, 0));
    QMutexLocker lock(&m_mutex);
    for (const Session& session : m_sessions) {
        if (session.pssh == wanted)
            return true;
    }
    return false;
}

void Widevine::addToSessionCache(const std::shared_ptr<WidevineModule>& module, const std::string& sessionId,
                                 const QByteArray& pssh) {
    QMutexLocker lock(&m_mutex);
    if (module != m_module)
        return; // the licence server changed meanwhile: the session belongs to a module that is gone
    m_sessions.append({sessionId, pssh});
    // Evict down to the limit, oldest first, but never the session just added.
    while (m_sessions.size() > qMax(m_psshCacheLimit, 1)) {
        // A cache hit does not move a session, so the first entry is the one added longest ago,
        // not the one used least recently. With a limit of 128, the 129th session pushes out the
        // first.
        const Session oldest = m_sessions.takeFirst();
        module->cdm()->CancelKeyRequest(oldest.sessionId.data(), int(oldest.sessionId.size()));
    }
}

void Widevine::invalidatePssh(const QByteArray& pssh) {
    QMutexLocker lock(&m_mutex);
    // Runs backwards, so that takeAt shifts only entries already looked at.
    for (int i = m_sessions.size() - 1; i >= 0; --i) {
        if (m_sessions[i].pssh != pssh)
            continue;
        const Session gone = m_sessions.takeAt(i);
        if (m_module)
            m_module->cdm()->CancelKeyRequest(gone.sessionId.data(), int(gone.sessionId.size()));
    }
}

bool Widevine::isKeyValid(const unsigned char* keyId, int size) {
    const std::shared_ptr<WidevineModule> current = module();
    return current && current->cdm()->IsKeyValid(keyId, size);
}

bool Widevine::decrypt(const SampleBuffer& sample, QByteArray* output) {
    const std::shared_ptr<WidevineModule> current = module();
    if (!current || !output)
        return false;
    // The block owns the buffer that the module puts into it and destroys it on each return. The
    // clear bytes are therefore copied to the output before the function ends.
    WidevineDecryptedBlock block;
    if (current->cdm()->Decrypt(sample.getCdmBuffer(), &block) != cdm::kSuccess)
        return false;
    cdm::Buffer* clear = block.DecryptedBuffer();
    if (!clear)
        return false;
    output->append(reinterpret_cast<const char*>(clear->Data()), clear->Size());
    return true;
}

int Widevine::requestKeys(const QString& mime, const unsigned char* pssh, int size) {
    if (isAbortRequired()) {
        KLOG(Warning, Cas) << Q_FUNC_INFO << "key request is aborted!";
        return -1;
    }
    if (!pssh || size <= 0)
        return -1;
    // Counted before the wait for the mutex, so waiting requests are included, and uncounted on
    // each way out.
    const CountedWhileAlive counted(m_requestsUnderWay);
    // One request at a time; one waiting for another's exchange still ends with its own abort.
    std::unique_lock<std::timed_mutex> serial(m_keyRequestMutex, std::defer_lock);
    while (!serial.try_lock_for(kSerialWait)) {
        if (isAbortRequired() || m_stopThread) {
            KLOG(Warning, Cas) << Q_FUNC_INFO << "key request is aborted!";
            return -1;
        }
    }
    // Looked up only once the mutex is held: of two threads asking for the same box, the second
    // waits, finds the session of the first and returns 0 without an exchange of its own.
    if (checkSessionCache(pssh, size))
        return 0;
    const std::shared_ptr<WidevineModule> current = module();
    if (!current)
        return -1;
    // A deep copy, because the session cache and the refusals keep the box after the caller's
    // memory may be gone.
    const QByteArray box(reinterpret_cast<const char*>(pssh), size);
    if (refusedLately(box))
        return -1;
    LicenceFailure why;
    int tries = 0;
    for (;;) {
        // Cleared for each try, so the text reported in the end belongs to the last one.
        why = {};
        if (requestKeysLocked(current, mime, box, &why) == 0) {
            QMutexLocker lock(&m_mutex);
            // Dropped for all owners, unlike in noteRefusal: the keys were granted, so no play
            // should go on reporting or obeying an older refusal of this box.
            m_refusals.erase(std::remove_if(m_refusals.begin(), m_refusals.end(),
                                            [&](const Refusal& refusal) { return refusal.pssh == box; }),
                             m_refusals.end());
            return 0;
        }
        ++tries;
        if (isAbortRequired() || m_stopThread)
            return -1; // given up by its owner: nothing was refused
        // A refusal or a broken connection may pass; a server that kept silent has had its time already.
        const bool passing = why.kind == LicenceFailure::Refused || why.kind == LicenceFailure::Unreachable;
        // With three tries, a server that keeps refusing is asked, waited for, asked, waited for
        // and asked again: two pauses, then "(asked 3 times)". A failure marked neither Refused
        // nor Unreachable leaves after its first try.
        if (!passing || tries >= kLicenceTries)
            break;
        // An abort during the pause returns without noting a refusal, so the box can be asked for
        // again at once.
        if (!waitBeforeRetry())
            return -1;
    }
    const QString text =
        (why.text.isEmpty() ? QStringLiteral("no usable licence") : why.text) +
        (tries == 1 ? QStringLiteral(" (asked once)") : QStringLiteral(" (asked %1 times)").arg(tries));
    KLOG(Error, Cas) << "the keys of a protected stream cannot be had:" << qPrintable(text);
    noteRefusal(box, text);
    return -1;
}

// Searched from the back, where noteRefusal puts the newest. Expired entries are skipped, not
// removed. A thread outside any scope has a null owner and sees only the refusals of ownerless
// requests.
QString Widevine::keyFailure() const {
    QMutexLocker lock(&m_mutex);
    const bool* owner = t_requestOwner;
    for (auto it = m_refusals.crbegin(); it != m_refusals.crend(); ++it) {
        if (it->owner == owner && it->since.elapsed() < kRefusalMemoryMs)
            return it->why;
    }
    return QString();
}

// Owners are told apart by address alone. Without this call, a later play whose flag happened to
// get the same address would inherit the refusals. Those with a null owner are left to expire.
void Widevine::forgetRefusals(const bool* owner) {
    if (!owner)
        return;
    QMutexLocker lock(&m_mutex);
    m_refusals.erase(std::remove_if(m_refusals.begin(), m_refusals.end(),
                                    [&](const Refusal& refusal) { return refusal.owner == owner; }),
                     m_refusals.end());
}

// Sleeps in steps of 50 ms, so an abort is noticed after about that long instead of the whole
// second. The caller still holds m_keyRequestMutex, so other key requests wait as well.
bool Widevine::waitBeforeRetry() const {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kLicenceRetryWaitMs) {
        if (isAbortRequired() || m_stopThread)
            return false;
        std::this_thread::sleep_for(kSerialWait);
    }
    return true;
}

// Both the box and the owner must match. At exactly kRefusalMemoryMs an entry no longer counts.
bool Widevine::refusedLately(const QByteArray& pssh) const {
    QMutexLocker lock(&m_mutex);
    const bool* owner = t_requestOwner;
    return std::any_of(m_refusals.begin(), m_refusals.end(), [&](const Refusal& refusal) {
        return refusal.pssh == pssh && refusal.owner == owner && refusal.since.elapsed() < kRefusalMemoryMs;
    });
}

// Replaces an earlier entry of the same box and owner, which restarts its time and keeps one entry
// per pair.
void Widevine::noteRefusal(const QByteArray& pssh, const QString& why) {
    QMutexLocker lock(&m_mutex);
    const bool* owner = t_requestOwner;
    // The latest comes last: `keyFailure` tells it.
    m_refusals.erase(
        std::remove_if(m_refusals.begin(), m_refusals.end(),
                       [&](const Refusal& refusal) { return refusal.pssh == pssh && refusal.owner == owner; }),
        m_refusals.end());
    QElapsedTimer now;
    now.start();
    m_refusals.append({pssh, owner, now, why});
}

// The caller holds m_keyRequestMutex. The module's request is picked up as the host's latest
// message, so a second request running on the same module could swap the two. `failure` must not
// be null.
int Widevine::requestKeysLocked(const std::shared_ptr<WidevineModule>& current, const QString& mime,
                                const QByteArray& pssh, LicenceFailure* failure) {
    const QByteArray type = mime.toLatin1();
    const auto* data = reinterpret_cast<const std::uint8_t*>(pssh.constData());
    const cdm::Status status = current->cdm()->GenerateKeyRequest(type.constData(), type.size(), data, pssh.size());
    if (status == cdm::kNeedsDeviceCertificate) {
        KLOG(Warning, Cas) << Q_FUNC_INFO << "CDM GenerateKeyRequest failed with status" << quotedCdmStatus(status)
                           << " Provisioning..";
        // After success the code goes straight on to read a key message, without generating again,
        // so provisioning has to leave a new one in the host.
        if (initDeviceCertificate(current, mime, pssh, failure) < 0) {
            KLOG(Warning, Cas) << Q_FUNC_INFO << "Failed to init device certificate";
            failure->text = QStringLiteral("the device could not be provisioned: ") +
                            (failure->text.isEmpty() ? QStringLiteral("the module refused") : failure->text);
            return -1;
        }
    } else if (status != cdm::kSuccess) {
        KLOG(Warning, Cas) << Q_FUNC_INFO << "GenerateKeyRequest failed with status" << quotedCdmStatus(status);
        failure->text = QStringLiteral("the module made no key request: ") + cdmStatusStr(status);
        return -1;
    }
    // Reading takes the "new" mark off the message. If the module sent nothing, the result is
    // empty and is rejected below, so an old message is not sent again.
    const WidevineHost_v1::KeyMessage message = current->host()->GetLastKeyMessage();
    // Needed on each failing path from here on: the session is not in m_sessions yet, so nothing
    // else would cancel it.
    auto forget = [&] {
        current->cdm()->CancelKeyRequest(message.sessionId.data(), int(message.sessionId.size()));
        current->host()->ClearAllKeyMessages();
    };
    if (message.message.empty() || !message.defaultUrl.empty()) {
        KLOG(Warning, Cas) << Q_FUNC_INFO << "KeyMessage is empty or invalid";
        failure->text = QStringLiteral("the module's key request is empty");
        forget();
        return -1;
    }
    const QByteArray answer =
        carry(0, licenseServer(), QByteArray(message.message.data(), int(message.message.size())), failure);
    // Tested before the answer is looked at, so a licence that arrives together with the abort is
    // discarded.
    if (isAbortRequired() || m_stopThread) {
        KLOG(Warning, Cas) << Q_FUNC_INFO << "key request is aborted!";
        failure->kind = LicenceFailure::Abandoned;
        forget();
        return -1;
    }
    // An empty answer ends here only if carry gave a reason. Otherwise AddKey judges it, and a
    // rejection is reported as an answer of 0 bytes.
    if (answer.isEmpty() && failure->kind != LicenceFailure::None) {
        forget();
        return -1;
    }
    const cdm::Status added =
        current->cdm()->AddKey(message.sessionId.data(), int(message.sessionId.size()),
                               reinterpret_cast<const std::uint8_t*>(answer.constData()), answer.size(), nullptr, 0);
    if (added != cdm::kSuccess) {
        KLOG(Warning, Cas) << Q_FUNC_INFO << "AddKey failed with status " << quotedCdmStatus(added);
        // An answer the module cannot take is refused as a licence; it may be a page of a server that recovers.
        failure->kind = LicenceFailure::Refused;
        failure->text = QStringLiteral("the licence server's answer of %1 bytes is not a licence: %2")
                            .arg(answer.size())
                            .arg(cdmStatusStr(added));
        forget();
        return -1;
    }
    // The session now belongs to the cache, and eviction or invalidatePssh cancels it. That is why
    // success clears only the host's messages and does not call forget.
    addToSessionCache(current, message.sessionId, pssh);
    current->host()->ClearAllKeyMessages();
    return 0;
}

// Copies the box, so the caller may free it at once. A size of 0 or less is queued as an empty
// box, which requestKeys turns down. The outcome is not passed back, and requests queued before
// init wait for its thread.
int Widevine::asyncRequestKeys(const QString& mime, const unsigned char* pssh, int size) {
    QMutexLocker lock(&m_mutex);
    m_requests.append({mime, QByteArray(reinterpret_cast<const char*>(pssh), qMax(size, 0))});
    m_requestsCondition.wakeOne();
    return 0;
}

void Widevine::threadBodyImpl() {
    while (!m_stopThread) {
        QMutexLocker lock(&m_mutex);
        // A loop rather than a single test, because a wait may return although nothing was queued.
        while (m_requests.isEmpty() && !m_stopThread)
            m_requestsCondition.wait(&m_mutex);
        if (m_stopThread)
            return;
        const KeyRequest request = m_requests.takeFirst();
        // requestKeys locks m_mutex itself and may block for a whole exchange, so the lock has to
        // go first. The request was taken out by value and needs no protection.
        lock.unlock();
        requestKeys(request.mime, reinterpret_cast<const unsigned char*>(request.pssh.constData()),
                    request.pssh.size());
    }
}

} // namespace Kestrel
