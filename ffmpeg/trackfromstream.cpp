/*
 * Copies what FFmpeg knows of a stream into a TrackInfo that no longer depends on the stream.
 * Fields common to all media come first, then those of audio, video or subtitles; fields that do
 * not apply keep their defaults. A null stream gives a default TrackInfo.
 */
#include "ffmpeg/trackfromstream.h"

#include "ffmpeg/ffmpegglue.h"
#include "injectors/codecinfo.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace Kestrel {

TrackInfo trackInfoFromAVStream(const AVStream* stream) {
    TrackInfo track;
    if (!stream)
        return track;
    const AVCodecParameters* parameters = stream->codecpar;
    // Holds the stream index, not the container's id, which goes to streamId below. The full-width
    // index is in streamIndex.
    track.pid = quint16(stream->index);
    track.codecType = CodecInfo::ffmpegCodecToKestrelCodec(parameters->codec_id);
    if (const AVDictionaryEntry* language = av_dict_get(stream->metadata, "language", nullptr, 0))
        track.language = QString::fromUtf8(language->value);
    if (const AVDictionaryEntry* title = av_dict_get(stream->metadata, "title", nullptr, 0))
        track.name = QString::fromUtf8(title->value);
    // The 64-bit rate is clamped to fit an int: 3000000000 becomes 2147483647, and a negative one
    // 0.
    track.bitrate = int(qBound<int64_t>(0, parameters->bit_rate, INT32_MAX));
    if (parameters->codec_type == AVMEDIA_TYPE_AUDIO) {
        track.channels = parameters->ch_layout.nb_channels;
        track.sampleRate = parameters->sample_rate;
        // The mask is meaningful only in native channel order; in other orders the union may hold
        // something else, so the layout is 0.
        track.channelLayout = parameters->ch_layout.order == AV_CHANNEL_ORDER_NATIVE
                                  ? fromFfmpegChannelsLayout(parameters->ch_layout.u.mask)
                                  : 0;
        track.sampleFormat = fromFfmpegSampleFmt(AVSampleFormat(parameters->format));
    } else if (parameters->codec_type == AVMEDIA_TYPE_VIDEO) {
        track.width = parameters->width;
        track.height = parameters->height;
    } else if (parameters->codec_type == AVMEDIA_TYPE_SUBTITLE) {
        track.subtitlesKind = (stream->disposition & AV_DISPOSITION_HEARING_IMPAIRED)
                                  ? TrackInfo::SubtitlesHearingImpaired
                                  : TrackInfo::SubtitlesNormal;
    }
    track.streamIndex = stream->index;
    track.streamId = stream->id;
    track.codecId = int(parameters->codec_id);
    // QByteArray copies the bytes here, so they stay valid after the input is closed.
    if (parameters->extradata && parameters->extradata_size > 0)
        track.codecExtradata =
            QByteArray(reinterpret_cast<const char*>(parameters->extradata), parameters->extradata_size);
    return track;
}

} // namespace Kestrel
