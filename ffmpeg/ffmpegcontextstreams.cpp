// The streams of a context: which are considered, which are chosen, and how their packets become PES packets.
#include "ffmpeg/ffmpegcontext.h"

#include "core/log.h"
#include "ffmpeg/ffmpegglue.h"
#include "ffmpeg/filter.h"
#include "ffmpeg/h264framerate.h"
#include "ffmpeg/mediastream.h"
#include "ffmpeg/packetizer.h"
#include "ffmpeg/trackfromstream.h"
#include "injectors/codecinfo.h"
#include "kestrel/settings.h"
#include "sources/httpdevice.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/encryption_info.h>
#include <libavutil/intreadwrite.h>
}

namespace Kestrel {

namespace {

// Bounds on stream analysis, handed to libavformat by detectMediaStreams(): bytes read, and media
// time in microseconds, so 2000000 is two seconds.
constexpr int64_t kProbeSize = 5000000;
constexpr int64_t kMaxAnalyzeDurationUs = 2000000;
// Floor of the probe size for an MPEG-TS source that cannot seek, so that one with little data
// waiting is still analysed over 512 KiB.
constexpr int kMinimumTsProbeSize = 524288;
// h264TsCorrectStart() gives up its search after this many packets and lets playback begin where
// the reading has got to.
constexpr int kH264CorrectionReads = 1024;
constexpr int kMinimumSpecificSeekBytes = 1048576;
/// Room for the PES header and a codec header in front of a packet's payload.
constexpr int kPesHeadroom = 64 * 1024;

/// The protection scheme of a packet that the container left encrypted ("cenc", "cbcs", ...), or an empty text for
/// a clear packet. Without its key such a packet decodes to garbage.
QString protectionScheme(const AVPacket* packet) {
    std::size_t size = 0;
    const std::uint8_t* data = av_packet_get_side_data(packet, AV_PKT_DATA_ENCRYPTION_INFO, &size);
    if (!data)
        return QString();
    AVEncryptionInfo* info = av_encryption_info_get_side_data(data, size);
    // A name stands ready in case the side data cannot be parsed: the caller takes an empty text
    // for a clear packet, so data that is present must not end in one.
    QString scheme = QStringLiteral("common encryption");
    if (info) {
        const std::uint32_t fourcc = info->scheme;
        // The scheme is a big-endian four-character code: 0x63656E63 gives 'c', 'e', 'n', 'c'. The
        // closing 0 ends the text for fromLatin1().
        const char text[] = {char(fourcc >> 24), char(fourcc >> 16), char(fourcc >> 8), char(fourcc), 0};
        scheme = QString::fromLatin1(text).trimmed();
        av_encryption_info_free(info);
    }
    return scheme;
}

/// Whether stream analysis filled in what a decoder needs.
bool analysed(const AVStream* stream) {
    // Video needs a picture size, audio a sample rate and a channel count; other types have
    // nothing to check and pass. chooseBestStreams() uses the answer as a rank and not as a
    // filter, so a stream that fails here can still be chosen when there is no better one.
    const AVCodecParameters* p = stream->codecpar;
    if (p->codec_type == AVMEDIA_TYPE_VIDEO)
        return p->width > 0 && p->height > 0;
    if (p->codec_type == AVMEDIA_TYPE_AUDIO)
        return p->sample_rate > 0 && p->ch_layout.nb_channels > 0;
    return true;
}

// Cover art has the codec type of video, so the type alone does not tell it from a film; the
// disposition flag does.
bool isAttachedPicture(const AVStream* stream) {
    return stream && (stream->disposition & AV_DISPOSITION_ATTACHED_PIC);
}

} // namespace

// A stream is supported when it is video, audio or subtitles, CodecInfo maps its codec to one of
// ours, and it is not one of the three WMA codecs, which are refused whatever the mapping says. A
// null stream gives false, and chooseBestStreams() relies on that because it passes on what
// consideredStream() returns unchecked.
bool FFMPEGContext::isSupported(const AVStream* stream) {
    if (!stream)
        return false;
    const AVMediaType type = stream->codecpar->codec_type;
    if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_SUBTITLE)
        return false;
    const AVCodecID id = stream->codecpar->codec_id;
    if (CodecInfo::ffmpegCodecToKestrelCodec(id) == CodecType_None)
        return false;
    return id != AV_CODEC_ID_WMAV1 && id != AV_CODEC_ID_WMAV2 && id != AV_CODEC_ID_WMAPRO;
}

