#include "support/capturingpipeline.h"

#include "injectors/injectorsoftware.h"

#include <QDeadlineTimer>

namespace Kestrel {
namespace TestSupport {

void CapturingPipeline::attach(bool attached) {
    QMutexLocker lock(&m_mutex);
    m_attached = attached;
    m_room.wakeAll();
}

void CapturingPipeline::setRoom(qint64 bytes) {
    QMutexLocker lock(&m_mutex);
    m_roomLimit = bytes;
    m_room.wakeAll();
}

QByteArray CapturingPipeline::takeData() {
    QMutexLocker lock(&m_mutex);
    QByteArray data = m_data;
    m_data.clear();
    m_room.wakeAll();
    return data;
}

QByteArray CapturingPipeline::data() const {
    QMutexLocker lock(&m_mutex);
    return m_data;
}

int CapturingPipeline::flushes() const {
    QMutexLocker lock(&m_mutex);
    return m_flushes;
}

void CapturingPipeline::flush() {
    QMutexLocker lock(&m_mutex);
    ++m_flushes;
    m_room.wakeAll();
}

int CapturingPipeline::injectDataBlocks(BinaryBlock* blocks, int count, int timeoutMs, bool* abort) {
    QMutexLocker lock(&m_mutex);
    qint64 written = 0;
    for (int i = 0; i < count; ++i) {
        QDeadlineTimer deadline(timeoutMs);
        while (m_attached && !*abort && m_roomLimit >= 0 && m_data.size() + qint64(blocks[i].size) > m_roomLimit) {
            if (!m_room.wait(&m_mutex, deadline))
                return i;
        }
        if (!m_attached || *abort)
            return count;
        m_data.append(reinterpret_cast<const char*>(blocks[i].data), int(blocks[i].size));
        written += blocks[i].size;
    }
    updateStatistics(written);
    return count;
}

bool CapturingPipeline::isBufferEmpty(int threshold) const {
    QMutexLocker lock(&m_mutex);
    return m_data.size() <= threshold;
}

bool CapturingPipeline::isBufferFull(int threshold) const {
    QMutexLocker lock(&m_mutex);
    return m_roomLimit >= 0 && m_roomLimit - m_data.size() < threshold;
}

int CapturingPipeline::bufferUsage() const {
    QMutexLocker lock(&m_mutex);
    if (!m_attached)
        return -1;
    return m_roomLimit > 0 ? int(m_data.size() * 100 / m_roomLimit) : 0;
}

void CapturingPipeline::install() {
    InjectorSoftware::setPipelineFactory(
        [](InjectorSoftware* owner,
           AbstractDecoderPipeline::DecoderPipelineType type) -> std::unique_ptr<AbstractDecoderPipeline> {
            return std::make_unique<CapturingPipeline>(owner, type);
        });
}

} // namespace TestSupport
} // namespace Kestrel
