/*
 * Holds the identity and the statistics that decoder pipelines share; the byte total is guarded by
 * lock(), whereas the rate is read without it because BitrateWindow keeps its slots in atomics.
 */
#include "platform/decoderpipeline.h"

namespace Kestrel {

AbstractDecoderPipeline::AbstractDecoderPipeline(InjectorSoftware* owner, DecoderPipelineType type)
    : m_owner(owner)
    , m_type(type) {}

AbstractDecoderPipeline::~AbstractDecoderPipeline() = default;

QString AbstractDecoderPipeline::typeToString(DecoderPipelineType type) {
    switch (type) {
    case Video:
        return QStringLiteral("video");
    case Audio:
        return QStringLiteral("audio");
    }
    return QStringLiteral("unknown");
}

qint64 AbstractDecoderPipeline::bytesInjected() const {
    // The total is a plain 64-bit field that the injecting thread changes under the same lock.
    lock();
    const qint64 total = m_bytesInjected;
    unlock();
    return total;
}

int AbstractDecoderPipeline::injectBitrate() const {
    return m_rate.bitsPerSecond();
}

void AbstractDecoderPipeline::updateStatistics(qint64 bytes) {
    m_rate.add(bytes);
    m_bytesInjected += bytes;
}

} // namespace Kestrel
