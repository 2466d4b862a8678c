#pragma once

#include "injectors/clockjump.h"
#include "injectors/injectorsoftware.h"

namespace Kestrel {

class InjectorTransportStreamPrivate;

/// A software injector whose media is an MPEG transport stream: it finds the program's streams in the PAT and PMT,
/// announces them with aboutToStart, and then hands the PES packets of the chosen video and audio PIDs to the
/// decoder pipelines.
///
/// Data read before the player has started its decoders is kept and replayed, so the first key frame is not lost.
/// Subclasses supply the bytes through readData()/releaseData() on the injecting thread.
class InjectorTransportStream : public InjectorSoftware {
    Q_OBJECT
public:
    ~InjectorTransportStream() override;

    QString streamContainer() const override;
    /// Also takes the stream key wait of the preferences for the descrambler.
    void setPreferences(const InjectorPreferences& preferences) override;
    double playbackPosition(qint64 lastPts) const override;
    void flushBuffers() override;
    /// Any thread: what comes after the flush is a new time line; its first time stamps are where positions count
    /// from, as after resetTimestamps(). The injecting thread applies it with the flush, before the next bytes.
    void flushToNewTimeline();
    /// Makes `pid` (none when negative) the current subtitle track at once: every subtitle track is stored.
    bool setSubtitlesTrack(int pid) override;
    /// Any thread: adds the cues of a subtitle file as a track of its own (a PID above the transport PIDs), kept
    /// across program changes; false for a file added before.
    bool addSubtitleTrack(TrackInfo track, const SubtitlePackets& cues);

    /// The first PCR and the first and newest video PTS since the last reset (90 kHz; -1 none).
    qint64 firstPcr() const;
    qint64 firstVideoPts() const;
    /// The stamp of the first video PES marked as a key frame since the last reset (90 kHz; -1 none).
    qint64 firstKeyFramePts() const;
    /// The stamp of the first video PES of the unbroken run that led to that key frame: a stream cut inside a group
    /// of pictures begins before its first key frame (90 kHz; -1 until the key frame came).
    qint64 keyFrameRunPts() const;
    qint64 lastVideoPts() const;
    /// The newest video PTS written, or the first sound's without pictures.
    qint64 ptsReference() const override;

    /// Switches IPTV descrambling off for this injector. Before start.
    void disableDecrypt();
    /// Forgets the CA stream after a jump, so the next program map announces it again. Any thread: the injecting
    /// thread does it before the next bytes.
    void resetVerimatrixCas();

    /// Lets injection go on once the decoders restarted on a new clock.
    void chunkHandled() override;
    void chunkOvertaken() override;

protected:
    InjectorTransportStream(InjectorTransportStreamPrivate& d, QObject* parent);

    /// Injecting thread: up to `*data` bytes to process; 0 when there is nothing now (the call may wait a little).
    virtual int readData(unsigned char** data) = 0;
    /// Injecting thread: the bytes returned by readData have been processed.
    virtual void releaseData(int size);
    /// The injecting loop: read, process, release, until stopped.
    void* thread_body() override;
    /// Ends this injector's key requests with the thread.
    void terminateThread() override;

    /// Demultiplexes a run of whole transport packets, or of PLC records carrying them; may change the bytes in
    /// place. A block that starts with neither is dropped.
    virtual bool processData(unsigned char* data, unsigned int size);
    /// Demultiplexes transport stream bytes cut anywhere (a packet may span blocks).
    void processTransportStream(unsigned char* data, unsigned int size);
    /// Chooses the PIDs from the current program map. Called on the injecting thread with no lock held.
    virtual void findStreams();
    /// Called for every video PES time stamp injected.
    virtual void videoPtsUpdated(qint64 pts);

