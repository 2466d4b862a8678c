/*
 * Lets tests build FFmpeg streams and packets by hand, without a demuxer or a media file.
 * StreamFixture owns a format context that in turn owns its single stream, so the pointers it
 * hands out are valid only while the fixture lives. Packet owns its AVPacket and converts to the
 * raw pointer that FFmpeg calls take.
 */
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <QByteArray>

#include <cstring>
#include <memory>

namespace Kestrel {
namespace PacketTest {

/// A format context with one stream whose parameters a test sets by hand.
class StreamFixture {
public:
    explicit StreamFixture(AVMediaType type, AVCodecID codec, AVRational timeBase = {1, 90000})
        : m_format(avformat_alloc_context(), [](AVFormatContext* f) { avformat_free_context(f); }) {
        m_stream = avformat_new_stream(m_format.get(), nullptr);
        m_stream->codecpar->codec_type = type;
        m_stream->codecpar->codec_id = codec;
        m_stream->time_base = timeBase;
    }

    AVFormatContext* format() const { return m_format.get(); }
    AVStream* stream() const { return m_stream; }
    AVCodecParameters* par() const { return m_stream->codecpar; }

    void setExtradata(const QByteArray& bytes) {
        // Frees the previous buffer so that extradata can be set repeatedly. The new one carries
        // zeroed padding because FFmpeg's bitstream readers may read past the end; extradata_size
        // leaves the padding out.
        av_freep(&par()->extradata);
        par()->extradata = static_cast<uint8_t*>(av_mallocz(std::size_t(bytes.size()) + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(par()->extradata, bytes.constData(), std::size_t(bytes.size()));
        par()->extradata_size = bytes.size();
    }
    void setAudio(int sampleRate, int channels) {
        par()->sample_rate = sampleRate;
        av_channel_layout_default(&par()->ch_layout, channels);
    }

private:
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> m_format;
    AVStream* m_stream = nullptr;
};

/// An owned packet holding a copy of `payload`.
struct Packet {
    explicit Packet(const QByteArray& payload = QByteArray())
        : p(av_packet_alloc()) {
        // An empty payload still gets a buffer of size 0, and only the copy is skipped.
        av_new_packet(p, payload.size());
        if (!payload.isEmpty())
            std::memcpy(p->data, payload.constData(), std::size_t(payload.size()));
    }
    ~Packet() { av_packet_free(&p); }
    // A copy would hold the same pointer, and both destructors would free it.
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;
    AVPacket* operator->() const { return p; }
    operator AVPacket*() const { return p; }
    QByteArray bytes() const { return QByteArray(reinterpret_cast<const char*>(p->data), p->size); }

    AVPacket* p;
};

} // namespace PacketTest
} // namespace Kestrel
