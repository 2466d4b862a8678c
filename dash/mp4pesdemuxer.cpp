// The demuxer's front: opening the tracks of two PIDs and reading them interleaved by decoding time.

#include "dash/mp4pesdemuxer.h"

#include "core/log.h"
#include "core/timestamp33.h"
#include "dash/dashparser.h"
#include "dash/dashreceiver.h"
#include "dash/mp4pesdemuxer_p.h"

#include <tuple>
#include <utility>

namespace Kestrel {

using libdash::framework::input::DASHReceiver;
using Priv = Mp4PESDemuxer::Mp4PESDemuxerPriv;

namespace {

// Decoding times of both tracks are converted to this rate before they are compared or handed out,
// since each track counts in a timescale of its own.
constexpr AP4_UI32 kPtsHz = 90000;

} // namespace

// The writer starts in PES mode, and setTSOutputFormat() can switch it later.
Priv::Mp4PESDemuxerPriv(DASHParser* p)
    : parser(p) {
    writer.SetMode(AP4_Mpeg2TsWriter::MODE_PES);
}

// openTrackOver() creates the streams with a bare new, so both tracks go through closeTrack() here
// just as they do on a reopen.
Priv::~Mp4PESDemuxerPriv() {
    closeTrack(&video);
    closeTrack(&audio);
}

Mp4PESDemuxer::Mp4PESDemuxer(DASHParser* parser)
    : d(std::make_unique<Mp4PESDemuxerPriv>(parser)) {}

// Defined here, where the private header has made Mp4PESDemuxerPriv a complete type, because
// destroying the owning pointer needs one.
Mp4PESDemuxer::~Mp4PESDemuxer() = default;

// openTrackOver() passes the descriptor to each stream it creates, so set it before opening. A
// later change reaches only streams created afterwards.
void Mp4PESDemuxer::setTermPipe(int fd) {
    d->termPipe = fd;
}

void Mp4PESDemuxer::setCredentialsHandler(std::function<void(CurlSource*)> handler) {
    d->credentialsHandler = std::move(handler);
}

// Only video streams are given this handler, and only at the moment openTrackOver() creates them.
void Mp4PESDemuxer::setVideoSegmentRateHandler(std::function<void(qint64)> handler) {
    d->videoSegmentRate = std::move(handler);
}

void Mp4PESDemuxer::noteHeldBack(qint64 ns) {
    for (Priv::Track* t : {&d->video, &d->audio}) {
        if (t->stream)
            t->stream->noteHeldBack(ns);
    }
}

// Reopens only the tracks whose PID changes: going from 1/2 to 1/3 leaves video as it is and
// replaces audio. The result is true only if at least one track had to be opened and every attempt
// succeeded, so a call that changes nothing or only closes tracks returns false.
bool Mp4PESDemuxer::open(int video, int audio, double positionMs) {
    if (!d->parser) {
        return false;
    }
    KLOG(Info, Dash) << "Mp4PESDemuxer::open() PID's"
                     << "(Video/Audio) from" << videoPid << "/" << audioPid << "to" << video << "/" << audio;
    bool tried = false;
    bool allOpened = true;
    d->refusedAtOpen = NoPid;
    d->damagedAtOpen = NoPid;
    d->damage.clear();
    // The first two members are references, so assigning kind.pid in the loop changes videoPid or
    // audioPid itself.
    struct Kind {
        Priv::Track& track;
        int& pid;
        int requested;
        AP4_Track::Type type;
        const char* name;
    };
    for (Kind kind : {Kind{d->video, videoPid, video, AP4_Track::TYPE_VIDEO, "video"},
                      Kind{d->audio, audioPid, audio, AP4_Track::TYPE_AUDIO, "audio"}}) {
        if (kind.requested == kind.pid) {
            continue;
        }
        if (kind.pid != NoPid) {
            KLOG(Info, Dash) << "closing old" << kind.name << "pid" << kind.pid;
            d->closeTrack(&kind.track);
        }
        // Cleared before the attempt, so a track that fails to open ends up with NoPid.
        // openPeriod() differs here: it keeps the requested PID and marks the track as failed.
        kind.pid = NoPid;
        if (kind.requested == NoPid) {
            continue;
        }
        tried = true;
        DASHReceiver* receiver = d->parser->getReceiver(kind.requested);
        bool ok = false;
        if (!receiver) {
            KLOG(Error, Dash) << "failed to get receiver for" << kind.name << "pid" << kind.requested;
        } else {
            ok = d->openTrackAt(&kind.track, kind.type, receiver, positionMs);
        }
        if (ok) {
            kind.pid = kind.requested;
        } else {
            KLOG(Error, Dash) << "failed to open track for" << kind.name << "pid" << kind.requested;
            // The refusal is read from the stream, so this has to come before closeTrack(). With
            // two refused tracks the later one, audio, is reported. For damage the first PID is
            // kept, because the text may still be that of the video track when audio fails.
            if (d->noteRefusal(&kind.track))
                d->refusedAtOpen = kind.requested;
            else if (!d->damage.isEmpty() && d->damagedAtOpen == NoPid)
                d->damagedAtOpen = kind.requested;
            d->closeTrack(&kind.track);
            allOpened = false;
        }
    }
    // Both tracks are read again, including one that was not reopened. A track without a receiver
    // starts at 0.
    for (Priv::Track* track : {&d->audio, &d->video}) {
        track->segmentStartMs = track->receiver ? track->receiver->GetPositionInMsecs() : 0;
    }
    return tried && allOpened;
}

// Closes and reopens both tracks even when the PIDs stay the same, because the receivers now stand
// for another period. Returns false if a requested track could not be opened; the other one is
// still tried.
bool Mp4PESDemuxer::openPeriod(int video, int audio) {
    KLOG(Info, Dash) << "Mp4PESDemuxer::openPeriod() PID's"
                     << "(Video/Audio) from" << videoPid << "/" << audioPid << "to" << video << "/" << audio;
    bool allOpened = true;
    d->refusedAtOpen = NoPid;
    d->damage.clear();
    // A video switch still pending belongs to the old period and is dropped.
    d->nextVideoPid = NoPid;
    d->videoPidChanged = false;
    for (auto [track, pid, requested, type] : {std::tuple{&d->video, &videoPid, video, AP4_Track::TYPE_VIDEO},
                                               std::tuple{&d->audio, &audioPid, audio, AP4_Track::TYPE_AUDIO}}) {
        d->closeTrack(track);
        *pid = requested;
        if (requested == NoPid)
            continue;
        // The receiver was bound to the new period's representation of that PID, at its first segment.
        DASHReceiver* receiver = d->parser->getReceiver(requested);
        // No seek is made here, unlike in openTrackAt(): reading begins wherever the receiver
        // already stands.
        if (receiver && d->openTrackOver(track, type, receiver))
            continue;
        KLOG(Error, Dash) << "failed to open the" << trackTypeName(type) << "track of pid" << requested
                          << "in the new period";
        const bool refused = d->noteRefusal(track);
        d->closeTrack(track);
        // Put back after closeTrack(), because replaceRefused() takes the type and the position to
        // resume at from the failed track.
        track->type = type;
        track->receiver = receiver;
        // The PID stays, as a track that failed: the owner says why the presentation cannot go on.
        Priv::failTrack(track, refused ? Failure::Refused : Failure::Unreadable);
        allOpened = false;
    }
    for (Priv::Track* track : {&d->audio, &d->video})
        track->segmentStartMs = track->receiver ? track->receiver->GetPositionInMsecs() : 0;
    // Makes the next successful read() take a new start PTS from the new period.
    d->hasFirstPts = false;
    return allOpened;
}

// Reads from the track whose last decoding time is the earlier one and reports its PID through
// pid, if given. Returns the number of bytes, or -1 when both tracks have ended or the chosen one
// is not open; other results of zero or below are passed on from the track read.
int Mp4PESDemuxer::read(char* buffer, int capacity, int* pid) {
    // A track without a PID counts as ended, so the other one alone decides when reading stops.
    if (audioPid == NoPid) {
        d->audio.eof = true;
    }
    if (videoPid == NoPid) {
        d->video.eof = true;
    }
    for (auto [track, trackPid] : {std::pair{&d->audio, audioPid}, std::pair{&d->video, videoPid}}) {
        // A live presentation grows: a track at the end of its segments reads again once more are listed. One that
        // failed stays ended.
        if (trackPid != NoPid && track->receiver && track->eof && !track->failed && !track->receiver->AtEnd()) {
            track->eof = false;
        }
    }
    if (d->audio.eof && d->video.eof) {
        return -1;
    }
    // For example, audio at 95000 in timescale 48000 gives 178125, and video at 50000 in timescale
    // 25000 gives 180000, so audio is read next. On equal times video goes first, because the
    // comparison below is strict.
    const AP4_UI64 audioTime = AP4_ConvertTime(d->audio.lastDts, Priv::timescaleOf(d->audio), kPtsHz);
    const AP4_UI64 videoTime = AP4_ConvertTime(d->video.lastDts, Priv::timescaleOf(d->video), kPtsHz);
    // Trick play reads the pictures alone; without pictures (a period of sound alone) the sound is read through.
    bool chooseAudio = videoPid == NoPid ||
                       (d->trickMode == Priv::Normal && (d->video.eof || (!d->audio.eof && audioTime < videoTime)));
    // A track whose segment failed and waits to be tried again does not hold the other back: that one is read
    // meanwhile, so that a track that loses segments for a while leaves the other playing.
    if (d->trickMode == Priv::Normal && videoPid != NoPid && !d->audio.eof && !d->video.eof) {
        // The choice is swapped only if the preferred track waits and the other does not. When
        // both wait, the order by decoding time stands.
        const Priv::Track& first = chooseAudio ? d->audio : d->video;
        const Priv::Track& second = chooseAudio ? d->video : d->audio;
        if (first.stream && first.stream->waitsToRetry() && second.stream && !second.stream->waitsToRetry())
            chooseAudio = !chooseAudio;
    }
    Priv::Track& chosen = chooseAudio ? d->audio : d->video;
    if (!chosen.track) {
        KLOG(Error, Dash) << "No tracks to read!";
        return -1;
    }
    int n = d->readTrack(&chosen, buffer, capacity);
    // The result replaces n, so the checks below judge what is finally returned and not the first
    // read.
    if (d->soundWaitsForPicture && n > 0) {
        n = d->startSoundWithPicture(&chosen, n, buffer, capacity);
    }
    // Both values hold decoding times in 90 kHz units, taken from lastDts. They move on even when
    // the read gave no data.
    d->previousPts = d->lastPts;
    d->lastPts = AP4_ConvertTime(chosen.lastDts, Priv::timescaleOf(chosen), kPtsHz);
    if (pid) {
        *pid = chosen.type == AP4_Track::TYPE_AUDIO ? audioPid : videoPid;
    }
    if (n < 0 && !d->hasFirstPts) {
        KLOG(Error, Dash) << "cannot set start PTS because read failed" << n;
    }
    // Leaves hasFirstPts unset, so the first read that does give data still sets the start PTS.
    if (n <= 0) {
        return n;
    }
    // The start comes from whichever track delivers first. previousPts is set level with lastPts,
    // so the first read shows no jump from an older position.
    if (!d->hasFirstPts) {
        d->previousPts = d->lastPts;
        d->hasFirstPts = true;
        d->startPts = AP4_ConvertTime(chosen.reader->GetFirstSamplePTS(), Priv::timescaleOf(chosen), kPtsHz);
        KLOG(Info, Dash) << trackTypeName(chosen.type) << "start PTS(90kHz) is set to:" << d->startPts
                         << "track timescale" << Priv::timescaleOf(chosen);
    }
    return n;
}

// In trick play with a video PID the pictures alone decide, as sound is not read then. If video
// has ended and audio has not, the answer is true in trick play and false in normal play. A live
// track can leave this state, since read() clears eof once its receiver has more.
bool Mp4PESDemuxer::atEnd() const {
    if (lostForGood()) {
        return true; // what the other track still has would play on with nothing of the lost one
    }
    const bool videoEnded = videoPid == NoPid || d->video.eof;
    if (d->trickMode != Priv::Normal && videoPid != NoPid) {
        return videoEnded;
    }
    if (audioPid != NoPid && !d->audio.eof) {
        return false;
    }
    return videoEnded;
}

// The handlers and the rendition flag are set before openTrack(), so they are already in place for
// whatever is read while opening.
bool Priv::openTrackOver(Track* t, AP4_Track::Type type, DASHReceiver* receiver) {
    t->receiver = receiver;
    t->stream = new AP4_DashByteStream(receiver, termPipe);
    t->stream->setCredentialsHandler(credentialsHandler);
    if (type == AP4_Track::TYPE_VIDEO)
        t->stream->setSegmentRateHandler(videoSegmentRate);
    t->stream->setOtherRendition(t->hasAlternative);
    t->type = type;
    return openTrack(t);
}

// Moves the receiver first, so the stream is created over the right segment. A negative position
// counts as 0.
bool Priv::openTrackAt(Track* t, AP4_Track::Type type, DASHReceiver* receiver, double positionMs) {
    const AP4_UI64 ms = AP4_UI64(positionMs < 0 ? 0 : positionMs);
    receiver->SetPositionInMsecs(ms, true);
    bool ok = openTrackOver(t, type, receiver);
    if (ok && !receiver->HasSegments()) {
        // One file: position inside it. A seek that waits for the file's index is no failure.
        ok = seekTrack(t, ms, 1000) >= 0 || lastSeekResult == AP4_ERROR_NOT_SUPPORTED;
    }
    return ok;
}

// Copies the stream's refusal text to where it outlasts the stream, so call it before
// closeTrack(). Without a refusal the earlier text is left unchanged.
bool Priv::noteRefusal(Track* t) {
    const QString refusal = t->stream ? t->stream->lastRefusal() : QString();
    if (refusal.isEmpty())
        return false;
    lastRefusal = refusal;
    return true;
}

// A refusal during open() is checked first, because open() has set that track's PID to NoPid and
// the loop below would pass it over. Among failed tracks video comes before audio.
int Mp4PESDemuxer::refusedPid() const {
    if (d->refusedAtOpen != NoPid)
        return d->refusedAtOpen;
    for (auto [track, pid] : {std::pair{&d->video, videoPid}, std::pair{&d->audio, audioPid}}) {
        if (pid != NoPid && track->failed && track->failure == Failure::Refused)
            return pid;
    }
    return NoPid;
}

int Mp4PESDemuxer::damagedPid() const {
    return d->damagedAtOpen;
}

QString Mp4PESDemuxer::damage() const {
    return d->damage;
}

// Hands the PID out once; a second call returns NoPid until another refused switch is recorded.
int Mp4PESDemuxer::takeRefusedSwitch() {
    return std::exchange(d->refusedSwitch, NoPid);
}

// The text saved by noteRefusal() wins over what the open streams report, and video is asked
// before audio.
QString Mp4PESDemuxer::lastRefusal() const {
    if (!d->lastRefusal.isEmpty())
        return d->lastRefusal;
    // A live segment given up, which ended no track.
    for (const Priv::Track* track : {&d->video, &d->audio}) {
        if (track->stream && !track->stream->lastRefusal().isEmpty())
            return track->stream->lastRefusal();
    }
    return QString();
}

// Replaces the first track marked as failed by a refusal, video before audio, with another PID at
// the same place. It returns false if there is no such track, no receiver for the new PID, or the
// new one fails to open. A refusal in open() is not handled here, since no PID is left on that
// track.
bool Mp4PESDemuxer::replaceRefused(int pid) {
    Priv::Track* t = nullptr;
    int* trackPid = nullptr;
    for (auto [track, current] : {std::pair{&d->video, &videoPid}, std::pair{&d->audio, &audioPid}}) {
        if (*current != NoPid && track->failed && track->failure == Failure::Refused) {
            t = track;
            trackPid = current;
            break;
        }
    }
    if (!t)
        return false;
    // Checked before anything is closed, so without a receiver the refused track stays exactly as
    // it was.
    DASHReceiver* receiver = d->parser->getReceiver(pid);
    if (!receiver)
        return false;
    // The refused segment is the one the old receiver stands at; one file is left at the last sample read.
    const AP4_Track::Type type = t->type;
    // This and the position below must be taken before closeTrack(). For one file, a last decoding
    // time of 450000 in timescale 90000 gives 5000 ms.
    const AP4_UI64 segmentStart = t->segmentStartMs;
    const AP4_UI64 ms = t->receiver && t->receiver->HasSegments()
                            ? t->receiver->GetPositionInMsecs()
                            : AP4_ConvertTime(t->lastDts, Priv::timescaleOf(*t), 1000);
    KLOG(Warning, Dash) << trackTypeName(type) << "representation" << *trackPid << "was refused; going on with" << pid
                        << "at" << ms << "ms";
    d->closeTrack(t);
    const bool ok = d->openTrackAt(t, type, receiver, double(ms));
    *trackPid = pid;
    // Restored so that startTimeSegment() reports the same start as before the replacement.
    t->segmentStartMs = segmentStart;
    if (!ok) {
        // Whatever the cause, the track is marked as refused under the new PID, with its type and
        // receiver restored. The caller can therefore try this method again with yet another PID.
        d->noteRefusal(t);
        d->closeTrack(t);
        t->type = type;
        t->receiver = receiver;
        Priv::failTrack(t, Failure::Refused);
        return false;
    }
    // Expressed in the new track's timescale, so read() interleaves it correctly from the first
    // sample: 5000 ms in timescale 48000 becomes 240000.
    t->lastDts = AP4_ConvertTime(ms, 1000, Priv::timescaleOf(*t));
    return true;
}

// Kept on the track for streams opened later and also passed to a stream that is already open.
void Mp4PESDemuxer::setAlternatives(bool video, bool audio) {
    for (auto [track, alternative] : {std::pair{&d->video, video}, std::pair{&d->audio, audio}}) {
        track->hasAlternative = alternative;
        if (track->stream)
            track->stream->setOtherRendition(alternative);
    }
}

// Runs the given stream test on the tracks that have both a PID and a stream; one positive answer
// is enough.
bool Mp4PESDemuxer::anyOpenStream(bool (AP4_DashByteStream::*test)() const) const {
    for (auto [track, pid] : {std::pair{&d->video, videoPid}, std::pair{&d->audio, audioPid}}) {
        if (pid != NoPid && track->stream && (track->stream->*test)())
            return true;
    }
    return false;
}

bool Mp4PESDemuxer::endsPassedOver() const {
    return anyOpenStream(&AP4_DashByteStream::endsPassedOver);
}

bool Mp4PESDemuxer::lostForGood() const {
    return anyOpenStream(&AP4_DashByteStream::lostForGood);
}

bool Mp4PESDemuxer::hasFailed() const {
    return (videoPid != NoPid && d->video.failed) || (audioPid != NoPid && d->audio.failed);
}

// If both tracks have failed, the video track's reason is returned.
Mp4PESDemuxer::Failure Mp4PESDemuxer::failure() const {
    for (auto [track, pid] : {std::pair{&d->video, videoPid}, std::pair{&d->audio, audioPid}}) {
        if (pid != NoPid && track->failed) {
            return track->failure;
        }
    }
    return Failure::None;
}

int Mp4PESDemuxer::requiredBufferSize() const {
    return d->requiredBufferSize;
}

bool Mp4PESDemuxer::hasFirstPts() const {
    return d->hasFirstPts;
}

// The top bit is cleared before the value becomes signed, so mask() is not given a negative
// number. Before the first successful read the result is 0, which can also be a real start.
qint64 Mp4PESDemuxer::startPosition() const {
    return d->hasFirstPts ? Timestamp33::mask(qint64(d->startPts & ~(AP4_UI64(1) << 63))) : 0;
}

void Mp4PESDemuxer::resetStartPosition() {
    d->hasFirstPts = false;
}

qint64 Mp4PESDemuxer::lastPTS() const {
    return qint64(d->lastPts);
}

// Seconds between pts and the last decoding time read: 270000 against 90000 gives 2.0. A pts with
// all bits set stands for no position and gives 0, as does one at or past the last time read.
double Mp4PESDemuxer::bufferDuration(quint64 pts) const {
    if (pts == ~quint64(0)) {
        return 0.0;
    }
    const qint64 ahead = Timestamp33::difference(Timestamp33::mask(qint64(d->lastPts)), Timestamp33::mask(qint64(pts)));
    return ahead > 0 ? double(ahead) / kPtsHz : 0.0;
}

// The audio start is used only when audio plays alone; with no PID at all the video value is
// returned.
qint64 Mp4PESDemuxer::startTimeSegment() const {
    return qint64(videoPid != NoPid || audioPid == NoPid ? d->video.segmentStartMs : d->audio.segmentStartMs);
}

// Shifts the segment starts by what the receivers report as moved. The sum is signed so that a
// shift backwards works: 12000 with -2000 gives 10000.
void Mp4PESDemuxer::followMovedReceivers() {
    for (Priv::Track* track : {&d->audio, &d->video}) {
        if (track->receiver)
            track->segmentStartMs = AP4_UI64(qint64(track->segmentStartMs) + track->receiver->TakeMovedMs());
    }
}

// Reading the flag clears it, so each change is reported to one caller only.
bool Mp4PESDemuxer::videoPidHasChangedTrigger() {
    const bool changed = d->videoPidChanged;
    d->videoPidChanged = false;
    return changed;
}

void Mp4PESDemuxer::setTSOutputFormat(bool ts) {
    d->writer.SetMode(ts ? AP4_Mpeg2TsWriter::MODE_TS : AP4_Mpeg2TsWriter::MODE_PES);
}

} // namespace Kestrel
