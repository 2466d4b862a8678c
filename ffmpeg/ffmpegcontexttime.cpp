// Duration, position and the seek index, all measured on the main stream.
#include "ffmpeg/ffmpegcontext.h"

#include "core/log.h"
#include "core/timestamp33.h"
#include "ffmpeg/ffmpegglue.h"

#include <QtEndian>

#include <cstring>

namespace Kestrel {

namespace {

// Shortest time between two durationUpdated signals, because the duration can grow with each
// packet read.
constexpr qint64 kDurationSignalIntervalMs = 1000;
// The 90 kHz clock of MPEG timestamps, and below it the microseconds in which libavformat gives a
// container's duration.
constexpr AVRational kPtsTimeBase{1, 90000};
constexpr AVRational kMicroseconds{1, AV_TIME_BASE};
/// A start found by bytes steps back from the mean bit rate's guess while the first key frame read there is later
/// than the start, by a step that starts small and doubles each time: the guess of an even rate lies near.
constexpr qint64 kKeyFrameSearchMinStepBytes = 64 * 1024;
// Sixteen attempts with fifteen doubled steps between them reach back 64 KiB times 32767, just
// under 2 GiB before the guess.
constexpr int kKeyFrameSearchSteps = 16;
/// How far past the byte it starts at one step reads for a key frame at all; once one at or before the start was
/// found it reads on to the key frame after the start, so that the one kept is the last before it.
constexpr qint64 kKeyFrameScanBytes = 32 * 1024 * 1024;

/// Samples per MPEG audio frame, by version (bits 4-3 of byte 1) and layer (bits 2-1).
int samplesPerFrame(uint8_t headerByte) {
    // The byte 0xFB gives version 3 and layer 1, MPEG-1 Layer III with 1152 samples; 0xF3 gives
    // version 2 and layer 1, with 576.
    const int version = (headerByte >> 3) & 3; // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    const int layer = (headerByte >> 1) & 3;   // 3 Layer I, 2 Layer II, 1 Layer III
    if (layer == 2)
        return 1152;
    if (layer == 1)
        return version == 3 ? 1152 : 576;
    return 384;
}

} // namespace

// The common guard of the functions below: null as long as there is no context, no main stream was
// chosen or its index is out of range.
AVStream* FFMPEGContext::mainAVStream() const {
    if (!m_formatContext || m_mainStreamIndex < 0 || unsigned(m_mainStreamIndex) >= m_formatContext->nb_streams)
        return nullptr;
    return m_formatContext->streams[m_mainStreamIndex];
}

// Gathers the duration in units of the main stream's time base: first the stream's own, else one
// from its index, then the container's if that is longer, and for an MP3 the count of its Xing
// frame over them all. Returns -1 only if there is no main stream.
int FFMPEGContext::detectDuration() {
    AVStream* main = mainAVStream();
    if (!main) {
        KLOG(Warning, Ffmpeg) << "Main stream was not found";
        return -1;
    }
    // WAV and raw AAC start at an unknown time: it counts as 0.
    m_startTimestamp = main->start_time == AV_NOPTS_VALUE ? 0 : main->start_time;
    // Unlike m_startTimestamp, this keeps an unknown start as unknown, so firstPts() can report -1
    // and not a false 0.
    m_firstPts = main->start_time == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                                                    : av_rescale_q(main->start_time, main->time_base, kPtsTimeBase);
    // An invalid clock lets the next duration be signalled without waiting for the interval to
    // pass.
    m_durationSignalClock.invalidate();
    const AVRational timeBase = main->time_base;
    int64_t duration = main->duration;
    const int entries = avformat_index_get_entries_count(main);
    // The last entry marks where a packet starts, so its distance from the start serves as the
    // length. A single entry would tell nothing about a span.
    if (duration == AV_NOPTS_VALUE && entries >= 2)
        duration = avformat_index_get_entry(main, entries - 1)->timestamp - m_startTimestamp;
    if (m_formatContext->duration != AV_NOPTS_VALUE && timeBase.num != 0) {
        // From microseconds to stream units: 60000000 at a time base of 1/90000 is 5400000.
        int64_t converted = av_rescale_q(m_formatContext->duration, kMicroseconds, timeBase);
        // Matroska tells where its media ends on the container's clock: what lies before the main stream's start
        // is no part of the time played.
        if (durationCountsFromContainerZero() && converted > m_startTimestamp)
            converted -= m_startTimestamp;
        if (duration == AV_NOPTS_VALUE || converted > duration)
            duration = converted;
    }
    // An MP3 without a length tag: the frame count of a Xing frame, where the demuxer hands one on.
    if (m_mediaFormat && m_mediaFormat->name() == QLatin1String("mp3") && m_audioStreamIndex >= 0 &&
        !av_dict_get(m_formatContext->metadata, "TLEN", nullptr, 0) && m_sourceSeekable) {
        int result = 0;
        // Goes on to the first sound packet, as packets of other streams may come before it.
        while ((result = av_read_frame(m_formatContext, m_packet)) >= 0 && m_packet->stream_index != m_audioStreamIndex)
            av_packet_unref(m_packet);
        if (result < 0)
            return 0;
        const int seconds = calculateVBRMp3Duration(main, m_packet);
        if (seconds > 0 && timeBase.num != 0) {
            KLOG(Info, Ffmpeg) << "mp3 duration was updated" << seconds << "secs";
            duration = av_rescale_q(seconds, AVRational{1, 1}, timeBase);
        }
        av_packet_unref(m_packet);
        // The packets read for the tag are gone from the demuxer, so it is sent back to the
        // beginning. This is no seek asked for from outside, hence the flag is cleared after it.
        setPositionInSeconds(0.0);
        m_positionIsSeekTarget = false;
    }
    // Set before the update below, which may emit the signal at once: getDurationInSec() reads
    // this flag to decide whether the hint still counts.
    m_durationFromContainer = duration != AV_NOPTS_VALUE;
    if (duration != AV_NOPTS_VALUE)
        updateDurationFromTimestamp(duration);
    KLOG(Info, Ffmpeg) << "main stream first time" << m_startTimestamp << "duration" << m_duration;
    return 0;
}

// The demuxer's name is a list, "matroska,webm", so it is split and not compared whole.
bool FFMPEGContext::durationCountsFromContainerZero() const {
    return m_formatContext && m_formatContext->iformat &&
           QByteArray(m_formatContext->iformat->name).split(',').contains("matroska");
}

// Returns the length in whole seconds from the frame count of a Xing tag, or -1 if the packet has
// none.
int FFMPEGContext::calculateVBRMp3Duration(const AVStream* stream, const AVPacket* packet) {
    if (!stream || !packet || stream->codecpar->codec_id != AV_CODEC_ID_MP3 || packet->size < 5 || !packet->data)
        return -1;
    const uint8_t* data = packet->data;
    const int size = packet->size;
    int sync = -1;
    for (int i = 0; i + 4 < size; ++i) {
        // A frame header begins with eleven set bits: 0xFF and the top three bits of the next
        // byte. That next byte also holds version and layer.
        if (data[i] == 0xFF && (data[i + 1] & 0xE0) == 0xE0) {
            sync = i;
            break;
        }
    }
    const int sampleRate = stream->codecpar->sample_rate;
    if (sync < 0 || sampleRate <= 0)
        return -1;
    const int samples = samplesPerFrame(data[sync + 1]);
    const uint8_t* end = data + size;
    static const char kXing[] = "Xing";
    const uint8_t* tag = std::search(data, end, kXing, kXing + 4);
    // After the four letters come four bytes of flags, whose lowest bit says that a frame count
    // follows at offset 8. Twelve bytes are needed to read it.
    if (tag == end || end - tag < 12 || !(tag[7] & 1))
        return -1;
    const quint64 frames = qFromBigEndian<quint32>(tag + 8);
    // 10000 frames of 1152 samples at 44100 Hz give 261 seconds, rounded down. The product is
    // formed in 64 bits because it can exceed 32.
    return int(qMin<quint64>(frames * quint64(samples) / quint64(sampleRate), INT32_MAX));
}

void FFMPEGContext::updateDurationFromTimestamp(qint64 duration) {
    m_duration = duration;
    m_durationPending = true;
    signalPendingDuration(false);
}

void FFMPEGContext::signalPendingDuration(bool now) {
    // No event loop runs on this thread: the signal is sent from the reads, at most once a second.
    if (!m_durationPending || !mainAVStream())
        return;
    // A duration held back here stays pending, so a later call still sends it; now skips the wait.
    if (!now && m_durationSignalClock.isValid() && m_durationSignalClock.elapsed() < kDurationSignalIntervalMs)
        return;
    // Cleared before the signal goes out: if a receiver changes the duration during it, that
    // change stays pending and is not wiped out.
    m_durationPending = false;
    m_durationSignalClock.start();
    emit durationUpdated(getDurationInSec());
}

void FFMPEGContext::setDurationHint(double seconds) {
    KLOG(Info, Ffmpeg) << "set duration hint to" << seconds << "seconds";
    m_durationHint = seconds;
}

// Returns 0 without a main stream and the hint while no duration is known. A duration that only
// grew with the packets read counts if it is longer than the hint.
double FFMPEGContext::getDurationInSec() const {
    const AVStream* main = mainAVStream();
    if (!main)
        return 0.0;
    if (m_duration == AV_NOPTS_VALUE || main->time_base.den == 0)
        return m_durationHint;
    const double read = double(m_duration) * main->time_base.num / main->time_base.den;
    // Until the container tells, what was read so far is only a lower bound.
    return m_durationFromContainer ? read : qMax(read, m_durationHint);
}

qint64 FFMPEGContext::positionInUnits() const {
    if (!mainAVStream())
        return AV_NOPTS_VALUE;
    return m_currentDts;
}

// After a successful setPositionInSeconds() the requested second is reported until a packet of the
// main stream brings a real time. A seek by byte needs this, as it leaves m_currentDts at its old
// value.
double FFMPEGContext::positionInSeconds() const {
    const AVStream* main = mainAVStream();
    if (!main)
        return 0.0;
    if (m_positionIsSeekTarget)
        return m_seekTargetSeconds;
    const qint64 position = positionInUnits();
    if (position == AV_NOPTS_VALUE || main->time_base.den == 0)
        return 0.0;
    return double(position - m_startTimestamp) * main->time_base.num / main->time_base.den;
}

qint64 FFMPEGContext::positionInPTS() const {
    const AVStream* main = mainAVStream();
    const qint64 position = positionInUnits();
    if (!main || main->time_base.den == 0 || position == AV_NOPTS_VALUE)
        return -1;
    const qint64 relative = position - m_startTimestamp;
    qint64 pts = av_rescale_q(relative, main->time_base, kPtsTimeBase);
    // The AAC format has a start time of its own outside the stream's timestamps; it is added here
    // and taken off again in setPositionInPTS().
    if (m_mediaFormat && m_mediaFormat->name() == QLatin1String("aac") && m_mediaFormat->startPts() > 0)
        pts += m_mediaFormat->startPts();
    KLOG(Info, Ffmpeg) << "current position in PTS" << pts << "<= stream time units" << relative;
    return pts;
}

qint64 FFMPEGContext::positionInBytes() const {
    if (!m_source)
        return -1;
    // The byte where the last seek began plus what was read since.
    return m_seekBase + m_bytesSinceSeek;
}

qint64 FFMPEGContext::size() const {
    return m_source ? m_source->size() : 0;
}

qint64 FFMPEGContext::firstPts() const {
    return m_firstPts == AV_NOPTS_VALUE ? -1 : m_firstPts;
}

// The start of the video on the 90 kHz clock, passed through Timestamp33 because MPEG timestamps
// have 33 bits; -1 if there is no video or its start is unknown.
qint64 FFMPEGContext::videoStartPts() const {
    if (!m_formatContext || m_videoStreamIndex < 0 || m_videoStreamIndex >= int(m_formatContext->nb_streams))
        return -1;
    const AVStream* video = m_formatContext->streams[m_videoStreamIndex];
    if (video->start_time == AV_NOPTS_VALUE)
        return -1;
    return Timestamp33::mask(av_rescale_q(video->start_time, video->time_base, kPtsTimeBase));
}

// Returns 1 on success and 0 on failure. The target is a byte offset if timestamps may jump, and
// otherwise a timestamp of the main stream; setPositionInUnits() tells the two apart by the same
// flag, m_timestampDiscontinuities.
int FFMPEGContext::setPositionInSeconds(double seconds) {
    AVStream* main = mainAVStream();
    if (!main)
        return 0;
    qint64 target = 0;
    if (m_timestampDiscontinuities) {
        const double duration = getDurationInSec();
        const int64_t bytes = m_formatContext->pb ? avio_size(m_formatContext->pb) : -1;
        // Assumes an even bit rate: second 30 of 120 in a file of 400000000 bytes is guessed at
        // byte 100000000.
        if (duration > 0.0 && bytes > 0)
            target = qint64(seconds / duration * double(bytes));
        if (main->time_base.num != 0) {
            // The guess is then moved to a key frame no later than the requested time, so that
            // decoding can start there. If none is found the guess stands.
            const qint64 keyFrame = keyFrameByteAtOrBefore(
                qint64(seconds * main->time_base.den / main->time_base.num) + m_startTimestamp, target);
            if (keyFrame >= 0)
                target = keyFrame;
        }
    } else if (main->time_base.num != 0) {
        // Ten seconds at a time base of 1/90000 in a stream that starts at 900000 give 1800000.
        target = qint64(seconds * main->time_base.den / main->time_base.num) + m_startTimestamp;
    }
    KLOG(Info, Ffmpeg) << "requested position in seconds" << seconds << "=> stream time units" << target;
    prepareCriticalSections();
    const int result = setPositionInUnits(target);
    if (result == 1) {
        m_positionIsSeekTarget = true;
        m_seekTargetSeconds = seconds;
    }
    return result;
}

// Returns the byte of the last key frame not later than the target time, or -1. Each attempt seeks
// to a byte and reads forward. The demuxer is left wherever the reading stopped, so the caller has
// to seek afterwards.
qint64 FFMPEGContext::keyFrameByteAtOrBefore(qint64 target, qint64 guess) {
    if (!mainAVStream() || guess < 0)
        return -1;
    // A packet of its own, so the search does not disturb what m_packet holds.
    AVPacket* packet = av_packet_alloc();
    if (!packet)
        return -1;
    qint64 from = guess;
    qint64 step = kKeyFrameSearchMinStepBytes;
    qint64 found = -1;
    for (int attempt = 0; attempt < kKeyFrameSearchSteps && found < 0 && !isAbortRequired(); ++attempt) {
        // Packets set aside earlier belong to the position that is being left.
        dropKeptPackets();
        if (avformat_seek_file(m_formatContext, m_mainStreamIndex, INT64_MIN, from, INT64_MAX, AVSEEK_FLAG_BYTE) < 0)
            break;
        bool keyFrameAfter = false;
        while (!keyFrameAfter && !isAbortRequired() && av_read_frame(m_formatContext, packet) >= 0) {
            const qint64 time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            const bool keyFrame = packet->stream_index == m_mainStreamIndex && (packet->flags & AV_PKT_FLAG_KEY) &&
                                  time != AV_NOPTS_VALUE && packet->pos >= 0;
            const bool beyondScan = found < 0 && packet->pos > from + kKeyFrameScanBytes;
            // Later matches overwrite earlier ones, so when a key frame after the target ends the
            // loop, the nearest one before it is what remains.
            if (keyFrame && time <= target)
                found = packet->pos;
            keyFrameAfter = (keyFrame && time > target) || beyondScan;
            av_packet_unref(packet);
        }
        if (found < 0 && from == 0)
            break; // the first key frame comes after the target: the media starts with it
        // From a guess of 1000000 the next attempts start at 934464 and 803392; the start of the
        // file is the limit.
        from = qMax<qint64>(0, from - step);
        step *= 2;
    }
    av_packet_free(&packet);
    KLOG(Info, Ffmpeg) << "key frame at or before" << target << "starts at byte" << found << "(guessed" << guess << ")";
    return found;
}

int FFMPEGContext::setPositionInPTS(qint64 pts) {
    AVStream* main = mainAVStream();
    if (pts == AV_NOPTS_VALUE || !main || main->time_base.num == 0)
        return 0;
    if (m_mediaFormat && m_mediaFormat->name() == QLatin1String("aac") && m_mediaFormat->startPts() > 0)
        pts -= m_mediaFormat->startPts();
    const qint64 target = av_rescale_q(pts, kPtsTimeBase, main->time_base);
    KLOG(Info, Ffmpeg) << "requested position in PTS" << pts << "=> stream time units" << target;
    return setPositionInUnits(target);
}

// The one place where playback seeks. Packets held back are dropped first, since they come from
// the old position, and the end-of-file state is lifted only after the seek succeeded.
int FFMPEGContext::setPositionInUnits(qint64 target) {
    AVStream* main = mainAVStream();
    if (!main)
        return 0;
    dropKeptPackets();
    m_stalledAt = -1; // a new transfer from the position asked for may bring what the last one did not
    const int flags = m_timestampDiscontinuities ? AVSEEK_FLAG_BYTE : 0;
    const int result = avformat_seek_file(m_formatContext, m_mainStreamIndex, INT64_MIN, target, INT64_MAX, flags);
    if (result < 0) {
        KLOG(Warning, Ffmpeg) << "avformat_seek_file() failed:" << ffmpegErrorToString(result) << "Failed to set pos to"
                              << target;
        return 0;
    }
    resetEOF();
    // In a seek by byte the target is an offset, which must not be taken for a timestamp.
    if (!m_timestampDiscontinuities)
        m_currentDts = target;
    // The index may reach further than the duration known so far, in which case the duration is
    // raised to its last entry.
    const int entries = avformat_index_get_entries_count(main);
    if (entries > 0) {
        const qint64 relative = avformat_index_get_entry(main, entries - 1)->timestamp - m_startTimestamp;
        if (m_duration == AV_NOPTS_VALUE || relative > m_duration)
            updateDurationFromTimestamp(relative);
    }
    return 1;
}

// Reads to the end without delivering anything, for the index that a demuxer may fill as it reads.
// Playback needs a seek afterwards.
int FFMPEGContext::buildIndex() {
    while (!m_eof && !isAbortRequired()) {
        if (readFrame() < 0)
            break;
    }
    return 0;
}

// The array returned belongs to m_indexCopy and holds until the next call, which clears it. Its
// length is that of indexEntriesCount(), provided nothing was read in between.
const AVIndexEntry* FFMPEGContext::indexEntries() {
    AVStream* main = mainAVStream();
    m_indexCopy.clear();
    if (!main)
        return nullptr;
    const int count = avformat_index_get_entries_count(main);
    for (int i = 0; i < count; ++i)
        m_indexCopy.push_back(*avformat_index_get_entry(main, i));
    return m_indexCopy.empty() ? nullptr : m_indexCopy.data();
}

int FFMPEGContext::indexEntriesCount() const {
    const AVStream* main = mainAVStream();
    return main ? avformat_index_get_entries_count(main) : 0;
}

// The size in bytes of the array that indexEntries() returns, for a caller that stores it as a
// block.
int FFMPEGContext::indexEntriesSize() const {
    return indexEntriesCount() * int(sizeof(AVIndexEntry));
}

void FFMPEGContext::updateIndexEntries(const AVIndexEntry* entries, int count) {
    AVStream* main = mainAVStream();
    if (!main || !entries)
        return;
    for (int i = 0; i < count && !isAbortRequired(); ++i) {
        const AVIndexEntry& entry = entries[i];
        // libavformat keeps the index sorted by time and updates an entry whose timestamp it
        // already has, so handing in the same entries twice does not double them.
        av_add_index_entry(main, entry.pos, entry.timestamp, entry.size, entry.min_distance, entry.flags);
    }
}

} // namespace Kestrel
