#pragma once

#include "platform/decoderpipeline.h"

#include <QByteArray>

#include <condition_variable>
#include <mutex>

namespace Kestrel {
namespace TestSupport {

/// A decoder pipeline that keeps what it is given; install() brings the platform up and makes every injector use
/// it. Detached until attach(); a room limit makes writers wait until drain() or a flush, as a full decoder input
/// does.
class CapturingPipeline : public AbstractDecoderPipeline {
public:
    using AbstractDecoderPipeline::AbstractDecoderPipeline;

    void attach(bool attached = true);
    void setRoom(qint64 bytes);
    QByteArray takeData();
    QByteArray data() const;
    int flushes() const;

    void resetBuffer() override { attach(false); }
    void flush() override;
    int injectDataBlocks(BinaryBlock* blocks, int count, int timeoutMs, bool* abort) override;
    bool isBufferEmpty(int threshold) const override;
    bool isBufferFull(int threshold) const override;
    int bufferUsage() const override;
    void lock() const override { m_mutex.lock(); }
    void unlock() const override { m_mutex.unlock(); }

    /// Installs a factory that makes CapturingPipelines for every new software injector.
    static void install();
    /// Gives new software injectors the platform's own decoder pipelines again, as before any install(): the
    /// factory lives as long as the process, so a test playing through the real decoders starts with this.
    static void uninstall();

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_room;
    bool m_attached = false;
    qint64 m_roomLimit = -1;
    QByteArray m_data;
    int m_flushes = 0;
};

/// CapturingPipelines for the software injectors of one test, and after it the platform's own pipelines again and
/// the platform down: the factory and the platform live as long as the process, so a later test in the same process
/// plays through the real decoders, opened anew.
class ScopedCapture {
public:
    ScopedCapture() { CapturingPipeline::install(); }
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;
};

/// What the player does once an injector is about to start: its pipelines (capturing ones, once installed) are
/// attached and the decoders said to be ready. `video` and `audio` receive the pipelines.
template <typename Injector>
void startDecoders(Injector& injector, CapturingPipeline** video, CapturingPipeline** audio) {
    *video = static_cast<CapturingPipeline*>(injector.videoPipeline());
    *audio = static_cast<CapturingPipeline*>(injector.audioPipeline());
    (*video)->attach();
    (*audio)->attach();
    injector.decodersReady();
}

} // namespace TestSupport
} // namespace Kestrel