// Returns null when the container has no programs or just empty ones; ffmpegStreamsCount() then
// falls back to all streams of the context. Without a program that has pictures, the first one
// with any stream is taken, so a radio multiplex still plays.
const AVProgram* FFMPEGContext::playedProgram() const {
    if (!m_formatContext || m_formatContext->nb_programs == 0)
        return nullptr;
    // The first program with pictures; a radio program listed before it, whose sound may come first, is not it.
    const AVProgram* first = nullptr;
    for (unsigned p = 0; p < m_formatContext->nb_programs; ++p) {
        const AVProgram* program = m_formatContext->programs[p];
        if (program->nb_stream_indexes == 0)
            continue;
        if (!first)
            first = program;
        for (unsigned i = 0; i < program->nb_stream_indexes; ++i) {
            const unsigned index = program->stream_index[i];
            // A program may name a stream index the context does not hold, so the range is tested
            // before the stream is touched. A program whose only picture is cover art does not
            // count as one with pictures.
            if (index < m_formatContext->nb_streams &&
                m_formatContext->streams[index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
                !(m_formatContext->streams[index]->disposition & AV_DISPOSITION_ATTACHED_PIC))
                return program;
        }
    }
    return first;
}

// The count and the flag belong together: they say how many positions there are and what a
// position refers to, an entry of the played program or a stream of the context. allStreams is
// written on each path and must not be null.
int FFMPEGContext::ffmpegStreamsCount(bool* allStreams) const {
    if (const AVProgram* program = playedProgram()) {
        *allStreams = false;
        return int(program->nb_stream_indexes);
    }
    *allStreams = true;
    return m_formatContext ? int(m_formatContext->nb_streams) : 0;
}

// Turns a position from 0 to count - 1 into a stream. With a program that lists the streams 3 and
// 4, position 1 is stream 4; without programs, position 1 is stream 1. A missing context has a
// count of 0, so the range test returns before m_formatContext is used.
AVStream* FFMPEGContext::consideredStream(int position) const {
    bool all = true;
    const int count = ffmpegStreamsCount(&all);
    if (position < 0 || position >= count)
        return nullptr;
    const unsigned index = all ? unsigned(position) : playedProgram()->stream_index[position];
    // Null here means that the program lists a stream the context does not have, so callers have
    // to test the result even for a position in range.
    return index < m_formatContext->nb_streams ? m_formatContext->streams[index] : nullptr;
}

int FFMPEGContext::getStreamCount() const {
    std::lock_guard<std::mutex> lock(m_tracksMutex);
    return m_tracks.size();
}

// Hands out a copy made under the lock, so the caller can walk it while updateMediaStreams() puts
// another list in place.
QList<TrackInfo> FFMPEGContext::tracks() const {
    std::lock_guard<std::mutex> lock(m_tracksMutex);
    return m_tracks;
}

// Analyses the streams, refuses protected media and builds the stream lists if they differ from
// what is there. Needs an open m_formatContext; returns 0 or -1. The limits are set first because
// avformat_find_stream_info() reads them.
int FFMPEGContext::detectMediaStreams() {
    m_formatContext->probesize = kProbeSize;
    m_formatContext->max_analyze_duration = kMaxAnalyzeDurationUs;
    if (m_mediaFormat && m_mediaFormat->name() == QLatin1String("mpegts")) {
        // Without seeking, the probe is sized by what the source already holds: 3000000 bytes
        // available give a probe of 3000000, while 100000 give the floor of 524288.
        if (m_formatContext->pb && !m_formatContext->pb->seekable && m_source)
            m_formatContext->probesize = qMax<int64_t>(m_source->bytesAvailable(), kMinimumTsProbeSize);
        // With this flag set libavformat expects further streams and keeps reading up to its
        // limits. Cleared, the analysis can end as soon as the streams known so far have their
        // parameters.
        m_formatContext->ctx_flags &= ~AVFMTCTX_NOHEADER;
    }
    // The flag spans just the call below and is dropped before the result is looked at, so the
    // error return does not leave it set.
    m_findingStreams = true;
    const int result = avformat_find_stream_info(m_formatContext, nullptr);
    m_findingStreams = false;
    if (result < 0) {
        KLOG(Error, Ffmpeg) << "avformat_find_stream_info() failed" << ffmpegErrorToString(result);
        return -1;
    }
    // Tested ahead of the stream lists, so that protected media is refused before a MediaStream is
    // created for it.
    if (playableStreamIsProtected())
        return -1;
    if (streamsMapChanged())
        return updateMediaStreams() < 0 ? -1 : 0;
    return 0;
}

// Looks for encryption data that the container attached to a stream as a whole; protectionScheme()
// does the same for a single packet. One supported stream that has it is enough to refuse the
// media. Unsupported streams are passed over, since they are not played anyway.
bool FFMPEGContext::playableStreamIsProtected() const {
    bool all = true;
    const int count = ffmpegStreamsCount(&all);
    for (int i = 0; i < count; ++i) {
        const AVStream* stream = consideredStream(i);
        if (!stream || !isSupported(stream))
            continue;
        std::size_t size = 0;
        const std::uint8_t* data = av_stream_get_side_data(stream, AV_PKT_DATA_ENCRYPTION_INIT_INFO, &size);
        if (!data)
            continue;
        QString system;
        // The parsed form serves only the log: if parsing fails the system id stays empty and the
        // media is refused all the same.
        if (AVEncryptionInitInfo* info = av_encryption_init_info_get_side_data(data, size)) {
            // The id is raw bytes, written as hex digits. The text is made before the structure
            // that holds the bytes is freed.
            system = QByteArray(reinterpret_cast<const char*>(info->system_id), int(info->system_id_size)).toHex();
            av_encryption_init_info_free(info);
        }
        KLOG(Error, Ffmpeg) << "stream" << stream->index << "is protected with common encryption (system id" << system
                            << ") and no key is available: the media cannot be played";
        return true;
    }
    return false;
}

// Compares the considered streams with m_mediaStreams position by position: index, id (the PID in
// MPEG-TS) and codec. It runs for each packet that reaches that step of demuxStreamToPESPacket(),
// because reading on may bring a new program layout, such as sound that moves from PID 256 to 257.
bool FFMPEGContext::streamsMapChanged() const {
    bool all = true;
    const int count = ffmpegStreamsCount(&all);
    // Equal sizes are also what makes at(i) valid in the loop below.
    if (count != m_mediaStreams.size())
        return true;
    for (int i = 0; i < count; ++i) {
        const AVStream* stream = consideredStream(i);
        const MediaStream& media = *m_mediaStreams.at(i);
        if (!stream || media.index() != stream->index || media.pid() != stream->id ||
            int(media.codecName()) != int(stream->codecpar->codec_id)) {
            KLOG(Info, Ffmpeg) << "Current program has different tracks:" << media.index() << media.pid()
                               << int(media.codecName()) << "vs" << (stream ? stream->index : -1)
                               << (stream ? stream->id : -1) << (stream ? int(stream->codecpar->codec_id) : -1);
            return true;
        }
    }
    return false;
}

// Rebuilds everything derived from the stream list: MediaStreams, tracks, the best streams and the
// main one. The old pointers and indexes are cleared first, so a failure on the way leaves no
// index of the former layout behind. Returns -1 if no stream can be the main one.
int FFMPEGContext::updateMediaStreams() {
    bool all = true;
    const int count = ffmpegStreamsCount(&all);
    QList<TrackInfo> tracks;
    m_mediaStreams.clear();
    m_bestVideo.reset();
    m_bestAudio.reset();
    m_bestSubtitles.reset();
    m_mainStream.reset();
    m_videoStreamIndex = m_audioStreamIndex = m_subtitleStreamIndex = m_mainStreamIndex = -1;
    for (int i = 0; i < count; ++i) {
        AVStream* stream = consideredStream(i);
        if (!stream)
            continue;
        tracks.append(trackInfoFromAVStream(stream));
        m_mediaStreams.append(QSharedPointer<MediaStream>::create(m_formatContext, stream));
    }
    {
        // The list was filled in a local variable and is swapped in whole, so other threads do not
        // see it half built and the lock is held briefly.
        std::lock_guard<std::mutex> lock(m_tracksMutex);
        m_tracks = tracks;
    }
    ++m_tracksVersion;
    // Has to come before chooseMainStream(), which picks among the best streams found here, and
    // after m_tracks is set, since it marks the chosen tracks there.
    if (chooseBestStreams() < 0) {
        KLOG(Warning, Ffmpeg) << "Failed to choose best streams";
        return -1;
    }
    if (chooseMainStream() < 0) {
        // The reason the media cannot be played: the codecs it has, none of which a decoder takes.
        QStringList found;
        for (int i = 0; i < count; ++i) {
            if (const AVStream* stream = consideredStream(i)) {
                const char* type = av_get_media_type_string(stream->codecpar->codec_type);
                // An entry reads like "wmav2 (audio)". The type string is null for a type FFmpeg
                // cannot name.
                found << QStringLiteral("%1 (%2)").arg(QLatin1String(avcodec_get_name(stream->codecpar->codec_id)),
                                                       QLatin1String(type ? type : "unknown"));
            }
        }
        KLOG(Error, Ffmpeg) << "no stream of the media is one the decoders take:"
                            << (found.isEmpty() ? QStringLiteral("no streams") : found.join(QStringLiteral(", ")));
        return -1;
    }
    const AVMediaType mainType =
        m_mainStream ? m_formatContext->streams[m_mainStreamIndex]->codecpar->codec_type : AVMEDIA_TYPE_UNKNOWN;
    auto mark = [mainType](AVMediaType type) { return type == mainType ? "[main]" : ""; };
    if (m_bestVideo)
        KLOG(Info, Ffmpeg) << "best video stream index     :" << m_videoStreamIndex << mark(AVMEDIA_TYPE_VIDEO);
    if (m_bestAudio)
        KLOG(Info, Ffmpeg) << "best audio stream index     :" << m_audioStreamIndex << mark(AVMEDIA_TYPE_AUDIO);
    if (m_bestSubtitles)
        KLOG(Info, Ffmpeg) << "best subtitles stream index :" << m_subtitleStreamIndex << mark(AVMEDIA_TYPE_SUBTITLE);
    m_artwork->setFormatContext(m_formatContext, count, all);
    return 0;
}

// Picks one stream of each type: an analysed stream beats one that is not, then the higher bit
// rate wins, and a tie keeps the earlier stream. Take stream 0, not analysed, at 8 Mbit/s and the
// analysed streams 1 and 2 at 2 Mbit/s each: 0 is taken, 1 replaces it by rank, and 2 does not
// replace 1.
int FFMPEGContext::chooseBestStreams() {
    bool all = true;
    const int count = ffmpegStreamsCount(&all);
    auto bestOf = [&](AVMediaType type) {
        int best = -1;
        // Starts below the lowest real rank, 0, so the first candidate is taken even if it was not
        // analysed and its bit rate is 0.
        int bestRank = -1;
        int64_t bestRate = -1;
        for (int i = 0; i < count; ++i) {
            const AVStream* stream = consideredStream(i);
            if (!isSupported(stream) || stream->codecpar->codec_type != type)
                continue;
            if (type == AVMEDIA_TYPE_VIDEO && isAttachedPicture(stream))
                continue; // cover art is a picture, not the film
            const int rank = analysed(stream) ? 1 : 0;
            const int64_t rate = stream->codecpar->bit_rate;
            if (rank < bestRank || (rank == bestRank && rate <= bestRate))
                continue;
            // What is kept is the stream's index in the context, not the position i; the two
            // differ once a program selects the streams.
            best = stream->index;
            bestRank = rank;
            bestRate = rate;
        }
        return best;
    };
    m_videoStreamIndex = bestOf(AVMEDIA_TYPE_VIDEO);
    m_audioStreamIndex = bestOf(AVMEDIA_TYPE_AUDIO);
    m_subtitleStreamIndex = bestOf(AVMEDIA_TYPE_SUBTITLE);
    // An index of -1 matches no MediaStream, so a type without a candidate ends with a null
    // pointer.
    m_bestVideo = mediaStreamFromIndex(m_videoStreamIndex);
    m_bestAudio = mediaStreamFromIndex(m_audioStreamIndex);
    m_bestSubtitles = mediaStreamFromIndex(m_subtitleStreamIndex);
    std::lock_guard<std::mutex> lock(m_tracksMutex);
    for (TrackInfo& track : m_tracks) {
        const int index = track.streamIndex;
        track.chosen = index >= 0 &&
                       (index == m_videoStreamIndex || index == m_audioStreamIndex || index == m_subtitleStreamIndex);
        // Cover art is listed as a track but marked to be skipped, in line with the selection
        // above, which passes it over.
        if (index >= 0 && unsigned(index) < m_formatContext->nb_streams &&
            isAttachedPicture(m_formatContext->streams[index]))
            track.skip = true;
    }
    return 0;
}

// Video leads, then audio, then subtitles. The main stream is the one that position, duration and
// seeking are measured on, so its time base is the unit of m_currentDts and m_duration.
int FFMPEGContext::chooseMainStream() {
    if (m_bestVideo) {
        m_mainStream = m_bestVideo;
        m_mainStreamIndex = m_videoStreamIndex;
    } else if (m_bestAudio) {
        m_mainStream = m_bestAudio;
        m_mainStreamIndex = m_audioStreamIndex;
    } else if (m_bestSubtitles) {
        m_mainStream = m_bestSubtitles;
        m_mainStreamIndex = m_subtitleStreamIndex;
    } else {
        m_mainStream.reset();
        m_mainStreamIndex = -1;
        return -1;
    }
    const QString format = m_mediaFormat ? m_mediaFormat->name() : QString();
    // In an MP3 or FLAC file the sound is the media, so it takes over as main stream even if a
    // video stream was found beside it.
    if ((format == QLatin1String("mp3") || format == QLatin1String("flac")) && m_mainStream == m_bestVideo &&
        m_bestAudio) {
        m_mainStream = m_bestAudio;
        m_mainStreamIndex = m_audioStreamIndex;
    }
    // With sound as the main stream no video is played: the best video is dropped and the video
    // tracks are marked. Subtitles as main stream do not get here, because m_bestAudio is then
    // null and m_mainStream is not.
    if (m_mainStream == m_bestAudio) {
        m_bestVideo.reset();
        m_videoStreamIndex = -1;
        std::lock_guard<std::mutex> lock(m_tracksMutex);
        for (TrackInfo& track : m_tracks) {
            if (track.isVideo())
                track.skip = true;
        }
    }
    return 0;
}

// Searches by FFmpeg's stream index and returns null if there is none. The shared pointer keeps
// the stream alive for the caller even if updateMediaStreams() clears the list meanwhile.
QSharedPointer<MediaStream> FFMPEGContext::mediaStreamFromIndex(int index) const {
    for (const QSharedPointer<MediaStream>& stream : m_mediaStreams) {
        if (stream->index() == index)
            return stream;
    }
    return {};
}

void FFMPEGContext::setPlayingPids(int, int, int) {
    prepareCriticalSections();
}

void FFMPEGContext::prepareCriticalSections() {
    for (const QSharedPointer<MediaStream>& stream : m_mediaStreams)
        stream->prepareCriticalSections(true);
}

bool FFMPEGContext::headerInfoCritical() const {
    return m_bestVideo && m_source && !m_source->isSequential();
}

// Without an audio stream nothing speaks against bypassing. The codec is tested along with the
// profile because profile numbers have a meaning only within their codec; DTS with another profile
// still gives true.
bool FFMPEGContext::supportBypassingAudio() const {
    if (!m_formatContext || m_audioStreamIndex < 0)
        return true;
    const AVCodecParameters* audio = m_formatContext->streams[m_audioStreamIndex]->codecpar;
    return !(audio->codec_id == AV_CODEC_ID_DTS &&
             (audio->profile == FF_PROFILE_DTS_HD_HRA || audio->profile == FF_PROFILE_DTS_HD_MA));
}

// Returns the bytes written to the buffer, 0 when this call yields no packet, or a negative value
// on failure. A 0 is no end of the media: dropped packets give it too.
int FFMPEGContext::readPESPacket(std::vector<uint8_t>& buffer, int* pid, int* durationMs, int64_t* pts) {
    // A closed source is no obstacle while m_unread still holds bytes.
    if (m_source && !m_source->isOpen() && m_unread.isEmpty()) {
        KLOG(Error, Ffmpeg) << "source device is not opened!";
        return 0;
    }
    if (!initDone()) {
        KLOG(Info, Ffmpeg) << "ffmpeg is not initialized yet Fixing that";
        // A context that is not set up is rebuilt on the spot. If that fails it is torn down
        // again, so the next call starts from the same state.
        if (reinitialize() < 0) {
            KLOG(Error, Ffmpeg) << "ffmpeg reinitialization failed";
            deinitialize();
            return -1;
        }
    }
    return demuxStreamToPESPacket(buffer, pid, durationMs, pts);
}

// Tells whether a sound packet lies wholly within the samples the container wants skipped, such as
// encoder delay. It counts down m_samplesToSkip per stream, so a packet must be passed in just
// once.
bool FFMPEGContext::soundLeftOut(const AVPacket* packet) {
    const AVStream* stream = m_formatContext->streams[packet->stream_index];
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
        return false; // a picture marked to discard is still a reference of those that follow
    if (packet->flags & AV_PKT_FLAG_DISCARD)
        return true;
    size_t size = 0;
    // The first four bytes of this side data are a little-endian count of samples to skip from the
    // start. It replaces what was still pending for the stream.
    if (const uint8_t* skip = av_packet_get_side_data(packet, AV_PKT_DATA_SKIP_SAMPLES, &size); skip && size >= 4)
        m_samplesToSkip[packet->stream_index] = AV_RL32(skip);
    const int64_t pending = m_samplesToSkip.value(packet->stream_index);
    const int rate = stream->codecpar->sample_rate;
    // Without a rate or a duration the packet's length in samples is unknown, so it is played.
    if (pending <= 0 || rate <= 0 || packet->duration <= 0)
        return false;
    // With 1500 samples pending and packets of 1024, the first is dropped and leaves 476; the
    // second is longer than that, so the entry is removed and the packet is heard whole.
    const int64_t samples = av_rescale_q(packet->duration, stream->time_base, AVRational{1, rate});
    if (samples <= 0 || samples > pending) {
        m_samplesToSkip.remove(packet->stream_index); // heard in part: a compressed frame is not cut
        return false;
    }
    m_samplesToSkip[packet->stream_index] = pending - samples;
    return true;
}

// Reads one packet and takes it through the steps in this order: protection, position, stream
// layout, skipped sound, filter, packetizer. pid must not be null; durationMs and pts may be.
int FFMPEGContext::demuxStreamToPESPacket(std::vector<uint8_t>& buffer, int* pid, int* durationMs, int64_t* pts) {
    const int read = readFrame();
    if (read < 1)
        return read;
    AVPacket* packet = m_packet;
    *pid = packet->stream_index;
    // Comes before the position is updated, so a packet that cannot be played does not move it.
    const QString scheme = protectionScheme(packet);
    if (!scheme.isEmpty()) {
        // No key comes to a file played as it is: its pictures and sound would be shown encrypted.
        KLOG(Error, Ffmpeg) << "stream" << packet->stream_index << "is encrypted with the protection scheme" << scheme
                            << "and no key is available: the media cannot be played";
        m_sourceFailed = true;
        m_eof = true;
        return -1;
    }
    if (packet->stream_index == m_mainStreamIndex) {
        // The decoding time is preferred because it grows from packet to packet, while
        // presentation times jump back and forth where pictures are reordered.
        const int64_t time = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
        if (time != AV_NOPTS_VALUE) {
            m_currentDts = time;
            // A real time from the media is known now, so positionInSeconds() stops reporting the
            // second that was asked for.
            m_positionIsSeekTarget = false;
            // Time is counted from the start of the stream: a packet at 990000 in media that
            // starts at 900000 is 90000 units in. If that lies beyond the known duration, the
            // duration grows with it.
            const int64_t relative = time - (m_startTimestamp == AV_NOPTS_VALUE ? 0 : m_startTimestamp);
            if (m_duration == AV_NOPTS_VALUE || relative > m_duration)
                updateDurationFromTimestamp(relative);
        }
    }
    // Must precede the lookup below: the read may have changed the program, and the packet's
    // stream would not be found in the old list.
    if (streamsMapChanged())
        updateMediaStreams();
    const QSharedPointer<MediaStream> stream = mediaStreamFromIndex(packet->stream_index);
    if (!stream) {
        KLOG(Warning, Ffmpeg) << "Unknown media stream";
        return 0;
    }
    if (soundLeftOut(packet))
        return 0;
    // The filter works on the packet itself, so it has to run before the packetizer copies the
    // payload and before the buffer is sized by packet->size.
    if (Filter* filter = stream->filter()) {
        if (filter->apply(packet) < 0)
            return 0; // logged by the filter; a packet it could not rewrite would not decode
    }
    int written = 0;
    if (Packetizer* packetizer = stream->packetizer()) {
        // A packet of 100000 bytes asks for 165536. The buffer is enlarged when it is too small
        // but not shrunk, so a caller that passes the same one again saves allocations.
        const std::size_t needed = std::size_t(packet->size) + kPesHeadroom;
        if (buffer.size() < needed) {
            if (needed > std::size_t(kMaxPesPacketSize)) {
                KLOG(Warning, Ffmpeg) << "dropping a packet of" << HumanReadableSize{qint64(packet->size)}
                                      << "on stream" << packet->stream_index;
                return 0;
            }
            buffer.resize(needed);
        }
        written = packetizer->pack(buffer.data(), int(buffer.size()), packet);
        if (written < 0)
            return 0;
        if (pts)
            *pts = packetizer->lastPTS();
    }
    if (durationMs) {
        const AVRational timeBase = m_formatContext->streams[packet->stream_index]->time_base;
        *durationMs = int(av_rescale_q(packet->duration, timeBase, AVRational{1, 1000}));
    }
    return written;
}

// Applies settings that depend on container and codec, so it needs the main stream chosen. The
// names compared are those of FFmpeg's demuxers, some of which are comma-separated lists; that is
// why the MP4 family is matched by its full list or by the "mov" in it.
int FFMPEGContext::mediaSpecificActions() {
    const QString format = m_mediaFormat ? m_mediaFormat->name() : QString();
    AVStream* main = mainAVStream();
    if (format == QLatin1String("ogg") && main && main->codecpar->codec_id == AV_CODEC_ID_FLAC)
        initOggFlacCtx();
    if (qobject_cast<HttpDevice*>(m_source) && format.contains(QLatin1String("mov")) && main) {
        const qint64 limit = Settings::instance()->value(QStringLiteral("player.ffmpeg.bitrate")).toLongLong();
        const qint64 mainRate = main->codecpar->bit_rate;
        const qint64 overall = m_formatContext->bit_rate;
        if (mainRate > limit || overall > limit) {
            KLOG(Info, Ffmpeg) << "Turning on specific seek for current media. Format bitrate:" << overall / 1024
                               << "kbit/s. Main stream bitrate:" << mainRate / 1024 << "kbit/s";
            // A quarter of a rate in bits per second is two seconds in bytes: 40000000 bit/s give
            // 10000000 bytes. Rates below about 4 Mbit/s get the minimum of 1 MiB, and the upper
            // limit keeps the value within an int.
            const qint64 window = qMax(qMax(mainRate / 4, overall / 4), qint64(kMinimumSpecificSeekBytes));
            static_cast<HttpDevice*>(m_source)->enableSpecificSeek(int(qMin<qint64>(window, INT32_MAX)));
        }
    }
    if ((format == QLatin1String("flv") || format == QLatin1String("matroska,webm") ||
         format == QLatin1String("mov,mp4,m4a,3gp,3g2,mj2")) &&
        main && main->codecpar->codec_id == AV_CODEC_ID_H264)
        h264FixedFrameRateFlagCheck(main);
    if (format == QLatin1String("mpegts")) {
        // The demuxer declares that its timestamps may jump. From then on seeks go by byte, since
        // a timestamp may not name a single place.
        m_timestampDiscontinuities = m_formatContext->iformat->flags & AVFMT_TS_DISCONT;
        if (m_videoStreamIndex >= 0 &&
            m_formatContext->streams[m_videoStreamIndex]->codecpar->codec_id == AV_CODEC_ID_H264)
            m_h264StartCorrectionPending = true;
    }
    return 0;
}

int FFMPEGContext::h264FixedFrameRateFlagCheck(AVStream* stream) {
    int result = 0;
    m_forcedFrameRate = h264ForcedFrameRate(stream->codecpar->extradata, stream->codecpar->extradata_size,
                                            stream->avg_frame_rate, stream->r_frame_rate, &result);
    return result;
}

int FFMPEGContext::h264TsCorrectStart() {
    int reads = 1;
    int result = 0;
    for (; reads <= kH264CorrectionReads; ++reads) {
        if (isAbortRequired()) {
            result = AVERROR_EXIT;
            break;
        }
        if (m_packet->stream_index == m_videoStreamIndex) {
            // All bits set, so that no match can arise before four real bytes have been shifted
            // in.
            uint32_t window = 0xFFFFFFFF;
            bool found = false;
            for (int i = 0; i < m_packet->size && !found; ++i) {
                window = window << 8 | m_packet->data[i];
                // Finds the start code 00 00 01 followed by a NAL unit of type 7. The mask drops
                // the upper three bits of the last byte, which are not part of the type: 00 00 01
                // 67 and 00 00 01 27 both give 0x00000107.
                found = (window & 0xFFFFFF1F) == 0x00000107;
            }
            if (found)
                break;
            av_packet_unref(m_packet); // a picture whose references came before the start
        } else if (AVPacket* kept = av_packet_alloc()) {
            // Sound and subtitles read on the way are not lost: they come before the picture, as they were read.
            av_packet_move_ref(kept, m_packet);
            m_keptPackets.push_back(kept);
        }
        av_packet_unref(m_packet);
        result = av_read_frame(m_formatContext, m_packet);
        if (result < 0)
            break;
    }
    if (reads > 1)
        KLOG(Info, Ffmpeg) << "Skipped av packets" << reads;
    // Puts the packets back in reading order. With A1 and A2 kept and V in m_packet, the queue
    // becomes A1, A2, V; then A1 moves to m_packet and A2, V stay queued. The queue owns its
    // packets, so the emptied shell of the first one is freed here.
    if (result >= 0 && !m_keptPackets.empty()) {
        if (AVPacket* last = av_packet_alloc()) {
            av_packet_move_ref(last, m_packet);
            m_keptPackets.push_back(last);
        }
        AVPacket* first = m_keptPackets.front();
        m_keptPackets.pop_front();
        av_packet_move_ref(m_packet, first);
        av_packet_free(&first);
    }
    return result;
}

// Strips the 03 bytes that H.264 inserts after two zeros, and returns the new length: 00 00 03 01
// becomes 00 00 01, length 3. It works in place, as the write position cannot overtake the read
// position. A null buffer gives -1.
int FFMPEGContext::h264EmulationPreventionThreeByteRemove(uint8_t* data, int size) {
    if (!data) {
        KLOG(Warning, Ffmpeg) << "Null buffer";
        return -1;
    }
    int out = 0;
    int zeros = 0;
    for (int in = 0; in < size; ++in) {
        if (zeros >= 2 && data[in] == 0x03) {
            // The count starts anew after a removed byte, so 00 00 03 00 00 03 loses both and
            // leaves four zeros.
            zeros = 0;
            continue;
        }
        zeros = data[in] == 0 ? zeros + 1 : 0;
        data[out++] = data[in];
    }
    return out;
}

int FFMPEGContext::initOggFlacCtx() {
    // FFmpeg hands over FLAC-in-Ogg with its STREAMINFO as extradata.
    AVStream* main = mainAVStream();
    if (main && main->codecpar->extradata_size > 0)
        return 1;
    KLOG(Warning, Ffmpeg) << "FLAC in Ogg without its stream information";
    return 0;
}

} // namespace Kestrel
