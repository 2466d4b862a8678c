#pragma once

#include "cas/securemediaclient.h"
#include "cas/verimatrix.h"

#include <QMap>
#include <QMutex>
#include <QObject>
#include <QThread>
#include <QVariant>
#include <QWaitCondition>

#include <atomic>

namespace Kestrel {

/// Starts the client after the box's clock shows a valid date, off the application's thread.
class SecureMediaInitThread : public QThread {
    Q_OBJECT
public:
    /// `shown` is what the log may say of the command line: its option names, never their values.
    SecureMediaInitThread(const QString& commandLine, const QString& shown, SecureMediaCalls& calls, QObject* parent);
    ~SecureMediaInitThread() override;
    /// Ends the date wait; a client start already under way is finished.
    void requestStop() { m_stop = true; }
    /// Whether the client's start succeeded (valid once the thread has ended).
    bool clientStarted() const { return m_started; }

signals:
    void initialized();
    void failed();

protected:
    void run() override;

private:
    QString m_commandLine;
    QString m_shown;
    SecureMediaCalls& m_calls;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_started{false};
};

/// The SecureMedia IPTV descrambler. `init` loads the client library and starts the client in the background;
/// `initialized()` announces it, after which transport-stream injectors made from then on descramble through
/// `decrypt`.
///
/// Locks: m_operationMutex serialises init, term, decrypt and the start's completion, so `Settings::termCas` during
/// playback never pulls the client from under a decrypt; a term that cancels a start waits for the start without it.
/// m_ecmMutex guards the ECM hand-over and the running flag.
class SecureMedia : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxEcmBytes = 2048;
    static constexpr quint16 kDefaultHttpPort = 6666;

    static SecureMedia* instance();
    static void destroyInstance();
    ~SecureMedia() override;

    /// Starts the client with the application's options ("-rsurl" required); true when the start is under way.
    bool init(const QMap<QString, QVariant>& params);
    /// Stops the client, or cancels its start and finalises what was begun.
    void term();
    bool enabled() const { return m_initialized; }
    quint16 httpPort() const { return m_httpPort; }
    /// Descrambles in place; the third argument is not used.
    bool decrypt(quint8* data, int length, int);
    /// Hands an ECM (1 to 2048 bytes) to the client thread.
    bool setECM(const quint8* ecm, int length);
    bool isSMCASystemId(unsigned int id) const { return id == 0x0666 || id == 0x4AF5; }
    /// Removes the client's persistent files.
    static void clearPersistentStorage();
    void cwCallback(int keyType, int oddEven, const QVector<int>& key);

    static void* __process(void* arg, SecureMediaCalls::Thread* thread);
    static SecureMediaCalls::Result __cwCallback(const unsigned char* key, size_t length, int type, void* context);

    /// The text the client has for a result code, or empty.
    QString sme2str(unsigned int code) const;
    /// The command line that `init` builds from the application's options.
    static QString commandLine(QMap<QString, QVariant> params);

signals:
    void initialized();
    void controlWord(int keyType, int oddEven, CasKeyValue key);

public slots:
    void onInitialized();
    void onInitializationFailure();
    void deleteInitThread();

private:
    SecureMedia();
    void* process();
    void stopClientThread();

    SecureMediaCalls m_calls;
    QMutex m_operationMutex;
    std::atomic<bool> m_initialized{false};
    std::atomic<quint16> m_httpPort{0};
    SecureMediaInitThread* m_initThread = nullptr; ///< under m_operationMutex; a child of this object
    bool m_stopping = false; ///< under m_operationMutex: a term waits for a cancelled start, without the lock
    SecureMediaCalls::Thread* m_clientThread = nullptr; ///< under m_operationMutex
    bool m_running = false;                             ///< under m_ecmMutex
    bool m_ecmOffered = false;                          ///< under m_ecmMutex: a new ECM since the last hand-over
    QWaitCondition m_ecmCondition;
    QMutex m_ecmMutex;
    int m_ecmLength = 0;        ///< under m_ecmMutex
    quint8 m_ecm[kMaxEcmBytes]; ///< under m_ecmMutex
};

} // namespace Kestrel
