/*
 * Copies blocks from the injecting thread into a playpump's ring and lets that thread sleep while
 * the ring has no room. A null playpump means detached: writes then drop their data, the ring
 * reads as empty and its usage as -1. Attaching, flushing and the data-ready callback all signal
 * the condition under the mutex, so a wake-up can't slip in between the writer's look at the ring
 * and its sleep. The writer then checks the handle, the stop flag and the room afresh.
 */
#include "platform/nexusdecoderpipeline.h"

#include "core/log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

namespace Kestrel {

namespace {

// The carry keeps tv_nsec below one second, without which the timed wait would fail with EINVAL.
// At 10 s and 700000000 ns, 1500 ms gives ns = 1200000000, hence 12 s and 200000000 ns. A negative
// timeout counts as 0.
timespec deadlineAfter(int timeoutMs) {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    const long long ns = t.tv_nsec + (long long)(std::max(timeoutMs, 0) % 1000) * 1000000LL;
    t.tv_sec += std::max(timeoutMs, 0) / 1000 + time_t(ns / 1000000000LL);
    t.tv_nsec = long(ns % 1000000000LL);
    return t;
}

// The pointer is read without a check, so callers must pass a flag.
bool aborted(const bool* abort) {
    // The stop flag is written by another thread; read it as an atomic.
    return __atomic_load_n(abort, __ATOMIC_ACQUIRE);
}

class MutexLocker {
public:
    explicit MutexLocker(pthread_mutex_t* m)
        : m_mutex(m) {
        pthread_mutex_lock(m_mutex);
    }
    ~MutexLocker() { pthread_mutex_unlock(m_mutex); }
    // A copy would unlock the same mutex twice.
    MutexLocker(const MutexLocker&) = delete;
    MutexLocker& operator=(const MutexLocker&) = delete;

private:
    pthread_mutex_t* m_mutex;
};

} // namespace

NexusDecoderPipeline::NexusDecoderPipeline(InjectorSoftware* owner, DecoderPipelineType type)
    : AbstractDecoderPipeline(owner, type) {
    pthread_mutex_init(&m_mutex, nullptr);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // Must stay the clock that deadlineAfter reads, or the deadlines would be compared with an
    // unrelated time.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&m_condition, &attributes);
    pthread_condattr_destroy(&attributes);
}

// No thread may still wait or hold the lock here: destroying a condition or mutex in use is
// undefined.
NexusDecoderPipeline::~NexusDecoderPipeline() {
    pthread_cond_destroy(&m_condition);
    pthread_mutex_destroy(&m_mutex);
}

// Between lock and unlock the caller must not call the methods that lock for themselves, such as
// flush or bufferUsage: the thread would block on itself.
void NexusDecoderPipeline::lock() const {
    pthread_mutex_lock(&m_mutex);
}

void NexusDecoderPipeline::unlock() const {
    pthread_mutex_unlock(&m_mutex);
}

void NexusDecoderPipeline::signal() {
    pthread_cond_signal(&m_condition);
}

void NexusDecoderPipeline::setPlaypump(NEXUS_Playpump* playpump) {
    MutexLocker locker(&m_mutex);
    m_playpump = playpump;
    signal();
}

void NexusDecoderPipeline::resetBuffer() {
    setPlaypump(nullptr);
}

void NexusDecoderPipeline::resumeInjection() {
    MutexLocker locker(&m_mutex);
    signal();
}

void NexusDecoderPipeline::dataReadyCallback(void* context, int) {
    if (context)
        static_cast<NexusDecoderPipeline*>(context)->resumeInjection();
}

void NexusDecoderPipeline::flush() {
    MutexLocker locker(&m_mutex);
    if (m_playpump)
        NEXUS_Playpump_Flush(m_playpump);
    signal();
}

// The caller holds m_mutex; without that the playpump could be detached between the check and the
// call.
bool NexusDecoderPipeline::statusLocked(NEXUS_PlaypumpStatus* status) const {
    return m_playpump && NEXUS_Playpump_GetStatus(m_playpump, status) == NEXUS_SUCCESS;
}

int NexusDecoderPipeline::bufferUsage() const {
    NEXUS_PlaypumpStatus status{};
    {
        MutexLocker locker(&m_mutex);
        if (!statusLocked(&status))
            return -1;
    }
    if (status.fifoSize == 0)
        return -1;
    // Widened first, as a depth of 50000000 times 100 no longer fits 32 bits.
    const quint64 percent = quint64(status.fifoDepth) * 100 / status.fifoSize;
    return int(std::min<quint64>(percent, 100));
}

bool NexusDecoderPipeline::isBufferFull(int threshold) const {
    MutexLocker locker(&m_mutex);
    NEXUS_PlaypumpStatus status{};
    if (!statusLocked(&status))
        return false;
    // Unsigned on purpose: a threshold above the FIFO size never counts as full.
    return quint32(status.fifoSize) - quint32(threshold) < quint32(status.fifoDepth);
}

bool NexusDecoderPipeline::isBufferEmpty(int threshold) const {
    MutexLocker locker(&m_mutex);
    NEXUS_PlaypumpStatus status{};
    if (!statusLocked(&status))
        return true;
    return quint32(status.fifoDepth) <= quint32(threshold);
}

// Returns the index of the first block not wholly taken after a timeout, so that the caller can
// resume there, and `count` otherwise, also when an abort, a detach or an error drops the rest.
int NexusDecoderPipeline::injectDataBlocks(BinaryBlock* blocks, int count, int timeoutMs, bool* abort) {
    MutexLocker locker(&m_mutex);
    qint64 total = 0;
    int i = 0;
    while (i < count) {
        if (!m_playpump || aborted(abort))
            return count;
        void* buffer = nullptr;
        size_t size = 0;
        if (NEXUS_Playpump_GetBuffer(m_playpump, &buffer, &size) != NEXUS_SUCCESS)
            return count;
        if (size == 0) {
            const timespec deadline = deadlineAfter(timeoutMs);
            // The wait releases the mutex, so the playpump may be another one or gone afterwards;
            // the loop starts over for that reason. Setting the stop flag alone doesn't end the
            // sleep, a signal must follow.
            const int waited = pthread_cond_timedwait(&m_condition, &m_mutex, &deadline);
            if (waited == ETIMEDOUT)
                return i;
            if (waited != 0)
                return count;
            continue;
        }
        auto* out = static_cast<unsigned char*>(buffer);
        size_t copied = 0;
        while (i < count && copied < size) {
            BinaryBlock& block = blocks[i];
            const size_t room = size - copied;
            if (block.size <= room) {
                memcpy(out + copied, block.data, block.size);
                copied += block.size;
                ++i;
            } else {
                // Only the front fits: keep the rest at the start of the block's own buffer.
                memcpy(out + copied, block.data, room);
                // With room for 100 bytes and blocks of 60 and 70, the second gives 40 and keeps
                // 30 at its front, and `i` stays on it. The regions may overlap, which memcpy
                // doesn't allow.
                memmove(block.data, block.data + room, block.size - room);
                block.size -= quint32(room);
                copied += room;
                break;
            }
        }
        if (NEXUS_Playpump_WriteComplete(m_playpump, 0, copied) != NEXUS_SUCCESS) {
            KLOG(Warning, Injector) << "failed to inject" << quint64(copied) << "bytes of data";
            return count;
        }
        countInjected(qint64(copied));
        total += qint64(copied);
    }
    updateRate(total);
    return count;
}

PlatformDecoderPipeline::~PlatformDecoderPipeline() = default;

std::unique_ptr<AbstractDecoderPipeline>
makePlatformDecoderPipeline(InjectorSoftware* owner, AbstractDecoderPipeline::DecoderPipelineType type) {
    return std::make_unique<PlatformDecoderPipeline>(owner, type);
}

} // namespace Kestrel
