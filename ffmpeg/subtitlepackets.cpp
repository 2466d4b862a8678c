#include "ffmpeg/subtitlepackets.h"

#include "ffmpeg/trackfromstream.h"

#include <QtGlobal>

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace Kestrel {

namespace {

/// The demuxers of text subtitle files; nothing else is opened as a subtitle file.
const char kSubtitleFormats[] = "srt,ass,webvtt,microdvd,subviewer,subviewer1,mpl2,jacosub,sami,realtext,pjs,stl,"
                                "vplayer,aqtitle,lrc,mpsub";
constexpr int kPesHeaderMinimum = 9;
constexpr std::uint8_t kPrivateStream1 = 0xBD;
constexpr int kDvbSubtitlePrefix = 2;
constexpr AVRational kMilliseconds{1, 1000};

QSharedPointer<AVPacket> sharedPacket(AVPacket* packet) {
    return QSharedPointer<AVPacket>(packet, [](AVPacket* p) { av_packet_free(&p); });
}

struct FormatCloser {
    AVFormatContext* context = nullptr;
    ~FormatCloser() { avformat_close_input(&context); }
};

} // namespace

bool parseSubtitleFile(const QString& path, SubtitlePackets& packets, TrackInfo& track) {
    const QByteArray name = path.toLocal8Bit();
    const QByteArray url = "file:" + path.toUtf8();
    FormatCloser input;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", kSubtitleFormats, 0);
    const int opened = avformat_open_input(&input.context, url.constData(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) {
        qWarning("Unable to open %s\n", name.constData());
        return false;
    }
    if (avformat_find_stream_info(input.context, nullptr) < 0)
        return false;
    const int index = av_find_best_stream(input.context, AVMEDIA_TYPE_SUBTITLE, -1, -1, nullptr, 0);
    if (index < 0) {
        qWarning("Unable to locate subtitle stream in %s\n", name.constData());
        return false;
    }
    const AVStream* stream = input.context->streams[index];
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!decoder) {
        qWarning("Failed to find subtitle codec %s\n", avcodec_get_name(stream->codecpar->codec_id));
        return false;
    }
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(stream->codecpar->codec_id);
    if (descriptor && (descriptor->props & AV_CODEC_PROP_BITMAP_SUB)) {
        qWarning("Only text based subtitles are currently supported\n");
        return false;
    }
    SubtitlePackets cues;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(input.context, packet) >= 0) {
        // A cue at 0 is a cue; only one without a time is of no use.
        if (packet->stream_index == index && packet->pts != AV_NOPTS_VALUE) {
            const int64_t start = av_rescale_q(packet->pts, stream->time_base, kMilliseconds);
            const int64_t end = av_rescale_q(packet->pts + packet->duration, stream->time_base, kMilliseconds);
            SubtitlePacket cue;
            cue.startMs = quint32(start);
            cue.durationMs = int(end - start);
            cue.packet = sharedPacket(av_packet_clone(packet));
            cue.external = true;
            if (cue.packet)
                cues.insert(quint64(start), cue);
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    track = trackInfoFromAVStream(stream);
    track.externalResource = path;
    track.external = true;
    packets = cues;
    return true;
}

bool subtitlePacketFromPes(const std::uint8_t* data, int size, bool dvb, int durationMs, SubtitlePacket* packet) {
    if (!data || size <= kPesHeaderMinimum - 1 || data[0] != 0 || data[1] != 0 || data[2] != 1 ||
        data[3] != kPrivateStream1)
        return false;
    const int declared = data[4] << 8 | data[5];
    const int end = declared == 0 ? size : declared + 6; // 0: the packet runs to the end of the block
    if (end > size)
        return false;
    int payload = kPesHeaderMinimum + data[8];
    if (dvb)
        payload += kDvbSubtitlePrefix;
    if (payload > end)
        return false;
    qint64 pts = 0;
    if ((data[7] & 0x80) && kPesHeaderMinimum + 5 <= end) {
        pts = qint64(data[9] & 0x0E) << 29 | qint64(data[10]) << 22 | qint64(data[11] >> 1) << 15 |
              qint64(data[12]) << 7 | qint64(data[13] >> 1);
    }
    AVPacket* av = av_packet_alloc();
    if (!av || av_new_packet(av, end - payload) < 0) {
        av_packet_free(&av);
        return false;
    }
    std::memcpy(av->data, data + payload, std::size_t(end - payload));
    packet->packet = sharedPacket(av);
    packet->startMs = quint32(double(pts) * 1000.0 / 90000.0);
    packet->durationMs = durationMs;
    packet->external = false;
    return true;
}

} // namespace Kestrel
