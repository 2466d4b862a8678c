// Under the thread checker only. Debian's Qt is not built with it, so the checker cannot see Qt's own hand-overs: a
// QMutex locks with a futex inside the Qt library, a queued signal passes through the receiver thread's event list
// under such a mutex. Each of Qt's synchronisation calls that our code makes is defined here once more: it calls
// Qt's own definition and tells the checker what it did, so the checker sees the same happens-before order as the
// program has, and a race it reports in our code is a race.
//
// Queued deliveries are told coarsely: every signal, deferred deletion or queued call is a release of one token,
// before and after Qt queues it, and every event delivered an acquire of it. That orders a little more than Qt does.
// QCoreApplication::postEvent is not defined again: our code posts no events itself, and standing in front of the
// posts Qt makes on its own lost a queued signal now and then when many tests ran side by side. What
// Qt itself reads and writes through the checker's interceptors (its allocations, copies and condition variables)
// is left out by tests/support/tsan.supp.
//
// One lock of the C++ library is unseen too: a timed mutex's try_lock_for locks with pthread_mutex_clocklock, which
// this checker does not intercept (its unlock it does, and reports as the unlock of an unlocked mutex).
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutex>
#include <QReadWriteLock>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <QVariant>
#include <QWaitCondition>

#include <dlfcn.h>
#include <pthread.h>
#include <sanitizer/tsan_interface.h>

