#pragma once
// The process-wide manager of the content decryption module: creates the module with its host, turns the data of a
// protection-system box into usable keys (licence exchange over HTTP or through the application's delegate, device
// provisioning when the module asks for it), caches module sessions by that data and decrypts samples.
//
// Threads: the application's (init, setDelegate, asyncRequestKeys), the injecting threads (requestKeys, decrypt,
// isKeyValid, invalidatePssh), the stopping thread (setAbortFlag, withdrawAbortFlag) and the key-request thread.
// Lock order: m_keyRequestMutex, then m_mutex, then a module's own mutex; none is held during a network exchange
// except m_keyRequestMutex, which only key requests take (a request waiting for it still sees its abort).
// m_abortMutex is taken alone.

#include "cas/cdm.h"
#include "cas/licencetransport.h"
#include "settings.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVector>
#include <QWaitCondition>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Kestrel {

class WidevineModule;

/// One queued asynchronous key request.
struct KeyRequest {
    QString mime;
    QByteArray pssh;
};

/// The text of a module status.
QString cdmStatusStr(cdm::Status status);
/// The same in double quotes, as log lines give it.
QByteArray quotedCdmStatus(cdm::Status status);

/// Writes a parameter map with the value of "-token" masked.
QString maskedParameters(const QMap<QString, QVariant>& params);

class Widevine {
public:
    struct Session {
        std::string sessionId;
        QByteArray pssh;
    };

    /// One encrypted sample described for the module without copying it; data, IV and key id are the caller's and
    /// must outlive `decrypt`.
    class SampleBuffer {
    public:
        SampleBuffer();
        ~SampleBuffer();
        SampleBuffer(const SampleBuffer&) = delete;
        SampleBuffer& operator=(const SampleBuffer&) = delete;
        /// Pairs of clear and encrypted byte counts, copied.
        void setSubsamples(const QList<QPair<int, int>>& pairs);
        void setData(const unsigned char* data, int offset, int size);
        void setTimestamp(qint64 timestamp);
        void setIV(const unsigned char* iv, int size);
        void setKeyId(const unsigned char* keyId, int size);
        const cdm::InputBuffer& getCdmBuffer() const { return *m_input; }

    private:
        std::unique_ptr<cdm::InputBuffer> m_input;
        std::vector<cdm::SubsampleEntry> m_subsamples;
    };

    static Widevine* instance();
    static void destroyInstance();

    /// Applies "-url", "-token" and "-content-url" and creates what is missing: host, module, key-request thread.
    /// False, with an error line, when no module could be created.
    bool init(const QMap<QString, QVariant>& params);
    void term() {}
    /// A new licence server drops the module, its host, the cached sessions and the token; the next `init` makes
    /// them again. Calls in flight finish on the module they started with.
    void setLicenseServer(const QUrl& url);
    QUrl licenseServer() const;
    void setContentUrl(const QUrl& url);
    /// Takes the application's delegate (null: HTTP again); the one held before is deleted once no call uses it.
    void setDelegate(Settings::CasDelegate* delegate);
    /// While `flag` is registered and true, key requests that belong to no flag fail and a running exchange of
    /// theirs ends. A request that belongs to a flag (AbortScope) ends when that flag is raised, registered or not.
    /// Several injectors may stop at once.
    bool setAbortFlag(bool* flag);
    /// Withdraws `flag`; the stopping injector calls it after joining its thread.
    void withdrawAbortFlag(bool* flag);
    /// Whether the key request of the calling thread is to end.
    bool isAbortRequired() const;

    /// For its lifetime, the key requests made on the constructing thread belong to `flag` (an injector's stop
    /// flag, read atomically), so that only that flag ends them. Scopes nest.
    class AbortScope {
    public:
        explicit AbortScope(bool* flag);
        ~AbortScope();
        AbortScope(const AbortScope&) = delete;
        AbortScope& operator=(const AbortScope&) = delete;

    private:
        bool* m_previous;
    };

