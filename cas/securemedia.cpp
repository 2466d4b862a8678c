/*
 * Drives the SecureMedia client through the function table m_calls: start, ECM delivery,
 * decryption in place and shutdown. init() hands the slow client start to a SecureMediaInitThread,
 * whose queued signals bring the outcome back to this object. On success a second thread runs
 * process(), which takes ECMs from the single slot that setECM() fills. m_operationMutex
 * serialises start, stop and decrypt(), while m_ecmMutex covers the ECM slot and m_running. term()
 * undoes whichever stage was reached, and the destructor calls it.
 */
#include "cas/securemedia.h"

#include "core/boardroot.h"
#include "core/singleton.h"

#include <QDate>
#include <QDebug>
#include <QDir>
#include <QFile>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace Kestrel {

KESTREL_SINGLETON(SecureMedia)

namespace {

constexpr int kValidYear = 2013;
constexpr int kDateWaitSliceMs = 100;
constexpr int kDateWaitSlicesPerMessage = 10;
constexpr SecureMediaCalls::Result kCallbackRefused = 0x102;
constexpr SecureMediaCalls::Result kCallbackAccepted = 0x108;
constexpr std::size_t kMaxControlWordBytes = 32;

QString quoted(const QString& text) {
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// The client's text for a result code, from the calls it was given; empty when it has none.
QString messageOf(const SecureMediaCalls& calls, unsigned int code) {
    if (!calls.loaded())
        return {};
    char* text = nullptr;
    calls.SmMsg_Get(code, &text);
    if (!text)
        return {};
    // The text is copied first, because the buffer is this function's to release with free().
    QString message = QString::fromLatin1(text);
    std::free(text);
    return message;
}

// What the log says of the parameters: their names. Their values (server locations, key files, credentials) stay out.
QString namesOf(const QMap<QString, QVariant>& params) {
    return QStringList(params.keys()).join(QLatin1Char(' '));
}

} // namespace

// `shown` is the text for the log, so the real command line with its values is not printed.
SecureMediaInitThread::SecureMediaInitThread(const QString& commandLine, const QString& shown, SecureMediaCalls& calls,
                                             QObject* parent)
    : QThread(parent)
    , m_commandLine(commandLine)
    , m_shown(shown)
    , m_calls(calls) {}

// run() sets m_stop itself when the client start has returned, so the warning appears only if no
// stop was requested and no outcome reached. The wait is required: Qt does not allow a running
// QThread to be destroyed.
SecureMediaInitThread::~SecureMediaInitThread() {
    if (!m_stop.exchange(true))
        qWarning().noquote() << Q_FUNC_INFO << "Waiting SecureMedia init thread termination ...";
    wait();
}

void SecureMediaInitThread::run() {
    // The start is held back until the clock reads 2013 or later. Sleeping in slices of 100 ms
    // lets a stop take effect within about one slice, and logging every tenth slice gives about
    // one message a second.
    for (int slice = 0; !m_stop && QDate::currentDate().year() < kValidYear; ++slice) {
        if (slice % kDateWaitSlicesPerMessage == 0)
            qWarning().noquote() << Q_FUNC_INFO << "Waiting valid date...";
        msleep(kDateWaitSliceMs);
    }
    if (m_stop) // cancelled: the client is not started
        return;
    qDebug().noquote() << Q_FUNC_INFO << "starting simple client with command line options:" << quoted(m_shown);
    const SecureMediaCalls::Result result = m_calls.SmSimpleClient_Init(m_commandLine.toLatin1().constData());
    // Set before the signal, so term() can ask clientStarted() once it has waited for the thread,
    // even if the signal is never handled.
    m_started = result == 0;
    m_stop = true;
    if (m_started) {
        emit initialized();
    } else {
        // The text comes from the calls this thread was given: the wrapper may be going, and its instance() would
        // make another one from this thread.
        qWarning().noquote() << Q_FUNC_INFO
                             << "failed to initialize simple client:" << quoted(messageOf(m_calls, result));
        emit failed();
    }
}

SecureMedia::SecureMedia() = default;

SecureMedia::~SecureMedia() {
    term();
}

QString SecureMedia::sme2str(unsigned int code) const {
    return messageOf(m_calls, code);
}

// Works on a copy, so the caller's map does not gain -rpk. An invalid QVariant stands for an
// option without a value, and QMap gives the keys in sorted order: -webapi.port with 8080 and
// -rsurl with X become "-rpk -rsurl X -webapi.port 8080".
QString SecureMedia::commandLine(QMap<QString, QVariant> params) {
    params.insert(QStringLiteral("-rpk"), QVariant());
    QStringList words;
    for (auto it = params.constBegin(); it != params.constEnd(); ++it) {
        words << it.key();
        if (it.value().isValid())
            words << it.value().toString();
    }
    return words.join(QLatin1Char(' '));
}

// True means only that the start is under way; success is reported later by the `initialized`
// signal. A call is refused while the client is running, starting, or being stopped by term().
bool SecureMedia::init(const QMap<QString, QVariant>& params) {
    QMutexLocker lock(&m_operationMutex);
    if (m_initialized) {
        qWarning().noquote() << Q_FUNC_INFO << "securemedia already initialized";
        return false;
    }
    if (m_initThread || m_stopping) {
        qWarning().noquote() << Q_FUNC_INFO
                             << (m_stopping ? "securemedia is stopping" : "securemedia is starting already");
        return false;
    }
    qDebug().noquote() << Q_FUNC_INFO << "Init params:" << namesOf(params);
    if (!params.contains(QStringLiteral("-rsurl"))) {
        qWarning().noquote() << Q_FUNC_INFO << "missing random server location";
        return false;
    }
    if (!m_calls.load()) {
        qWarning().noquote() << Q_FUNC_INFO << "failed to initialize:" << quoted(QString());
        return false;
    }
    // From here on Sm_Finit must follow: onInitializationFailure() calls it after a failed start,
    // term() in the other cases.
    const SecureMediaCalls::Result result = m_calls.Sm_Init();
    if (result != 0) {
        qWarning().noquote() << Q_FUNC_INFO << "failed to initialize:" << quoted(sme2str(result));
        return false;
    }
    const QString port = QStringLiteral("-webapi.port");
    m_httpPort = params.contains(port) ? quint16(params.value(port).toInt()) : kDefaultHttpPort;
    QMap<QString, QVariant> options = params;
    // commandLine() adds the same option to its own copy; it is repeated here so that the logged
    // names match.
    options.insert(QStringLiteral("-rpk"), QVariant());
    m_initThread = new SecureMediaInitThread(commandLine(params), namesOf(options), m_calls, this);
    // Queued delivery runs the slots in this object's thread, which needs a running event loop.
    // They wait for the start thread to end, which that thread could not do for itself.
    connect(m_initThread, &SecureMediaInitThread::initialized, this, &SecureMedia::onInitialized, Qt::QueuedConnection);
    connect(m_initThread, &SecureMediaInitThread::failed, this, &SecureMedia::onInitializationFailure,
            Qt::QueuedConnection);
    connect(m_initThread, &QThread::finished, this, &SecureMedia::deleteInitThread, Qt::QueuedConnection);
    m_initThread->start(QThread::InheritPriority);
    return true;
}

void SecureMedia::onInitialized() {
    {
        QMutexLocker lock(&m_operationMutex);
        // Comparing with sender() also turns away a late signal of an earlier start while a newer
        // one is under way.
        if (!m_initThread || sender() != m_initThread)
            return;           // the start was cancelled by term
        m_initThread->wait(); // it ends right after its signal
        m_initThread->deleteLater();
        m_initThread = nullptr;
        {
            QMutexLocker ecmLock(&m_ecmMutex);
            // Must be true before the client thread runs, or process() would see a stop and return
            // at once.
            m_running = true;
        }
        // Each step runs only if the one before returned 0, so `result` holds the first failure.
        SecureMediaCalls::Result result = m_calls.SmThread_Create(&m_clientThread, this, &SecureMedia::__process);
        if (result == 0)
            result = m_calls.SmThread_SetName(m_clientThread, "MP2TSDEC");
        if (result == 0)
            result = m_calls.SmThread_Run(m_clientThread);
        if (result != 0) {
            qWarning().noquote() << Q_FUNC_INFO << quoted(sme2str(result));
            if (m_clientThread)
                m_calls.SmThread_Destroy(m_clientThread);
            // A null handle makes stopClientThread() skip the join and destroy.
            m_clientThread = nullptr;
        }
        m_initialized = true;
    }
    // Emitted after the lock is released, so a slot that calls decrypt() or term() can take the
    // operation mutex.
    emit initialized();
}

void SecureMedia::onInitializationFailure() {
    QMutexLocker lock(&m_operationMutex);
    if (!m_initThread || sender() != m_initThread)
        return;
    qCritical().noquote() << Q_FUNC_INFO << "failed initialize securemedia";
    m_initThread->wait();
    m_initThread->deleteLater();
    m_initThread = nullptr;
    // Undoes the Sm_Init of init(). The simple client is not finalised, as its start failed.
    m_calls.Sm_Finit();
    m_initialized = false;
}

// The outcome slots run first and clear m_initThread, so after them there is nothing left to do
// here. It acts only for a thread that ended without reporting an outcome.
void SecureMedia::deleteInitThread() {
    QMutexLocker lock(&m_operationMutex);
    if (m_initThread && sender() == m_initThread) {
        m_initThread->deleteLater();
        m_initThread = nullptr;
    }
}

// Called with m_operationMutex held. The flag changes under m_ecmMutex so that process() cannot
// miss the wake-up, and that mutex is released before the join because process() needs it to leave
// its wait.
void SecureMedia::stopClientThread() {
    if (!m_clientThread)
        return;
    {
        QMutexLocker lock(&m_ecmMutex);
        m_running = false;
        m_ecmCondition.wakeAll();
    }
    int status = 0;
    m_calls.SmThread_Join(m_clientThread, &status);
    m_calls.SmThread_Destroy(m_clientThread);
    m_clientThread = nullptr;
}

void SecureMedia::term() {
    SecureMediaInitThread* starting = nullptr;
    {
        QMutexLocker lock(&m_operationMutex);
        if (m_initThread) {
            // Taking the pointer under the lock makes queued signals of this thread find null and
            // do nothing. m_stopping keeps init() from beginning a new start while the lock is
            // open.
            starting = std::exchange(m_initThread, nullptr);
            m_stopping = true;
        }
    }
    if (starting) {
        // Still starting: cancel the start and wait for the client's own start call to return, which against an
        // unreachable server takes its time. Without the lock, so that no decrypt waits meanwhile; then finalise what
        // the start had begun.
        starting->requestStop();
        starting->wait();
        const bool started = starting->clientStarted();
        delete starting;
        QMutexLocker lock(&m_operationMutex);
        // The simple client is finalised only if its start succeeded; Sm_Finit follows in both
        // cases, since init() had completed Sm_Init.
        if (started)
            m_calls.SmSimpleClient_Finit();
        m_calls.Sm_Finit();
        m_stopping = false;
        return;
    }
    QMutexLocker lock(&m_operationMutex);
    if (!m_initialized)
        return;
    // Goes in the reverse order of the start: the ECM thread calls into the client, so it must
    // have ended before the client is finalised. Errors after this are logged and do not stop the
    // shutdown.
    stopClientThread();
    SecureMediaCalls::Result result = m_calls.SmSimpleClient_Finit();
    if (result != 0)
        qWarning().noquote() << Q_FUNC_INFO << "failed to term simple client:" << quoted(sme2str(result));
    result = m_calls.Sm_Finit();
    if (result != 0)
        qWarning().noquote() << Q_FUNC_INFO << "failed to term client:" << quoted(sme2str(result));
    m_initialized = false;
}

// Decrypts in place and ignores the third argument. The lock is held through the client's call, so
// term() cannot finalise the client in the middle of it.
bool SecureMedia::decrypt(quint8* data, int length, int) {
    QMutexLocker lock(&m_operationMutex);
    if (!m_initialized) {
        qWarning().noquote() << Q_FUNC_INFO << "securemedia not initialized";
        return false;
    }
    if (!data || length < 0)
        return false;
    const SecureMediaCalls::Result result = m_calls.SmSimpleClient_Mpeg2Decrypt(data, std::size_t(length));
    if (result != 0) {
        qWarning().noquote() << Q_FUNC_INFO << quoted(sme2str(result));
        return false;
    }
    return true;
}

// True means that the ECM was stored, not that the client accepted it. There is one slot: a newer
// ECM overwrites one that process() has not yet taken. Lengths from 1 to kMaxEcmBytes are
// accepted.
bool SecureMedia::setECM(const quint8* ecm, int length) {
    if (!m_initialized) {
        qWarning().noquote() << Q_FUNC_INFO << "securemedia not initialized";
        return false;
    }
    if (!ecm || length < 1 || length > kMaxEcmBytes)
        return false;
    QMutexLocker lock(&m_ecmMutex);
    std::memcpy(m_ecm, ecm, std::size_t(length));
    m_ecmLength = length;
    m_ecmOffered = true;
    m_ecmCondition.wakeAll();
    return true;
}

// Static entry point for the client's thread call; `arg` is the object that onInitialized() passed
// to SmThread_Create.
void* SecureMedia::__process(void* arg, SecureMediaCalls::Thread*) {
    return arg ? static_cast<SecureMedia*>(arg)->process() : nullptr;
}

void* SecureMedia::process() {
    qDebug().noquote() << Q_FUNC_INFO << "Registering ControlWord Callback";
    const SecureMediaCalls::Scrambler scrambler{&SecureMedia::__cwCallback, nullptr};
    if (m_calls.SmClientPlugin_SetScrambler(&scrambler) != 0)
        qWarning().noquote() << Q_FUNC_INFO << "failed to register control word callback";
    // Held for the whole loop except inside the wait, which releases it while sleeping.
    QMutexLocker lock(&m_ecmMutex);
    for (;;) {
        // The predicate is tested under the mutex, so neither a stop nor an ECM can slip past the wait.
        while (m_running && !m_ecmOffered)
            m_ecmCondition.wait(&m_ecmMutex);
        if (!m_running)
            return nullptr;
        m_ecmOffered = false;
        if (m_ecmLength == 0)
            continue;
        // The mutex stays locked during the call, so setECM() blocks and cannot overwrite the
        // bytes being read. A refused ECM is not tried again by itself, since m_ecmOffered stays
        // false until the next setECM().
        if (m_calls.SmClientPlugin_OnEcm(m_ecm, std::size_t(m_ecmLength), 0, this) == 0)
            m_ecmLength = 0;
        else
            qWarning().noquote() << Q_FUNC_INFO << "failed to set ECM";
    }
}

SecureMediaCalls::Result SecureMedia::__cwCallback(const unsigned char* key, size_t length, int, void* context) {
    if (!context)
        return kCallbackRefused;
    // A length of 16 passes, while 0 and 33 are refused.
    if (length < 1 || length > kMaxControlWordBytes) {
        qWarning().noquote() << Q_FUNC_INFO << "Invalid key length:" << length;
        return kCallbackRefused;
    }
    if (!key) {
        qWarning().noquote() << Q_FUNC_INFO << "NULL key";
        return kCallbackRefused;
    }
    QVector<int> widened(int(kMaxControlWordBytes), 0);
    for (size_t i = 0; i < length; ++i)
        widened[int(i)] = key[i];
    return kCallbackAccepted;
}

void SecureMedia::cwCallback(int keyType, int oddEven, const QVector<int>& key) {
    emit controlWord(keyType, oddEven, key);
}

// Removes two files by name and leaves the rest of the directory alone. If one is missing,
// QFile::remove returns false, which is ignored.
void SecureMedia::clearPersistentStorage() {
    const QString directory = BoardRoot::path(QStringLiteral("/mnt/persistent/securemedia"));
    if (!QDir(directory).exists())
        return;
    QFile::remove(directory + QStringLiteral("/.smps-enc"));
    QFile::remove(directory + QStringLiteral("/.smps-enc-secure"));
}

} // namespace Kestrel
