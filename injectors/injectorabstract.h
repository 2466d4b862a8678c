#pragma once

#include "injectors/injectorevents.h"
#include "kestrel/settings.h"
#include "kestrel/streamstatistics.h"
#include "kestrel/trackinfo.h"

#include <QObject>

class QAuthenticator;
#include <QSet>
#include <QUrl>

#include <memory>

namespace Kestrel {

class InjectorAbstractPrivate;
class TeletextSink;
class InjectorHost;

/// What the settings ask of a new injector; the player reads them once, when it makes the injector.
struct InjectorPreferences {
    QStringList audioLanguages;     ///< ISO 639-2 codes, best first
    QStringList subtitlesLanguages; ///< ISO 639-2 codes, best first
    Settings::DemuxMode demuxMode = Settings::SoftwareDemux;
    int streamKeyTimeoutMs = -1; ///< how long to wait for a stream key; -1 leaves the injector's own default
};

/// Commands an injector reports with commandFinished and commandFailed.
enum InjectorCommand : int {
    InjectorCommand_Unknown = 0,
    InjectorCommand_UpdateSource = 1, ///< new position and/or scale
    InjectorCommand_Pause = 2,
    InjectorCommand_Resume = 3,
    InjectorCommand_SendSetup = 4,
    InjectorCommand_GetPosition = 5,
};

/// "InjectorCommand_Pause", ...; null for a value without a name.
const char* injectorCommandName(int command);

/// Where an injector's stream comes from, as reported in the statistics.
enum StreamSource : int {
    StreamSource_None = 0,
    StreamSource_Multicast = 1,
    StreamSource_Rtsp = 2,
    StreamSource_Hls = 4,
    StreamSource_LiveHls = 5,
    StreamSource_File = 6,
    StreamSource_Dash = 10,
};

/// How a speed is played: 0 paused, 2 normal play, 1 trick play. Fuzzy comparisons as qFuzzyCompare does.
int scaleType(double scale);
/// Whether a scale is fuzzily 0.
bool scaleIsZero(double scale);

/// The base of every injector: the object that reads one play request's media and feeds the decoders.
///
/// Lives in the application thread; its state is shared with the injector's own threads under the state mutex.
/// Signals may come from any thread; the player connects them queued.
class InjectorAbstract : public QObject {
    Q_OBJECT
public:
    enum State : int { Idle = 0, Initializing = 1, Working = 2 };
    Q_ENUM(State)

    enum SwitchReason : int {
        SwitchReason_None = 0,
        SwitchReason_DecoderBufferEmpty = 1,
        SwitchReason_VideoBufferLow = 2,
        SwitchReason_VideoBufferHigh = 3,
        SwitchReason_4 = 4,
        SwitchReason_6 = 6,
    };

    using TimerType = int;
    using TimerSource = int;

    /// Type flags, one bit per class of the chain.
    enum TypeFlag : int {
        Type_Software = 1,
        Type_TransportStream = 2,
        Type_Network = 4,
        Type_Multicast = 8,
        Type_Http = 32,
    };

    ~InjectorAbstract() override;

    /// Logs its arguments, opens the statistics session, keeps `url` as originalUrl() and returns internalStart.
    bool start(const QUrl& url, double offset, quint16 audioPid, quint16 subtitlesPid);
    /// internalStop, then the statistics session's end; repeatable, on any state.
    bool stop();

    State currentState() const;
    /// Waits up to `ms` for `state`; true when it was reached.
    bool waitState(State state, int ms) const;

    int type() const;
    QUrl originalUrl() const;
    virtual QUrl url() const;
    virtual unsigned int sessionId() const;
    double offset() const;
    virtual double scale() const;
    double requestedScale() const;
    virtual double duration() const;
    int streamSource() const;
    virtual int injectorLastError() const;
    /// Why the end this injector reported is no end of the media (what was left could not be had, a live source
    /// stopped delivering); empty for a true end. The player shows what the decoders hold, then ends in an error.
    virtual QString endFailure() const;
    unsigned int getInputOverruns() const;
    void setPauseLiveHint(bool hint);
    bool pauseLiveHint() const;
    void setMimeType(const QString& mime);
    /// The settings for this play request; set before start.
    virtual void setPreferences(const InjectorPreferences& preferences);
    InjectorPreferences preferences() const;

    /// The player that drives this injector; null detaches. Set before start.
    void setHost(InjectorHost* host);
    InjectorHost* host() const;

