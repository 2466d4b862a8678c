#pragma once

#include "injectors/injectorabstract.h"
#include "injectors/subtitlepacket.h"
#include "platform/decoderpipeline.h"

#include <memory>

namespace Kestrel {

class InjectorSoftwarePrivate;

/// An injector whose own thread (the injecting thread) reads the media and writes it into the two decoder
/// pipelines it owns, video and audio.
///
/// The injecting thread waits, after aboutToStart and after each reported command, until the player has set up its
/// decoders and called startLoop(). Stopping sets the stop flag and wakes every wait of the framework.
class InjectorSoftware : public InjectorAbstract {
    Q_OBJECT
public:
    /// Makes the pipelines of a new injector: the platform's by default; tests install their own. Either result may
    /// be null.
    using PipelineFactory = std::unique_ptr<AbstractDecoderPipeline> (*)(InjectorSoftware* owner,
                                                                         AbstractDecoderPipeline::DecoderPipelineType);
    static void setPipelineFactory(PipelineFactory factory);

    ~InjectorSoftware() override;

    QUrl url() const override;
    AbstractDecoderPipeline* videoPipeline() const;
    AbstractDecoderPipeline* audioPipeline() const;

    /// Stores the wanted PIDs for the track choice (0xFFFF = none wanted).
    void setPids(quint16 video, quint16 audio, quint16 subtitles);
    bool setAudioTrack(int pid) override;
    bool setSubtitlesTrack(int pid) override;
    quint16 currentVideoPid() const override;
    quint16 currentAudioPid() const override;
    quint16 currentSubtPid() const override;
    /// Audio languages in order of preference (ISO 639-2), for the automatic track choice.
    void setPreferredAudioLanguages(const QStringList& languages);
    /// Also hands the preferred audio and subtitles languages to the track choice.
    void setPreferences(const InjectorPreferences& preferences) override;
    /// The audio codecs the decoders take; empty means all.
    void setSupportedAudioCodecs(const QList<CodecType>& codecs);
    CodecType videoType() const;
    CodecType audioType() const;
    TracksInfoMap videoTracks() const override;
    TracksInfoMap audioTracks() const override;
    TracksInfoMap subtitlesTracks() const override;
    TracksInfoMap teletextTracks() const override;
    quint16 currentTeletextPid() const override;

    /// The codec of subtitle track `pid`; CodecType_None for a PID without one.
    virtual CodecType subtitlesType(quint16 pid) const;
    /// Appends to `out`, in time order, the stored subtitle packets of `pid` up to the last one at `to` ms or
    /// earlier: packets of the media's own stream from the first stored (they leave the store and belong to the
    /// caller), packets of a subtitle file (keep flag) from the first at `from` or later (they stay).
    void getSubtitlePacket(quint16 pid, quint32 from, quint32 to, QList<SubtitlePacket>& out);
    /// Makes `packets` the subtitle packets of `pid` (a subtitle file's).
    void pushSubtitleMap(quint16 pid, const SubtitlePackets& packets);
    /// Stores one packet of the media's subtitle stream `pid`; every packet is kept, in arrival order.
    void pushSubtitlePacket(quint16 pid, const SubtitlePacket& packet);
    /// Drops the stored subtitle packets; with `all` false those of subtitle files stay.
    void clearSubtitleMap(bool all);
    /// The stored packets of `pid`, left in the store.
    QList<SubtitlePacket> storedSubtitlePackets(quint16 pid) const;

    /// Lets the injecting thread run its loop: sets the start flag and the state Working.
    void startLoop();
    /// Drops the data buffered on the way to the decoders and the stored subtitle packets of the media's own
    /// streams, and flushes the pipelines; any thread.
    virtual void flushBuffers();