    /// Before the injecting thread starts: only the programme `programNumber` is played, whatever the stream holds
    /// and wherever its reading begins (a file's time line follows one programme's clock).
    void holdToProgram(quint16 programNumber);
    /// Before the stream is demultiplexed (before the injecting thread starts, or on it before its loop): of several
    /// programmes, `programNumber` is the one played while the PAT lists it and its streams come, in place of the
    /// first whose pictures come where the reading begins (a play that starts inside a list plays the programme a
    /// play from its start does). 0 leaves the choice alone.
    void preferProgram(quint16 programNumber);
    /// Whether aboutToStart was emitted for this play request.
    bool streamsFound() const;
    /// Injecting thread: hands out the PES packets still being gathered and writes what is staged (end of media).
    void flushDemuxer();
    /// Injecting thread: hands out the PES packets still being gathered (the PTS limits still apply to them), then
    /// forgets every continuity counter and unfinished PES: the packets that follow come from another multiplex.
    void restartDemuxer();
    /// Forgets the first PCR and the first and newest video time stamps (after a jump).
    void resetTimestamps();
    /// Seconds: `start` plus the time from the first stamps of the time line to the picture of `lastPts` (across
    /// the clock jumps followed since); negative while the time line has no stamps yet.
    double timelinePosition(double start, qint64 lastPts) const;
    /// Where the time line's stamps count from (90 kHz; -1 none yet).
    qint64 timelineOrigin() const;
    /// Whether only scrambled packets that nothing descrambled have gone by, or have since the last one descrambled
    /// (at the end of a file: it cannot play to its end).
    bool nothingDescrambled() const;
    /// Injecting thread: ends the play request, once, because nothing descrambles the stream.
    void reportUndescrambled();
    /// Ends the play, once, when the keys of a protected stream were refused.
    void reportRefusedKeys();
    /// Points `data` and `size` at whole packets, the cut end of the last chunk first and the cut end of this one
    /// kept for the next, when the descrambler wants whole packets; false when none is complete yet.
    bool joinCutPackets(unsigned char** data, unsigned int* size);
    /// Injecting thread, at the end of the data: fails the start because no program with video or audio was found,
    /// with a log line that says why (no PAT, every PMT broken, no stream to play) and names `source`.
    void reportNoProgram(const QUrl& source);
    /// Wakes the injecting thread from its idle wait.
    void wakeInjection();

private:
    InjectorTransportStreamPrivate& td() const;
    void processPlcRecords(unsigned char* data, unsigned int size);
    void replayWhenReady();
    void enterWorking();
    void applyTrackChanges();
    /// The decryptors of common-encryption streams follow the selected PIDs.
    void selectCencStreams();
    /// Listeners of the decryptors: clear PES bytes of the protected video and audio streams.
    void videoSampleDecrypted(const QByteArray& pes);
    void audioSampleDecrypted(const QByteArray& pes);
    void injectStaged();
    void selectAudioForInspection();
    void onAudioTrackInspected(const TrackInfo& track);
    void descrambleInput(unsigned char* data, unsigned int size);
    /// Injecting thread, for a PES of the stream being played with time stamp `pts`, begun in the demultiplexer's
    /// packet `at`: false when its data is to be dropped. When the stream's clock jumped, what came before goes to the
    /// decoders first and they restart on the new clock, as at a discontinuity of an adaptive stream, before this PES
    /// is taken.
    bool followClock(ClockJumpWatch::Stream stream, qint64 pts, quint16 pid, qint64 at);
    /// The stamp positions count from on the clock played now; `playedBefore` gets the seconds played before it.
    qint64 clockOrigin(double* playedBefore) const;
    /// Injecting thread: hands what is staged to the decoders, asks the player to restart them once they have
    /// played it out (`restartAfterChunk`), and waits until it did (`chunkHandled`) or a stop.
    void restartDecoders();
    /// Injecting thread, after a program map changed the tracks: restarts the decoders when the codec of the
    /// pictures or of the sound played is no longer `video` or `audio`, the ones being decoded. True when it did.
    bool restartForNewCodecs(CodecType video, CodecType audio);

    friend class TsDemuxHandler;
    Q_DISABLE_COPY(InjectorTransportStream)
};

} // namespace Kestrel