    // Requests of the player. Each returns whether the injector took it; a command that was taken ends in
    // commandFinished or commandFailed (unless the kind says otherwise).
    virtual bool updateSourceStream(double position, double scale);
    virtual bool updateSourceStreamScale(double scale);
    virtual bool pause();
    virtual bool resume();

    // How this kind of injector takes the player's requests. The engine asks only these; the defaults suit an
    // injector that positions with updateSourceStream and changes speed with updateSourceStreamScale.
    /// Go to `seconds` keeping `speed`; 0 is a paused play, whose picture the player holds while the source brings
    /// the new place at normal speed.
    virtual bool requestPosition(double seconds, double speed);
    /// Play at `speed`; 0 pauses.
    virtual bool requestSpeed(double speed);
    /// Back to normal play after a pause.
    virtual bool requestResume();
    /// Whether the resume whose commandFinished is being handled went on elsewhere than where the pause stopped (the
    /// data after the pause point was lost), so that the engine restarts its decoders as for a positioning. Asked once
    /// for each such command; false by default.
    virtual bool takeResumedElsewhere();
    /// The decoders were started after aboutToStart: let data flow.
    virtual void decodersReady();
    /// The engine has handled commandFinished(`command`) and restarted what it needed: let data flow again.
    virtual void commandHandled(int command);
    /// The engine has done what endOfChunkReached or restartAfterChunk asked (restarting its decoders where the
    /// stream starts anew): let data flow again.
    virtual void chunkHandled();
    /// The engine repositioned while a restart asked for by restartAfterChunk was pending: its decoders started
    /// again for the new position, and what the injecting thread still holds from before it is stale.
    virtual void chunkOvertaken();
    /// The play position in seconds, given the PTS on screen (-1 none).
    virtual double playbackPosition(qint64 lastPts) const;

    virtual bool isSameStream(const QUrl& url) const;
    virtual bool isRealTimeStream() const;
    virtual bool isStreamed() const;
    virtual bool isLiveStreamed() const;
    virtual bool isPauseLive() const;
    virtual bool durationDetected() const;
    virtual bool canSetPosition() const;
    virtual bool seekIsProcessing() const;
    virtual bool supportBypassingAudio() const;
    virtual bool needNORAPVideoInjection() const;
    virtual QSet<int> supportedSpeeds() const;
    /// Whether `speed` is played as asked: pause and normal play always; a trick speed when it is one of
    /// supportedSpeeds(), and on a live stream only one that does not run ahead of it. A speed not played is
    /// refused.
    virtual bool playsSpeed(double speed) const;
    /// Whether the source is fetched as the decoders take it, so that the decoders' clock may wait while the player
    /// buffers; a sender's stream goes on regardless. False here.
    virtual bool isReadAtPlayersPace() const;
    /// Whether the source, once it plays, goes on by a clock of its own whatever the decoders take (a sender, or a
    /// reader whose position runs on the wall clock): one positioned while the picture is held pauses again once
    /// the picture of the new place is shown. False here.
    virtual bool runsOnItsOwnClock() const;
    /// Whether a command it took is still to be carried out, so that it refuses another of another kind meanwhile;
    /// the player then holds the control it was given until the command ends. False here. Any thread.
    virtual bool commandPending() const;
    /// Whether a forward trick speed is played as the pictures' own time stamps at that speed, so the decoders' clock
    /// runs at the speed (key frames injected at the speed's pace); otherwise the source times its pictures itself
    /// and the clock runs at normal rate. False here.
    virtual bool trickStampsRunAtTheSpeed() const;
    /// Whether a backward speed is shown by stepping back through data that flows forwards, each step a key frame on
    /// a stopped clock (a recording), rather than by a source that sends the pictures backwards itself. False here.
    virtual bool stepsInReverse() const;
    /// Whether the play has a picture or sound track to decode; true here, where nothing more is known.
    virtual bool hasPictureOrSound() const;
    /// Whether a chosen picture track goes into the box's own video decoder, so that the player must start it; false
    /// here.
    virtual bool feedsBoxVideoDecoder() const;
    /// Whether a chosen sound track goes into the box's own audio decoder, so that the player must start it; false
    /// here.
    virtual bool feedsBoxAudioDecoder() const;
    /// A PTS (90 kHz, 33 bits) near those the decoders present now, for completing their 32-bit time stamps: the
    /// newest one handed to them; -1 when none is known (here). Any thread.
    virtual qint64 ptsReference() const;
    /// At an end of media: whether the source injected nothing since its last reset point (a seek, a variant switch,
    /// the wait for data after the decoders ran dry), so that what the decoders hold is the rest. False here.
    virtual bool injectedNothingSinceReset() const;
    virtual QString streamContainer() const;
    virtual int forcedFrameRate() const;
    virtual bool acquireStreamStatistics(StreamStatistics* statistics) const;
    /// The player's channel for the decoders' buffer, told to every source whatever its kind: they ran empty
    /// (`SwitchReason_DecoderBufferEmpty`), or the video buffer went low or high. An adaptive source may wait for
    /// data or change variant; nothing here.
    virtual void reportDecoderBuffer(SwitchReason reason);
    /// Keeps an adaptive stream's variants between `minimum` and `maximum` bit/s (0 or less: no limit); false for
    /// a source without variants.
    virtual bool limitAdaptiveStreamingBitrates(int minimum, int maximum);
    /// Credentials for sources that ask for them; the injector owns `authenticator`. The default drops them.
    virtual void setAuthData(QAuthenticator* authenticator);
    virtual void endCommand(int command);
    virtual void processTimerValue(TimerType type, TimerSource source, float value);

