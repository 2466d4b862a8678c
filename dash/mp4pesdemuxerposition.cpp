// The demuxer's positioning, trick play and video representation changes.

#include "core/log.h"
#include "dash/dashparser.h"
#include "dash/dashreceiver.h"
#include "dash/mp4pesdemuxer.h"
#include "dash/mp4pesdemuxer_p.h"

namespace Kestrel {

using libdash::framework::input::DASHReceiver;
using Priv = Mp4PESDemuxer::Mp4PESDemuxerPriv;

namespace {

// Audio resumes this much before the picture that trick play ended on.
constexpr double kAudioLeadMs = 300.0;

bool hasSegments(const DASHReceiver* receiver) {
    return receiver && receiver->HasSegments();
}

} // namespace

void Priv::restartFile(Track* t, DASHReceiver* receiver) {
    // A representation of one file is read from its start again, its index first, which the seek then follows:
    // the stream reaches only what its open transfer holds, and none is open once the file has been read.
    receiver->SetPosition(0);
    resetTrack(t, receiver);
}

double Mp4PESDemuxer::setPosition(double seconds, bool startFlag) {
    KLOG(Info, Dash) << "Mp4PESDemuxer::setPosition to" << QString::number(seconds, 'f', 2) << "seconds";
    if (seconds < 0) {
        KLOG(Warning, Dash) << "Negative position is not supported!";
        seconds = 0;
    }
    const AP4_UI64 targetMs = AP4_UI64(seconds * 1000.0);
    // A pending video switch is completed by the positioning: the new representation is the one positioned.
    if (d->video.nextReceiver) {
        d->video.receiver = d->video.nextReceiver;
        d->video.nextReceiver = nullptr;
        d->videoPidChanged = true;
    }
    DASHReceiver* audioReceiver = d->audio.nextReceiver ? d->audio.nextReceiver : d->parser->getReceiver(audioPid);
    DASHReceiver* videoReceiver = d->video.receiver ? d->video.receiver : d->parser->getReceiver(videoPid);
    if (audioPid == NoPid) {
        audioReceiver = nullptr;
    }
    if (videoPid == NoPid) {
        videoReceiver = nullptr;
    }

    if (hasSegments(audioReceiver)) {
        audioReceiver->SetPositionInMsecs(targetMs, startFlag);
        KLOG(Info, Dash) << "New postion for the AUDIO receiver is now" << audioReceiver->GetPosition() << "of"
                         << audioReceiver->GetSegmentCount();
        d->resetTrack(&d->audio, audioReceiver);
    } else if (audioReceiver) {
        d->restartFile(&d->audio, audioReceiver);
        const int reached = d->seekTrack(&d->audio, targetMs, 1000);
        KLOG(Info, Dash) << "New postion for the AUDIO track is now" << reached << "ms";
    }

    double result = -1.0;
    if (hasSegments(videoReceiver)) {
        videoReceiver->SetPositionInMsecs(targetMs, startFlag);
        KLOG(Info, Dash) << "New postion for the VIDEO receiver is now" << videoReceiver->GetPosition() << "of"
                         << videoReceiver->GetSegmentCount();
        d->resetTrack(&d->video, videoReceiver);
        result = double(videoReceiver->GetPosition());
    } else if (videoReceiver) {
        d->restartFile(&d->video, videoReceiver);
        const int reached = d->seekTrack(&d->video, targetMs, 1000);
        KLOG(Info, Dash) << "New postion for the VIDEO track is now" << reached << "ms";
        result = reached;
    }

    d->audio.nextReceiver = nullptr;
    d->video.nextReceiver = nullptr;
    // The segment that holds the target in the sound may begin well before the picture's, whose key frame starts
    // the play there.
    d->soundWaitsForPicture = d->trickMode == Priv::Normal && audioReceiver && videoReceiver;
    d->pictureStartKnown = false;
    if (audioReceiver) {
        d->audio.segmentStartMs = audioReceiver->GetPositionInMsecs();
    }
    if (videoReceiver) {
        d->video.segmentStartMs = videoReceiver->GetPositionInMsecs();
    }
    return result;
}

int Priv::startSoundWithPicture(Track* chosen, int n, char* buffer, int size) {
    if (chosen == &video) {
        if (!pictureStartKnown) {
            pictureStart = AP4_ConvertTime(video.lastDts, timescaleOf(video), 90000);
            pictureStartKnown = true;
        }
        return n;
    }
    if (!pictureStartKnown) {
        soundWaitsForPicture = false; // the sound came first: it starts the play
        return n;
    }
    int dropped = 0;
    while (n > 0 && AP4_ConvertTime(audio.lastEnd, timescaleOf(audio), 90000) <= pictureStart) {
        ++dropped;
        n = readTrack(&audio, buffer, size);
    }
    if (dropped > 0) {
        KLOG(Info, Dash) << "dropped" << dropped << "sound samples before the first picture after the positioning";
    }
    if (n > 0) {
        soundWaitsForPicture = false;
    }
    return n;
}

void Mp4PESDemuxer::flushTracks() {
    d->resetTrack(&d->audio, d->audio.receiver);
    d->resetTrack(&d->video, d->video.receiver);
    for (Priv::Track* track : {&d->audio, &d->video}) {
        if (track->receiver) {
            track->segmentStartMs = track->receiver->GetPositionInMsecs();
        }
    }
    KLOG(Debug, Dash) << "Mp4PESDemuxer::flushTracks() done. segment start time"
                      << "video:" << d->video.segmentStartMs << "audio:" << d->audio.segmentStartMs;
}

void Mp4PESDemuxer::setTrickMode(int speed) {
    d->trickMode = speed == 0 || speed == 1 ? Priv::Normal : Priv::FastForward;
    KLOG(Info, Dash) << "Mp4PESDemuxer::setSpeed:" << speed << "video ts" << d->video.lastDts;
    d->setTrickMode(&d->video, d->trickMode);
    if (d->trickMode != Priv::Normal || d->video.lastDts == 0 || audioPid == NoPid) {
        return;
    }
    // Leaving trick play: audio goes to the picture shown last, in the video track's own timescale.
    const double videoMs = double(AP4_ConvertTime(d->video.lastDts, Priv::timescaleOf(d->video), 1000));
    const AP4_UI64 target = videoMs <= kAudioLeadMs ? 0 : AP4_UI64(videoMs - kAudioLeadMs);
    DASHReceiver* receiver = d->audio.nextReceiver ? d->audio.nextReceiver : d->parser->getReceiver(audioPid);
    if (hasSegments(receiver)) {
        receiver->SetPositionInMsecs(target, false);
        d->resetTrack(&d->audio, d->audio.receiver);
    } else {
        d->seekTrack(&d->audio, target, 1000);
    }
    KLOG(Info, Dash) << "SEEKED AUDIO STREAM TO " << target;
}

qint64 Mp4PESDemuxer::trickWaitTime(int speed) const {
    if (!d->hasFirstPts || d->lastPts == 0 || d->previousPts == 0 || speed == 0) {
        return 0;
    }
    if (speed > 0) {
        return d->lastPts > d->previousPts
                   ? qint64(AP4_ConvertTime((d->lastPts - d->previousPts) / AP4_UI64(speed), 90000, 1000))
                   : 0;
    }
    return d->previousPts > d->lastPts
               ? qint64(AP4_ConvertTime((d->previousPts - d->lastPts) / AP4_UI64(-qint64(speed)), 90000, 1000))
               : 0;
}

void Mp4PESDemuxer::changeVideoPid(int pid) {
    DASHReceiver* current = d->parser->getReceiver(videoPid);
    if (!current) {
        KLOG(Error, Dash) << "failed to get new receiver for PID" << videoPid;
        return;
    }
    DASHReceiver* next = d->parser->getReceiver(pid);
    if (!next) {
        KLOG(Error, Dash) << "no receiver for PID" << pid << "; video stays with PID" << videoPid;
        return;
    }
    const unsigned int n = current->GetPosition();
    d->video.nextReceiver = next;
    d->nextVideoPid = pid;
    if (current->HasSegments()) {
        // Placed roughly now; the switch itself positions it by time at the segment it takes over.
        next->SetPosition(n);
        KLOG(Info, Dash) << "Got new receiver for PID" << pid << "and set position to" << n + 1 << "segment";
    } else {
        next->SetPosition(0);
        KLOG(Info, Dash) << "next receiver is set to PID" << pid;
    }
}

} // namespace Kestrel