    void decodersReady() override;
    void commandHandled(int command) override;
    bool acquireStreamStatistics(StreamStatistics* statistics) const override;
    qint64 ptsReference() const override;
    /// Whether a video or an audio track is chosen.
    bool hasPictureOrSound() const override;
    bool feedsBoxVideoDecoder() const override;
    bool feedsBoxAudioDecoder() const override;
    /// The PTS (90 kHz, 33 bits) of the media's first picture: those stamped before it (an edit list's pre-roll)
    /// are decoded as references and not shown. -1: show every picture. Any thread.
    virtual qint64 firstShownPts() const;

protected:
    InjectorSoftware(InjectorSoftwarePrivate& d, QObject* parent);

    /// Starts the injecting thread, which runs thread_body().
    virtual bool startThread();
    /// Sets the stop flag, wakes every wait and joins the injecting thread; returns at once when none runs.
    virtual void terminateThread();
    /// The injecting thread's body.
    virtual void* thread_body() = 0;

    bool stopRequested() const;
    /// Waits up to `ms` on the idle condition; returns at once when stopping.
    void idleWait(int ms);
    /// Ends an `idleWait` under way at once: a command came.
    void wakeIdle();
    /// Injecting thread: waits until startLoop() was called after the last clearLoopStarted(), or a stop. True when
    /// the loop may run.
    bool waitForLoopStart();
    /// Injecting thread: the next waitForLoopStart() waits for a new startLoop().
    void clearLoopStarted();
    /// Any thread, right after storing a request that the injecting thread must carry out at once (a new
    /// position): a write waiting for room in a full pipeline gives way, and what the pipelines hold and what is
    /// still to be written is dropped, until resumeInjection(). Call under the lock that guards the request.
    void interruptInjection();
    /// Injecting thread, as it takes the request, under the same lock: writes reach the decoders again.
    void resumeInjection();

    /// Injecting thread: writes the blocks into a pipeline, as the decoders take them. Video waits that time out
    /// mean a stalled decoder: the player is asked to restart the decoders and the writing goes on. Returns false
    /// when stopped before all were written.
    bool injectVideoDataBlocks(BinaryBlock* blocks, int count);
    bool injectAudioDataBlocks(BinaryBlock* blocks, int count);
    /// Injecting thread: the video decoder has taken nothing for a long time; asks the player to restart the
    /// decoders. An injector that restarts them at its own points declines.
    virtual void playerDecodersReinit();

    /// Chooses the current audio PID from the audio tracks: the wanted one, else by preferred language and what
    /// the decoders support. Call with the track lock free.
    void chooseAudioTrack();
    /// The subtitles track of the first preferred subtitles language found among `tracks`; 0xFFFF when none.
    quint16 preferredSubtitlesPid(const TracksInfoMap& tracks) const;
    /// Replaces the track lists (injecting thread).
    void setTracks(const TracksInfoMap& video, const TracksInfoMap& audio, const TracksInfoMap& subtitles);
    void setCurrentPids(quint16 video, quint16 audio, quint16 subtitles);
    /// Replaces the teletext tracks; the first one is the current track. A new current PID is announced with
    /// teletextTrackChanged (injecting thread).
    void setTeletextTracks(const TracksInfoMap& tracks);
    /// The pending audio PID set by setAudioTrack, and clears it; 0xFFFF when none.
    quint16 takePendingAudioPid();
    /// What setSubtitlesTrack stores for a negative PID: no subtitles wanted.
    static constexpr quint16 kNoSubtitlesWanted = 0xFFFE;

    /// Counts received bytes for the input rate, from the one thread that receives: the injecting thread, or for a
    /// network injector the thread that reads the network.
    void countInputBytes(qint64 bytes);

private:
    InjectorSoftwarePrivate& sd() const;
    static quint16 pidKeepingTheLanguage(const TracksInfoMap& before, const TracksInfoMap& after, quint16 pid);
    bool injectDataBlocks(AbstractDecoderPipeline* pipeline, BinaryBlock* blocks, int count, int timeoutMs);
    void setAbortFlag(bool value);

    Q_DISABLE_COPY(InjectorSoftware)
};

} // namespace Kestrel
