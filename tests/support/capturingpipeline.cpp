/*
 * Stands in for a decoder's input: an injector's thread appends blocks to one byte array while the
 * test decides when the pipeline is attached, how much it holds and when it is emptied. One mutex
 * guards all of that state. Every change that may let a waiting writer go on notifies m_room, and
 * the writer then checks its conditions again.
 */
#include "support/capturingpipeline.h"

#include "injectors/injectorsoftware.h"
#include "platform/nexusdecoderpipeline.h"
#include "platform/nexusplatform.h"

#include <chrono>

namespace Kestrel {
namespace TestSupport {

void CapturingPipeline::attach(bool attached) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_attached = attached;
    m_room.notify_all();
}

void CapturingPipeline::setRoom(qint64 bytes) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_roomLimit = bytes;
    m_room.notify_all();
}

QByteArray CapturingPipeline::takeData() {
    std::unique_lock<std::mutex> lock(m_mutex);
    QByteArray data(m_data.constData(), m_data.size()); // a deep copy: nothing shared with the writer
    m_data.clear();
    m_room.notify_all();
    return data;
}

QByteArray CapturingPipeline::data() const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return QByteArray(m_data.constData(), m_data.size());
}

int CapturingPipeline::flushes() const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_flushes;
}

// Counts the call and wakes writers; the captured bytes stay for the test to read.
void CapturingPipeline::flush() {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_flushes;
    m_room.notify_all();
}

// Takes blocks whole and returns how many were dealt with; on a timeout that is the index of the
// block that did not fit.
int CapturingPipeline::injectDataBlocks(BinaryBlock* blocks, int count, int timeoutMs, bool* abort) {
    std::unique_lock<std::mutex> lock(m_mutex);
    qint64 written = 0;
    for (int i = 0; i < count; ++i) {
        // The deadline is set anew for each block, so a call may last up to `count` times the
        // timeout.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // With a limit of 1000 and 900 bytes held, a block of 188 waits, since 1088 is over; after
        // takeData() it fits. A negative limit means endless room.
        while (m_attached && !*abort && m_roomLimit >= 0 && m_data.size() + qint64(blocks[i].size) > m_roomLimit) {
            if (m_room.wait_until(lock, deadline) == std::cv_status::timeout)
                return i;
        }
        // Reports all blocks as taken although the rest are dropped, so the caller has nothing
        // left to retry.
        if (!m_attached || *abort)
            return count;
        m_data.append(reinterpret_cast<const char*>(blocks[i].data), int(blocks[i].size));
        written += blocks[i].size;
    }
    updateStatistics(written);
    return count;
}

bool CapturingPipeline::isBufferEmpty(int threshold) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_data.size() <= threshold;
}

bool CapturingPipeline::isBufferFull(int threshold) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Full means less than `threshold` free: limit 1000, 900 held and threshold 188 leave 100,
    // which is full.
    return m_roomLimit >= 0 && m_roomLimit - m_data.size() < threshold;
}

int CapturingPipeline::bufferUsage() const {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_attached)
        return -1;
    // A percentage; without a limit, or with a limit of zero, it is 0.
    return m_roomLimit > 0 ? int(m_data.size() * 100 / m_roomLimit) : 0;
}

void CapturingPipeline::install() {
    // The player plays only on a platform that is up, as after the application's init.
    NexusPlatform::instance()->init(Gfx720);
    InjectorSoftware::setPipelineFactory(
        [](InjectorSoftware* owner,
           AbstractDecoderPipeline::DecoderPipelineType type) -> std::unique_ptr<AbstractDecoderPipeline> {
            return std::make_unique<CapturingPipeline>(owner, type);
        });
}

void CapturingPipeline::uninstall() {
    InjectorSoftware::setPipelineFactory(&makePlatformDecoderPipeline);
}

ScopedCapture::~ScopedCapture() {
    CapturingPipeline::uninstall();
    NexusPlatform::instance()->term();
}

} // namespace TestSupport
} // namespace Kestrel
