/*
 * Gathers the bytes of each audio track until the sample is large enough, then decodes it with
 * FFmpeg on a worker thread to learn the channel count and sample rate. inspect() moves a full
 * sample from the gathering map to the job queue and wakes run(), which decodes it and, on
 * success, passes the completed track to the callback. One mutex guards the map, the queue, the
 * set of finished tracks and the stop flag; decoding and the callback run without it.
 */
#include "injectors/audiotracksparser.h"

#include "core/log.h"
#include "injectors/codecinfo.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <memory>

namespace Kestrel {

namespace {

/// How many bytes of a track are gathered before a decoding attempt.
constexpr int kBytesToTry = 8 * 1024;

struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct ParserDeleter {
    void operator()(AVCodecParserContext* parser) const { av_parser_close(parser); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

} // namespace

// The class declares m_thread last, so the mutex, queue and stop flag are built before run() can
// touch them.
AudioTracksParser::AudioTracksParser(ResultCallback onInspected)
    : m_onInspected(std::move(onInspected))
    , m_thread([this] { run(); }) {}

// Jobs still queued are dropped, but a decode or callback in progress runs to its end before
// join() returns, so whatever the callback uses must live until then.
AudioTracksParser::~AudioTracksParser() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

bool AudioTracksParser::wants(quint16 pid) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_done.contains(pid);
}

void AudioTracksParser::inspect(const TrackInfo& track, const QByteArray& bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_done.contains(track.pid))
        return;
    QByteArray& gathered = m_gathered[track.pid];
    gathered += bytes;
    // The threshold is a minimum, not a cut: with calls of 5000 bytes the first returns here and
    // the second queues all 10000.
    if (gathered.size() < kBytesToTry)
        return;
    m_jobs.append(Job{track, gathered});
    m_gathered.remove(track.pid);
    m_done.insert(track.pid); // one attempt per track: a stream that does not decode is not tried for ever
    m_wake.notify_one();
}

// A job that run() has already taken is no longer in the queue, so its callback can still come
// after this returns.
void AudioTracksParser::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jobs.clear();
    m_done.clear();
    m_gathered.clear();
}

void AudioTracksParser::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stop || !m_jobs.isEmpty(); });
            if (m_stop)
                return;
            // Taken under the lock but decoded after its release, so that inspect() and wants() do
            // not wait for a decoder.
            job = m_jobs.takeFirst();
        }
        if (decode(job.track, job.bytes)) {
            KLOG(Info, Injector) << "audio track" << job.track.pid << "has" << job.track.channels << "channels at"
                                 << job.track.sampleRate << "Hz";
            m_onInspected(job.track);
        } else {
            KLOG(Info, Injector) << "audio track" << job.track.pid << "did not decode for inspection";
        }
    }
}

bool AudioTracksParser::decode(TrackInfo& track, const QByteArray& bytes) {
    const AVCodec* codec = avcodec_find_decoder(CodecInfo::kestrelCodecToFfmpegCodec(track.codecType));
    if (!codec)
        return false;
    std::unique_ptr<AVCodecContext, CodecContextDeleter> context(avcodec_alloc_context3(codec));
    std::unique_ptr<AVCodecParserContext, ParserDeleter> parser(av_parser_init(codec->id));
    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    if (!context || !parser || !packet || !frame || avcodec_open2(context.get(), codec, nullptr) < 0)
        return false;
    // The parser wants padding after the bytes it reads.
    QByteArray padded = bytes;
    padded.append(QByteArray(AV_INPUT_BUFFER_PADDING_SIZE, '\0'));
    const auto* data = reinterpret_cast<const uint8_t*>(padded.constData());
    // Counts the real bytes only, so the padding is not parsed as audio.
    int left = bytes.size();
    while (left > 0) {
        uint8_t* frameData = nullptr;
        int frameSize = 0;
        const int used = av_parser_parse2(parser.get(), context.get(), &frameData, &frameSize, data, left,
                                          AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (used < 0)
            return false;
        data += used;
        left -= used;
        if (frameSize == 0)
            continue;
        packet->data = frameData;
        packet->size = frameSize;
        // A frame the decoder refuses is skipped, and later frames of the sample still get their
        // chance.
        if (avcodec_send_packet(context.get(), packet.get()) < 0)
            continue;
        if (avcodec_receive_frame(context.get(), frame.get()) == 0) {
            track.channels = frame->ch_layout.nb_channels;
            track.sampleRate = frame->sample_rate;
            return track.channels > 0 && track.sampleRate > 0;
        }
    }
    return false;
}

} // namespace Kestrel
