// What the video and audio decoders share: a bounded packet queue fed by a PID channel, a thread that decodes with
// libavcodec, and presentation against the STC channel.
#pragma once

#include "datapath.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace nexus {

struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ParserDeleter {
    void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using ParserPtr = std::unique_ptr<AVCodecParserContext, ParserDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using AvPacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

// Opens a decoder for `id` with optional set-up data; null when libavcodec has none.
// `configure`, when given, fills in what the bit stream does not tell (the format of WMA) before the codec opens.
CodecContextPtr openCodec(AVCodecID id, const std::vector<uint8_t>& extradata = {}, bool lowDelay = false,
                          const std::function<void(AVCodecContext*)>& configure = {});

// Cuts `size` bytes at `data` into the codec's frames with `parser` (whole, without one) and sends each frame to
// `context` with the time stamp it began with; `receive` runs after every send. A null `data` flushes the parser.
// Counts refused frames in `errors`. `sent`, when given, sees each frame handed to the codec.
using SentFrame = std::function<void(const uint8_t* frame, int size, int64_t pts)>;
void sendFrames(AVCodecContext* context, AVCodecParserContext* parser, AVPacket* packet, const uint8_t* data,
                size_t size, int64_t pts, const std::function<void()>& receive, unsigned* errors,
                const SentFrame& sent = {});

class DecoderCore : public PacketListener, private ClockWatcher {
public:
    explicit DecoderCore(size_t queueLimit)
        : m_queueLimit(queueLimit) {}
    ~DecoderCore() override;

    // PacketListener, called under the playpump's data mutex.
    bool full() const override;
    void push(const PacketPtr& packet) override;
    void flush() override;
    void ranDry() override;
    void drain() override;

    bool running() const { return m_thread.joinable(); }
    // Empties the queue outside a flush of the playpump: the playpump, if it waited for room, takes bytes again.
    void flushQueue() {
        flush();
        listenerMadeRoom(&m_link);
    }
    size_t queuedBytes() const;

    // Starts the thread on `pidChannel`; `stc` may be null (present at once).
    void startCore(NEXUS_PidChannel* pidChannel, NEXUS_StcChannel* stc);
    void stopCore();

protected:
    // Run on the decoder thread.
    virtual void decode(const Packet& packet) = 0;
    virtual void drainDecoder() = 0;
    virtual void flushDecoder() = 0;
    // The input ran dry with no end asked for; by default the decoder plays out what it holds.
    virtual void reportUnderflow() { drainDecoder(); }

    // Waits until the clock reaches `pts` (33 bits); false when the decoder stops meanwhile. Seeds the clock first.
    // A stopped clock is not looked at again until it changes, or a flush, a stop or the presentation setting comes.
    bool waitForPresentation(int64_t pts);
    void seedClock(int64_t pts);
    // `pts` was presented without a wait (a picture shown as the clock's start).
    void presentedAt(int64_t pts) { m_lastPresented = pts; }
    bool stopping() const { return m_stop.load(); }

private:
    friend void wakeWaitingDecoders();
    void run();
    void clockChanged() override;

    const size_t m_queueLimit;
    mutable std::mutex m_mutex; // guards the queue and the flags below
    std::condition_variable m_wake;
    std::deque<PacketPtr> m_queue;
    size_t m_queuedBytes = 0;
    size_t m_decodingBytes = 0; // the packet taken from the queue and not yet decoded and presented
    bool m_flushPending = false;
    bool m_dryPending = false;
    bool m_drainPending = false;
    bool m_draining = false;     // a drain taken from the queue is under way: the status counts it as input
    bool m_clockChanged = false; // the clock changed since the presentation wait looked at it
    std::atomic<bool> m_stop{false};
    ListenerLink m_link;
    NEXUS_StcChannel* m_stc = nullptr;
    int64_t m_lastPresented = kNoPts; // decoder thread: the stamp presented last since the start or a flush
    std::thread m_thread;
};

} // namespace nexus
