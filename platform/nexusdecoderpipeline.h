#pragma once

#include "platform/decoderpipeline.h"

#include <nexus_playpump.h>

#include <memory>
#include <pthread.h>

namespace Kestrel {

/// A decoder pipeline over a Nexus playpump: blocks are copied straight into the playpump's ring, and the writer
/// sleeps on a condition while the ring is full.
///
/// Threads: the injecting thread writes; the decoder companions (application thread) attach, detach, flush and read
/// the fill level; the playpump's data-ready callback (a Nexus thread) calls resumeInjection. One mutex guards the
/// playpump handle, every playpump call and the statistics; it is not recursive and nothing else is locked under it.
class NexusDecoderPipeline : public AbstractDecoderPipeline {
public:
    NexusDecoderPipeline(InjectorSoftware* owner, DecoderPipelineType type);
    ~NexusDecoderPipeline() override;

    void resetBuffer() override;
    void flush() override;
    int injectDataBlocks(BinaryBlock* blocks, int count, int timeoutMs, bool* abort) override;
    bool isBufferEmpty(int threshold) const override;
    bool isBufferFull(int threshold) const override;
    int bufferUsage() const override;
    void lock() const override;
    void unlock() const override;
    NexusDecoderPipeline* boxDecoderInput() override { return this; }

    /// Attaches `playpump` (null detaches) and wakes a waiting writer, which re-reads it.
    void setPlaypump(NEXUS_Playpump* playpump);
    /// Wakes a writer waiting for room; the playpump's data-ready callback.
    void resumeInjection();
    /// The data-ready callback to install in the playpump's settings, with the pipeline as its context.
    static void dataReadyCallback(void* context, int param);

private:
    bool statusLocked(NEXUS_PlaypumpStatus* status) const;
    void signal();

    NEXUS_Playpump* m_playpump = nullptr; // guarded by m_mutex
    mutable pthread_mutex_t m_mutex;
    pthread_cond_t m_condition; // on CLOCK_MONOTONIC: setting the time of day neither ends nor stretches a wait
};

/// The pipeline that injectors get on this platform.
class PlatformDecoderPipeline : public NexusDecoderPipeline {
public:
    using NexusDecoderPipeline::NexusDecoderPipeline;
    ~PlatformDecoderPipeline() override;
};

/// Makes a platform pipeline; the shape of the injectors' pipeline factory.
std::unique_ptr<AbstractDecoderPipeline> makePlatformDecoderPipeline(InjectorSoftware* owner,
                                                                     AbstractDecoderPipeline::DecoderPipelineType type);

} // namespace Kestrel