namespace {

/// The definition of the function named `mangled` that this one stands in front of (Qt's, the C library's).
template <typename Function>
Function nextDefinition(const char* mangled) {
    void* symbol = dlsym(RTLD_NEXT, mangled);
    if (!symbol)
        qFatal("thread checker: no definition of %s after this one", mangled);
    return reinterpret_cast<Function>(symbol);
}

#define NEXT_DEFINITION(type, mangled)                                                                                 \
    static const auto own = nextDefinition<type>(mangled);                                                             \
    (void)0

char deliveryToken;

/// Called by Qt before it delivers any event, in the receiver's thread.
bool acquireDelivery(void**) {
    __tsan_acquire(&deliveryToken);
    return false; // deliver as usual
}

/// `result`, after telling the checker that a lock or wait that succeeded acquired `address`.
template <typename Result>
Result acquiredIf(Result result, const void* address) {
    if (result)
        __tsan_acquire(const_cast<void*>(address));
    return result;
}

void releaseDelivery() {
    __tsan_release(&deliveryToken);
}

/// Registered as the application object comes up: a static constructor runs before main.
struct DeliveryHook {
    DeliveryHook() { QInternal::registerCallback(QInternal::EventNotifyCallback, acquireDelivery); }
} hook;

} // namespace

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT {
    NEXT_DEFINITION(void (*)(QMutex*), "_ZN6QMutex4lockEv");
    own(this);
    __tsan_acquire(this);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT {
    NEXT_DEFINITION(bool (*)(QMutex*, int), "_ZN6QMutex7tryLockEi");
    return acquiredIf(own(this, timeout), this);
}

void QMutex::unlock() noexcept {
    NEXT_DEFINITION(void (*)(QMutex*), "_ZN6QMutex6unlockEv");
    __tsan_release(this);
    own(this);
}

// QBasicMutex's inline fast paths are atomics on its first word, which the checker sees; these are the slow ones.
void QBasicMutex::lockInternal() QT_MUTEX_LOCK_NOEXCEPT {
    NEXT_DEFINITION(void (*)(QBasicMutex*), "_ZN11QBasicMutex12lockInternalEv");
    own(this);
    __tsan_acquire(this);
}

bool QBasicMutex::lockInternal(int timeout) QT_MUTEX_LOCK_NOEXCEPT {
    NEXT_DEFINITION(bool (*)(QBasicMutex*, int), "_ZN11QBasicMutex12lockInternalEi");
    return acquiredIf(own(this, timeout), this);
}

void QBasicMutex::unlockInternal() noexcept {
    NEXT_DEFINITION(void (*)(QBasicMutex*), "_ZN11QBasicMutex14unlockInternalEv");
    __tsan_release(this);
    own(this);
}

void QReadWriteLock::lockForRead() {
    NEXT_DEFINITION(void (*)(QReadWriteLock*), "_ZN14QReadWriteLock11lockForReadEv");
    own(this);
    __tsan_acquire(this);
}

bool QReadWriteLock::tryLockForRead() {
    NEXT_DEFINITION(bool (*)(QReadWriteLock*), "_ZN14QReadWriteLock14tryLockForReadEv");
    return acquiredIf(own(this), this);
}

bool QReadWriteLock::tryLockForRead(int timeout) {
    NEXT_DEFINITION(bool (*)(QReadWriteLock*, int), "_ZN14QReadWriteLock14tryLockForReadEi");
    return acquiredIf(own(this, timeout), this);
}

void QReadWriteLock::lockForWrite() {
    NEXT_DEFINITION(void (*)(QReadWriteLock*), "_ZN14QReadWriteLock12lockForWriteEv");
    own(this);
    __tsan_acquire(this);
}

bool QReadWriteLock::tryLockForWrite() {
    NEXT_DEFINITION(bool (*)(QReadWriteLock*), "_ZN14QReadWriteLock15tryLockForWriteEv");
    return acquiredIf(own(this), this);
}

bool QReadWriteLock::tryLockForWrite(int timeout) {
    NEXT_DEFINITION(bool (*)(QReadWriteLock*, int), "_ZN14QReadWriteLock15tryLockForWriteEi");
    return acquiredIf(own(this, timeout), this);
}

void QReadWriteLock::unlock() {
    NEXT_DEFINITION(void (*)(QReadWriteLock*), "_ZN14QReadWriteLock6unlockEv");
    __tsan_release(this);
    own(this);
}

// A wait unlocks the mutex and locks it again inside Qt; a wake-up orders the waker before the woken.
bool QWaitCondition::wait(QMutex* lockedMutex, QDeadlineTimer deadline) {
    NEXT_DEFINITION(bool (*)(QWaitCondition*, QMutex*, QDeadlineTimer),
                    "_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    __tsan_release(lockedMutex);
    const bool woken = own(this, lockedMutex, deadline);
    __tsan_acquire(lockedMutex);
    __tsan_acquire(this);
    return woken;
}

bool QWaitCondition::wait(QMutex* lockedMutex, unsigned long time) {
    NEXT_DEFINITION(bool (*)(QWaitCondition*, QMutex*, unsigned long), "_ZN14QWaitCondition4waitEP6QMutexm");
    __tsan_release(lockedMutex);
    const bool woken = own(this, lockedMutex, time);
    __tsan_acquire(lockedMutex);
    __tsan_acquire(this);
    return woken;
}

void QWaitCondition::wakeOne() {
    NEXT_DEFINITION(void (*)(QWaitCondition*), "_ZN14QWaitCondition7wakeOneEv");
    __tsan_release(this);
    own(this);
}

void QWaitCondition::wakeAll() {
    NEXT_DEFINITION(void (*)(QWaitCondition*), "_ZN14QWaitCondition7wakeAllEv");
    __tsan_release(this);
    own(this);
}

void QSemaphore::acquire(int n) {
    NEXT_DEFINITION(void (*)(QSemaphore*, int), "_ZN10QSemaphore7acquireEi");
    own(this, n);
    __tsan_acquire(this);
}

bool QSemaphore::tryAcquire(int n) {
    NEXT_DEFINITION(bool (*)(QSemaphore*, int), "_ZN10QSemaphore10tryAcquireEi");
    return acquiredIf(own(this, n), this);
}

bool QSemaphore::tryAcquire(int n, int timeout) {
    NEXT_DEFINITION(bool (*)(QSemaphore*, int, int), "_ZN10QSemaphore10tryAcquireEii");
    return acquiredIf(own(this, n, timeout), this);
}

void QSemaphore::release(int n) {
    NEXT_DEFINITION(void (*)(QSemaphore*, int), "_ZN10QSemaphore7releaseEi");
    __tsan_release(this);
    own(this, n);
}

// What hands work to another thread's event loop.
void QMetaObject::activate(QObject* sender, const QMetaObject* m, int localSignalIndex, void** argv) {
    NEXT_DEFINITION(void (*)(QObject*, const QMetaObject*, int, void**), "_ZN11QMetaObject8activateEP7QObjectPKS_iPPv");
    releaseDelivery();
    own(sender, m, localSignalIndex, argv);
    releaseDelivery();
}

void QMetaObject::activate(QObject* sender, int signalIndex, void** argv) {
    NEXT_DEFINITION(void (*)(QObject*, int, void**), "_ZN11QMetaObject8activateEP7QObjectiPPv");
    releaseDelivery();
    own(sender, signalIndex, argv);
    releaseDelivery();
}

void QMetaObject::activate(QObject* sender, int signalOffset, int localSignalIndex, void** argv) {
    NEXT_DEFINITION(void (*)(QObject*, int, int, void**), "_ZN11QMetaObject8activateEP7QObjectiiPPv");
    releaseDelivery();
    own(sender, signalOffset, localSignalIndex, argv);
    releaseDelivery();
}

bool QMetaObject::invokeMethodImpl(QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type,
                                   void* ret) {
    NEXT_DEFINITION(
        bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*),
        "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    releaseDelivery();
    const bool invoked = own(object, slot, type, ret);
    releaseDelivery();
    return invoked;
}

void QObject::deleteLater() {
    NEXT_DEFINITION(void (*)(QObject*), "_ZN7QObject11deleteLaterEv");
    releaseDelivery();
    own(this);
}

// A finished thread: Qt marks it so under its own lock, which a wait() that finds it finished takes and the checker
// cannot see. The thread's `finished` signal, delivered directly in the thread as it ends, releases for it.
void QThread::start(Priority priority) {
    NEXT_DEFINITION(void (*)(QThread*, Priority), "_ZN7QThread5startENS_8PriorityE");
    if (!property("tsanFinishRelease").toBool()) {
        setProperty("tsanFinishRelease", true);
        QObject::connect(this, &QThread::finished, [this] { __tsan_release(this); });
    }
    releaseDelivery();
    own(this, priority);
}

// A thread object deleted while its thread is still ending (deleteLater from its own `finished`): Qt's destructor
// waits for the end under Qt's lock before it frees anything. Defined in front of the destructor of the QThread part,
// which our classes derived from QThread call: it waits first through the wait() below, which the checker sees.
extern "C" void tsanDestroyThreadObject(QThread* thread) __asm__("_ZN7QThreadD2Ev");
extern "C" void tsanDestroyThreadObject(QThread* thread) {
    NEXT_DEFINITION(void (*)(QThread*), "_ZN7QThreadD2Ev");
    if (!thread->isFinished() && thread != QThread::currentThread())
        thread->wait(5000UL); // one still running past that is Qt's fatal error, as without the checker
    own(thread);
}

bool QThread::wait(QDeadlineTimer deadline) {
    NEXT_DEFINITION(bool (*)(QThread*, QDeadlineTimer), "_ZN7QThread4waitE14QDeadlineTimer");
    return acquiredIf(own(this, deadline), this);
}

bool QThread::wait(unsigned long time) {
    NEXT_DEFINITION(bool (*)(QThread*, unsigned long), "_ZN7QThread4waitEm");
    return acquiredIf(own(this, time), this);
}

bool QThread::isFinished() const {
    NEXT_DEFINITION(bool (*)(const QThread*), "_ZNK7QThread10isFinishedEv");
    return acquiredIf(own(this), const_cast<QThread*>(this));
}

namespace {

/// A task handed to a thread pool, wrapped so that its start is ordered after the hand-over and the pool's
/// waitForDone after its end; the pool hands it over and counts it under a lock of its own.
class OrderedTask : public QRunnable {
public:
    OrderedTask(QThreadPool* pool, QRunnable* task)
        : m_pool(pool)
        , m_task(task)
        , m_deleteTask(task->autoDelete()) {}
    void run() override {
        __tsan_acquire(this);
        m_task->run();
        if (m_deleteTask)
            delete m_task;
        __tsan_release(m_pool);
    }

private:
    QThreadPool* m_pool;
    QRunnable* m_task;
    bool m_deleteTask;
};

} // namespace

void QThreadPool::start(QRunnable* runnable, int priority) {
    NEXT_DEFINITION(void (*)(QThreadPool*, QRunnable*, int), "_ZN11QThreadPool5startEP9QRunnablei");
    QRunnable* task = runnable ? new OrderedTask(this, runnable) : nullptr;
    __tsan_release(task);
    own(this, task, priority);
}

bool QThreadPool::waitForDone(int msecs) {
    NEXT_DEFINITION(bool (*)(QThreadPool*, int), "_ZN11QThreadPool11waitForDoneEi");
    return acquiredIf(own(this, msecs), this);
}

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* deadline) {
    NEXT_DEFINITION(int (*)(pthread_mutex_t*, clockid_t, const struct timespec*), "pthread_mutex_clocklock");
    __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
    const int result = own(mutex, clock, deadline);
    __tsan_mutex_post_lock(mutex, result == 0 ? __tsan_mutex_try_lock : __tsan_mutex_try_lock_failed, 0);
    return result;
}