    /// 0 when the keys of the box data `pssh` are usable, -1 otherwise; blocks for the whole licence exchange. One
    /// key request runs at a time. A server that refuses or cannot be reached is asked `kLicenceTries` times,
    /// `kLicenceRetryWaitMs` apart; one that does not answer, once. Keys that could not be had are not asked for
    /// again by the same play (the requests of one `AbortScope` flag) for `kRefusalMemoryMs`: its requests meanwhile
    /// fail at once. Another play asks again.
    int requestKeys(const QString& mime, const unsigned char* pssh, int size);
    /// Why the last key request of the calling play that failed for good failed; empty when none did within
    /// `kRefusalMemoryMs`.
    QString keyFailure() const;
    /// The play of `owner` is over: the refusals it met are forgotten.
    void forgetRefusals(const bool* owner);
    /// Queues a request for the key-request thread; always 0.
    int asyncRequestKeys(const QString& mime, const unsigned char* pssh, int size);
    bool checkSessionCache(const unsigned char* pssh, int size) const;
    /// Drops every cached session of `pssh`, cancelling it in the module.
    void invalidatePssh(const QByteArray& pssh);
    bool isKeyValid(const unsigned char* keyId, int size);
    /// Appends the clear sample to `output`; false, leaving it unchanged, when the module fails or gives no buffer.
    bool decrypt(const SampleBuffer& sample, QByteArray* output);

    int sessionCount() const;
    /// Key requests under way, running or waiting for the one that runs.
    int keyRequestsUnderWay() const { return m_requestsUnderWay; }

    /// The HTTP exchange's bounds.
    static constexpr int kConnectTimeoutMs = 5000;
    static constexpr int kExchangeTimeoutMs = 30000;
    static constexpr int kMaxAnswerBytes = 1 << 20;
    static constexpr int kLicenceTries = 3;
    static constexpr int kLicenceRetryWaitMs = 1000;
    static constexpr int kRefusalMemoryMs = 20000;

    Widevine();
    virtual ~Widevine();

private:
    std::shared_ptr<WidevineModule> module() const;
    std::shared_ptr<Settings::CasDelegate> delegate() const;
    void addToSessionCache(const std::shared_ptr<WidevineModule>& module, const std::string& sessionId,
                           const QByteArray& pssh);
    int requestKeysLocked(const std::shared_ptr<WidevineModule>& module, const QString& mime, const QByteArray& pssh,
                          LicenceFailure* failure);
    int initDeviceCertificate(const std::shared_ptr<WidevineModule>& module, const QString& mime,
                              const QByteArray& pssh, LicenceFailure* failure);
    /// The answer of a licence (type 0) or provisioning (type 1) request, through the delegate or HTTP; empty, with
    /// `failure` saying why, when there is none.
    QByteArray carry(int type, const QUrl& url, const QByteArray& body, LicenceFailure* failure);
    QByteArray getKeyRequestResponse(const QByteArray& body, const QUrl& url, LicenceFailure* failure);
    /// Waits out the pause before another try; false when the request was aborted meanwhile.
    bool waitBeforeRetry() const;
    /// Whether the keys of `pssh` could not be had within the last `kRefusalMemoryMs`.
    bool refusedLately(const QByteArray& pssh) const;
    void noteRefusal(const QByteArray& pssh, const QString& why);
    void threadBodyImpl();

    /// The registered abort flags; guarded by m_abortMutex. A flag is read atomically: its owner writes it from the
    /// stopping thread.
    QVector<bool*> m_abortFlags;
    mutable QMutex m_abortMutex;
    std::atomic<bool> m_stopThread{false};
    std::atomic<int> m_requestsUnderWay{0};
    std::thread m_thread;
    QList<KeyRequest> m_requests;
    /// Guards m_requests, m_sessions, m_module, m_delegate, m_contentUrl, m_licenseServer, m_token, m_cacheLimit,
    /// m_refusals.
    mutable QMutex m_mutex;
    QWaitCondition m_requestsCondition;
    /// Held for one whole key request: generate, exchange, add, cache.
    std::timed_mutex m_keyRequestMutex;
    QUrl m_contentUrl;
    QUrl m_licenseServer;
    QString m_token;
    std::shared_ptr<WidevineModule> m_module;
    std::shared_ptr<Settings::CasDelegate> m_delegate;
    QList<Session> m_sessions;
    int m_psshCacheLimit = 128;
    /// A box whose keys one play could not have.
    struct Refusal {
        QByteArray pssh;
        const bool* owner; ///< the play's `AbortScope` flag; null for requests made outside any
        QElapsedTimer since;
        QString why;
    };
    QList<Refusal> m_refusals;
};

} // namespace Kestrel
