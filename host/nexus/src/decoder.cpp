#include "decoder.h"

#include <chrono>
#include <cstring>
#include <set>

namespace nexus {

namespace {
constexpr auto kClockPoll = std::chrono::milliseconds(10);
// Later than this (20 ms, half a picture at 25 a second) a time stamp sets the clock back to it.
constexpr int64_t kLateTicks = 1800;
// A clock invalidated under a held frame goes on from the frame presented before it when that lies at most this far
// before (a second of 90 kHz ticks); farther, the stream jumped, and the held frame sets it.
constexpr int64_t kGoOnTicks = 90000;
constexpr size_t kQueueBytesLimit = 4 * 1024 * 1024;

std::mutex g_runningMutex;
std::set<DecoderCore*> g_running;
} // namespace

void wakeWaitingDecoders() {
    std::lock_guard<std::mutex> lock(g_runningMutex);
    for (DecoderCore* decoder : g_running)
        decoder->clockChanged();
}

CodecContextPtr openCodec(AVCodecID id, const std::vector<uint8_t>& extradata, bool lowDelay,
                          const std::function<void(AVCodecContext*)>& configure) {
    const AVCodec* codec = avcodec_find_decoder(id);
    if (!codec)
        return nullptr;
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context)
        return nullptr;
    if (!extradata.empty()) {
        context->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        memcpy(context->extradata, extradata.data(), extradata.size());
        context->extradata_size = int(extradata.size());
    }
    context->thread_count = 1;
    if (lowDelay)
        context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (configure)
        configure(context.get());
    if (avcodec_open2(context.get(), codec, nullptr) < 0)
        return nullptr;
    return context;
}

void sendFrames(AVCodecContext* context, AVCodecParserContext* parser, AVPacket* packet, const uint8_t* data,
                size_t size, int64_t pts, const std::function<void()>& receive, unsigned* errors,
                const SentFrame& sent) {
    auto send = [&](const uint8_t* frame, int frameSize, int64_t framePts) {
        if (sent)
            sent(frame, frameSize, framePts);
        if (av_new_packet(packet, frameSize) < 0)
            return;
        memcpy(packet->data, frame, size_t(frameSize));
        packet->pts = framePts == kNoPts ? AV_NOPTS_VALUE : framePts;
        const int sent = avcodec_send_packet(context, packet);
        av_packet_unref(packet);
        if (sent < 0 && sent != AVERROR(EAGAIN))
            ++*errors;
        receive();
    };
    if (!parser) {
        if (data && size)
            send(data, int(size), pts);
        return;
    }
    const int64_t inPts = pts == kNoPts ? AV_NOPTS_VALUE : pts;
    // Parsers read a little past the end: hand them a copy with zeroed padding.
    thread_local std::vector<uint8_t> padded;
    if (data) {
        padded.assign(data, data + size);
        padded.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        data = padded.data();
    }
    do {
        uint8_t* frame = nullptr;
        int frameSize = 0;
        const int used = av_parser_parse2(parser, context, &frame, &frameSize, data, int(size), inPts, inPts, 0);
        if (used < 0)
            return;
        if (data) {
            data += used;
            size -= size_t(used);
        }
        if (frameSize > 0)
            send(frame, frameSize, parser->pts == AV_NOPTS_VALUE ? kNoPts : parser->pts);
        else if (!data)
            return; // flushed
    } while (!data || size > 0);
}

DecoderCore::~DecoderCore() {
    stopCore();
}

bool DecoderCore::full() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.size() >= m_queueLimit || m_queuedBytes >= kQueueBytesLimit;
}

size_t DecoderCore::queuedBytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A drain not yet carried out counts as input: what it will give up has not been shown.
    // So does the packet being decoded: its samples or picture are still to come.
    return m_queuedBytes + m_decodingBytes + (m_drainPending || m_draining ? 1 : 0);
}

void DecoderCore::push(const PacketPtr& packet) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back(packet);
    m_queuedBytes += packet->data.size();
    m_dryPending = m_drainPending = false;
    m_wake.notify_one();
}

void DecoderCore::flush() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.clear();
    m_queuedBytes = 0;
    m_flushPending = true;
    m_dryPending = m_drainPending = false;
    m_wake.notify_one();
}

void DecoderCore::ranDry() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dryPending = true;
    m_wake.notify_one();
}

void DecoderCore::drain() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_drainPending = true;
    m_wake.notify_one();
}

