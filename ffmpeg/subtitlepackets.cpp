/*
 * Reads text subtitles through FFmpeg into a store of cues keyed by start time in milliseconds.
 * parseSubtitleFile opens a local file with protocol and formats restricted, picks the best
 * subtitle stream and refuses bitmap codecs. A SubRip file with untimed blocks is rewritten to a
 * temporary file and opened again in place of the first input. readSubtitleCues then drains the
 * input, and the caller's outputs are assigned only after that, so an early return leaves them
 * alone.
 */
#include "ffmpeg/subtitlepackets.h"

#include "core/log.h"
#include "ffmpeg/trackfromstream.h"

#include <QDir>
#include <QFile>
#include <QTemporaryFile>
#include <QtGlobal>

#include <cstring>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace Kestrel {

namespace {

/// The demuxers of text subtitle files; nothing else is opened as a subtitle file.
const char kSubtitleFormats[] = "srt,ass,webvtt,microdvd,subviewer,subviewer1,mpl2,jacosub,sami,realtext,pjs,stl,"
                                "vplayer,aqtitle,lrc,mpsub";
constexpr AVRational kMilliseconds{1, 1000};
constexpr AVRational kPtsTimeBase{1, 90000};

// Closes the input on each way out of the scope. A null context is fine, which covers an open that
// failed, since FFmpeg frees the context and clears the pointer then.
struct FormatCloser {
    AVFormatContext* context = nullptr;
    ~FormatCloser() { avformat_close_input(&context); }
};

/// The SubRip text without its blocks that lack a time line: FFmpeg's reader would glue their text to the cue
/// before them. Null when every block has its time.
QByteArray srtWithoutUntimedBlocks(const QByteArray& text) {
    QByteArray normalised = text;
    normalised.replace("\r\n", "\n");
    QByteArray kept;
    int dropped = 0;
    const QList<QByteArray> lines = normalised.split('\n');
    QList<QByteArray> block;
    // Ends the current block at a blank line. A block "Hello" alone is counted as dropped, while
    // "1", "00:00:01,000 --> 00:00:02,000", "Hi" is kept, followed by one blank line to separate
    // it from the next. Runs of blank lines give empty blocks, which count as neither.
    auto flush = [&] {
        bool timed = false;
        for (const QByteArray& line : block)
            timed = timed || line.contains("-->");
        if (timed) {
            for (const QByteArray& line : block)
                kept += line + '\n';
            kept += '\n';
        } else if (!block.isEmpty()) {
            ++dropped;
        }
        block.clear();
    };
    for (const QByteArray& line : lines) {
        if (line.trimmed().isEmpty())
            flush();
        else
            block << line;
    }
    // The last block often has no blank line after it, so it must be flushed here or it would be
    // lost.
    flush();
    if (dropped == 0)
        return QByteArray();
    KLOG(Warning, Subtitles) << dropped << "SubRip block(s) without a time line left out";
    return kept;
}

} // namespace

void readSubtitleCues(AVFormatContext* input, int index, const std::atomic<bool>* stop, SubtitlePackets& cues) {
    // Rescaling needs a usable time base; a zero in either part would mean a division by zero, so
    // 1/90000 stands in.
    AVRational timeBase = input->streams[index]->time_base;
    if (timeBase.num == 0 || timeBase.den == 0)
        timeBase = kPtsTimeBase;
    AVPacket* packet = av_packet_alloc();
    // The stop flag is looked at between reads, so a read under way finishes first. A failed
    // allocation skips the loop and leaves the cues empty.
    while (packet && !(stop && *stop) && av_read_frame(input, packet) >= 0) {
        // A cue at 0 is a cue; only one without a time is of no use.
        if (packet->stream_index == index && packet->pts != AV_NOPTS_VALUE && packet->pts >= 0) {
            const int64_t start = av_rescale_q(packet->pts, timeBase, kMilliseconds);
            // The end is converted, not the duration, so that adjoining cues still meet after
            // rounding. At 1/90000, start 130 and duration 130 give 1 ms and 3 ms, hence 2 ms; the
            // duration alone would round to 1 ms and leave a gap.
            const int64_t end = av_rescale_q(packet->pts + packet->duration, timeBase, kMilliseconds);
            SubtitlePacket cue;
            cue.time = quint32(start);
            cue.duration = quint32(qMax<int64_t>(0, end - start));
            // The clone holds its own reference to the data, so the cue outlives the unref at the
            // end of the loop.
            cue.packet = sharedAVPacket(av_packet_clone(packet));
            cue.keep = true;
            if (cue.packet) {
                cue.packet->pts = start; // the store counts in milliseconds
                cue.packet->duration = end - start;
                cues.insert(quint64(start), cue); // a later cue of the same start replaces
            }
        }
        // Each packet read must be released before the next read, those of other streams included.
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
}

bool parseSubtitleFile(const QString& path, SubtitlePackets& packets, TrackInfo& track) {
    const QByteArray name = path.toLocal8Bit();
    // The explicit scheme keeps FFmpeg from taking a path with a colon, such as "a:b.srt", for a
    // protocol name.
    const QByteArray url = "file:" + path.toUtf8();
    FormatCloser input;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", kSubtitleFormats, 0);
    const int opened = avformat_open_input(&input.context, url.constData(), nullptr, &options);
    // FFmpeg leaves the options it did not use in the dictionary, so it is freed whether the open
    // succeeded or not.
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
    // Declared outside the block below because the replacement input refers to this file; it is
    // deleted when the function returns.
    QTemporaryFile cleaned(QDir::tempPath() + QStringLiteral("/kestrel-XXXXXX.srt"));
    if (qstrcmp(input.context->iformat->name, "srt") == 0) {
        QFile file(path);
        const QByteArray kept = file.open(QIODevice::ReadOnly) ? srtWithoutUntimedBlocks(file.readAll()) : QByteArray();
        // The flush matters: FFmpeg opens the file by name and would miss bytes still in Qt's
        // buffer. If any step here fails, the first input stays in use.
        if (!kept.isEmpty() && cleaned.open() && cleaned.write(kept) == kept.size() && cleaned.flush()) {
            FormatCloser again;
            AVDictionary* reopen = nullptr;
            av_dict_set(&reopen, "protocol_whitelist", "file", 0);
            av_dict_set(&reopen, "format_whitelist", "srt", 0);
            const QByteArray cleanedUrl = "file:" + cleaned.fileName().toUtf8();
            const bool opened = avformat_open_input(&again.context, cleanedUrl.constData(), nullptr, &reopen) >= 0 &&
                                avformat_find_stream_info(again.context, nullptr) >= 0 && again.context->nb_streams > 0;
            av_dict_free(&reopen);
            if (opened) {
                // After the swap the old context is closed at the end of this block, so the stream
                // pointer into it must be fetched anew. The index still holds, as the SubRip
                // demuxer makes a single stream.
                std::swap(input.context, again.context);
                stream = input.context->streams[index];
            }
        }
    }
    SubtitlePackets cues;
    readSubtitleCues(input.context, index, nullptr, cues);
    track = trackInfoFromAVStream(stream);
    track.externalResource = path;
    track.external = true;
    packets = cues;
    return true;
}

} // namespace Kestrel
