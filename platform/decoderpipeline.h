#pragma once

#include "platform/bitratewindow.h"

#include <QString>

#include <cstdint>

namespace Kestrel {

class InjectorSoftware;
class NexusDecoderPipeline;

/// One block of bytes to inject. The caller owns the bytes; a pipeline may rewrite a partly written block in place
/// (the rest moved to the front, the size reduced to it).
struct BinaryBlock {
    unsigned char* data = nullptr;
    std::uint32_t size = 0;
};

/// The data path from an injector into one decoder. The injecting thread writes blocks; the decoder companions
/// attach the decoder's input and read the fill level; statistics come from any thread.
class AbstractDecoderPipeline {
public:
    enum DecoderPipelineType { Video = 0, Audio = 1 };

    AbstractDecoderPipeline(InjectorSoftware* owner, DecoderPipelineType type);
    virtual ~AbstractDecoderPipeline();
    AbstractDecoderPipeline(const AbstractDecoderPipeline&) = delete;
    AbstractDecoderPipeline& operator=(const AbstractDecoderPipeline&) = delete;

    /// Detaches the decoder input.
    virtual void resetBuffer() = 0;
    /// Drops what the decoder input holds and wakes a waiting writer.
    virtual void flush() = 0;
    /// Writes the blocks in order, each wait for room bounded by `timeoutMs`; `abort` is the caller's stop flag,
    /// only read. Returns how many blocks the caller may drop from the front (all of them when nothing is attached).
    virtual int injectDataBlocks(BinaryBlock* blocks, int count, int timeoutMs, bool* abort) = 0;
    /// Whether at most `threshold` bytes are queued (true when nothing is attached).
    virtual bool isBufferEmpty(int threshold) const = 0;
    /// Whether fewer than `threshold` bytes are free (false when nothing is attached).
    virtual bool isBufferFull(int threshold) const = 0;
    /// The decoder input in use, percent; -1 when nothing is attached.
    virtual int bufferUsage() const = 0;
    virtual void lock() const = 0;
    virtual void unlock() const = 0;
    /// The box's own decoder input behind this pipeline, which the decoder companions attach; null for a pipeline
    /// that feeds no decoder of the box (one that captures or discards what is written).
    virtual NexusDecoderPipeline* boxDecoderInput() { return nullptr; }

    /// "video", "audio", or "unknown".
    static QString typeToString(DecoderPipelineType type);
    DecoderPipelineType type() const { return m_type; }
    InjectorSoftware* owner() const { return m_owner; }
    /// Bytes counted by updateStatistics.
    qint64 bytesInjected() const;
    /// The mean bits per second over the last ten seconds.
    int injectBitrate() const;

protected:
    /// Counts `bytes` written in the current second; the caller holds lock().
    void updateStatistics(qint64 bytes);
    /// The two halves of updateStatistics, for pipelines that count bytes as they commit them but rate only whole
    /// calls; the caller holds lock().
    void countInjected(qint64 bytes) { m_bytesInjected += bytes; }
    void updateRate(qint64 bytes) { m_rate.add(bytes); }

private:
    InjectorSoftware* m_owner;
    DecoderPipelineType m_type;
    qint64 m_bytesInjected = 0;
    BitrateWindow m_rate;
};

} // namespace Kestrel