void DecoderCore::startCore(NEXUS_PidChannel* pidChannel, NEXUS_StcChannel* stc) {
    m_stop = false;
    m_flushPending = false;
    m_dryPending = m_drainPending = false;
    m_clockChanged = false;
    m_lastPresented = kNoPts;
    m_stc = stc;
    if (m_stc)
        stcWatch(m_stc, this);
    {
        std::lock_guard<std::mutex> lock(g_runningMutex);
        g_running.insert(this);
    }
    m_thread = std::thread([this] { run(); });
    attachListener(pidChannel, this, &m_link);
}

void DecoderCore::stopCore() {
    if (!m_thread.joinable())
        return;
    detachListener(this, &m_link);
    m_stop = true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_wake.notify_one();
    }
    m_thread.join();
    if (m_stc)
        stcUnwatch(m_stc, this);
    {
        std::lock_guard<std::mutex> lock(g_runningMutex);
        g_running.erase(this);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.clear();
    m_queuedBytes = 0;
}

void DecoderCore::clockChanged() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clockChanged = true;
    m_wake.notify_one();
}

void DecoderCore::seedClock(int64_t pts) {
    if (m_stc && pts != kNoPts)
        stcSeed(m_stc, uint64_t(pts));
}

bool DecoderCore::waitForPresentation(int64_t pts) {
    if (!m_stc || pts == kNoPts)
        return !stopping();
    seedClock(pts);
    const auto presented = [&] {
        m_lastPresented = pts;
        return true;
    };
    while (!stopping()) {
        if (presentImmediately())
            return presented();
        {
            // Cleared before the clock is read: a change after the reading ends the wait below at once.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_flushPending)
                return false; // the frame belongs to data that was flushed
            m_clockChanged = false;
        }
        uint64_t now = 0;
        double rate = 0;
        if (!stcNow(m_stc, &now, &rate)) {
            // Invalidated meanwhile: the play goes on from the frame presented last, not from this one, which would
            // be presented at once, also on a stopped clock (a paused play whose audio track changes).
            const bool goesOn = m_lastPresented != kNoPts && ptsDelta(uint64_t(m_lastPresented), uint64_t(pts)) > 0 &&
                                ptsDelta(uint64_t(m_lastPresented), uint64_t(pts)) <= kGoOnTicks;
            seedClock(goesOn ? m_lastPresented : pts);
            continue;
        }
        const int64_t ahead = ptsDelta(now, uint64_t(pts));
        if (ahead < -kLateTicks && rate == 1.0) {
            // Data that came after its time (in bursts, or after a dry spell): the clock waits for it, as a decoder
            // in automatic time-stamp mode does, rather than the pictures after it pouring out or going in pairs.
            stcLateStamp(m_stc, uint64_t(pts));
            return presented();
        }
        if (ahead <= 0)
            return presented();
        // A change of the clock, a flush or a stop ends the wait at once; a stopped clock is not looked at before.
        const auto woken = [&] { return m_flushPending || m_clockChanged || stopping(); };
        std::unique_lock<std::mutex> lock(m_mutex);
        if (rate > 0) {
            const auto due = std::chrono::microseconds(int64_t(ahead * 1000000.0 / 90000.0 / rate));
            m_wake.wait_for(lock,
                            std::min<std::chrono::milliseconds>(
                                kClockPoll, std::chrono::duration_cast<std::chrono::milliseconds>(due) +
                                                std::chrono::milliseconds(1)),
                            woken);
        } else {
            m_wake.wait(lock, woken);
        }
    }
    return false;
}

void DecoderCore::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock,
                    [&] { return m_stop || !m_queue.empty() || m_flushPending || m_dryPending || m_drainPending; });
        if (m_stop)
            return;
        if (m_flushPending) {
            m_flushPending = false;
            m_lastPresented = kNoPts;
            lock.unlock();
            flushDecoder();
            lock.lock();
            continue;
        }
        if (m_queue.empty()) {
            const bool drain = m_drainPending;
            m_draining = drain;
            m_dryPending = m_drainPending = false;
            lock.unlock();
            if (drain)
                drainDecoder();
            else
                reportUnderflow();
            lock.lock();
            m_draining = false;
            continue;
        }
        const bool wasFull = m_queue.size() >= m_queueLimit || m_queuedBytes >= kQueueBytesLimit;
        PacketPtr packet = m_queue.front();
        m_queue.pop_front();
        m_queuedBytes -= packet->data.size();
        m_decodingBytes = packet->data.size();
        lock.unlock();
        if (wasFull)
            listenerMadeRoom(&m_link);
        decode(*packet);
        lock.lock();
        m_decodingBytes = 0;
    }
}

} // namespace nexus