    // Tracks.
    virtual TracksInfoMap videoTracks() const;
    virtual TracksInfoMap audioTracks() const;
    virtual TracksInfoMap subtitlesTracks() const;
    virtual TracksInfoMap teletextTracks() const;
    virtual quint16 currentVideoPid() const;
    virtual quint16 currentAudioPid() const;
    virtual quint16 currentSubtPid() const;
    virtual quint16 currentTeletextPid() const;
    virtual bool setAudioTrack(int pid);
    virtual bool setSubtitlesTrack(int pid);

    // Teletext.
    /// Attaches the sink that receives the current teletext track's packets (null detaches). Returns only when no
    /// packet is being handed to the previous one.
    virtual void setTeletextCompanion(TeletextSink* companion);
    /// Tells the attached sink to forget what it collected; nothing without one. Application thread.
    void clearTeletextCache();

public slots:
    virtual void setSessionId(unsigned int id);
    virtual void onVideoEvent(Kestrel::VideoEvent event);

signals:
    void aboutToStart();
    void failedToStart();
    void connectionTerminated();
    void commandFinished(int command);
    void commandFailed(int command);
    void durationUpdated();
    void videoTrackChanged(int pid);
    void audioTrackChanged(int pid);
    void subtitlesTrackChanged(int pid);
    void teletextTrackChanged(int pid);
    void artworkUpdated();
    /// The description of some track changed (e.g. inspection found its channels).
    void tracksUpdated();
    void endOfMediaReached(unsigned int sessionId, bool reached);
    void eof(unsigned int sessionId);
    void bufferIsFull();
    void positionAdjusted();
    void noSignalEnter();
    void bitratesUpdated();
    void authRequired(QUrl url);
    void streamEvent(Kestrel::StreamEvent event);
    void indexBuildDone(int pid, QUrl url);
    void indexBuildFailed(int pid, QUrl url);
    void endOfChunkReached(bool flush);
    void restartAfterChunk(unsigned int sessionId, bool flush);

protected:
    /// Tells the application that `url` asks for credentials (`authRequired`); false when the host passes no such
    /// request on (InjectorHost::answersCredentials), so that no answer is waited for.
    bool askForCredentials(const QUrl& url);
    InjectorAbstract(InjectorAbstractPrivate& d, QObject* parent);

    virtual bool internalStart(const QUrl& url, double offset, quint16 audioPid, quint16 subtitlesPid) = 0;
    virtual bool internalStop() = 0;
    virtual void startStatSession();
    virtual void stopStatSession();

    /// Sets the state under the state mutex, logs a change and wakes every waiter (also when nothing changed).
    void setState(State state);
    /// setState() for a caller that holds the state mutex and changes more under the same lock.
    void setStateLocked(State state);
    /// Logs and emits aboutToStart.
    void emitAboutToStart();
    void addType(int flag);
    /// Hands one teletext packet's payload to the attached sink; false without one. Injecting thread.
    bool feedTeletext(const quint8* data, int size, bool start);
    /// Whether a teletext sink is attached.
    bool hasTeletextCompanion() const;

    std::unique_ptr<InjectorAbstractPrivate> d_ptr;

private:
    Q_DISABLE_COPY(InjectorAbstract)
};

} // namespace Kestrel
