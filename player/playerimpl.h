#pragma once

#include "injectors/injectorabstract.h"
#include "injectors/injectorevents.h"
#include "injectors/injectorhost.h"
#include "kestrel/artwork.h"
#include "kestrel/playertypes.h"
#include "kestrel/streamstatistics.h"
#include "kestrel/subtitles.h"
#include "kestrel/teletextpage.h"
#include "kestrel/trackinfo.h"
#include "player/playeraudiosettings.h"
#include "player/sharedvalue.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QRect>
#include <QTimer>

#include <atomic>
#include <functional>
#include <limits>

class QAuthenticator;

namespace Kestrel {

class DecoderCompanion;
class InjectorAbstract;
class PlayerAudioCompanion;
class PlayerSubtitlesCompanion;
class PlayerTeletextCompanion;
class PlayerVideoCompanion;

/// The player engine behind Player: one play request at a time, its injector, its state and its events.
///
/// Lives in the application thread. The injector's signals arrive queued; a signal from an injector that is no
/// longer the current one is ignored. What the injecting thread asks (InjectorHost) is read from atomics or posted
/// to this thread.
class PlayerImpl : public QObject, public InjectorHost {
    Q_OBJECT
public:
    /// The longest a play request may take to find its streams, and then to start a decoder.
    static constexpr int kStartTimeoutMs = 20000;
    /// How often the decoders are checked for having played out after the end of the media.
    static constexpr int kDrainPollMs = 50;
    /// How full a decoder's input gets before a clock held for buffering runs again.
    static constexpr int kHeldClockFillPercent = 50;
    /// After the end of the media, how many drain polls with nothing decoded end the play request (2 s).
    static constexpr int kUndecodedPollsToGiveUp = 40;
    /// After a failure of the injector, the longest the decoders may take to show what they hold before the Error.
    static constexpr int kPlayOutBeforeErrorMs = 5000;
    /// How often lastPts() is refreshed from the decoders.
    static constexpr int kPtsPollMs = 20;
    /// The same while the clock is stopped: a paused picture moves only after a seek. Once a pause's looks a period
    /// apart find the same picture, they stop until a control or a decoder's word wakes them.
    static constexpr int kPausedPtsPollMs = 250;
    /// How many looks in a row must find nothing moved before a pause stops looking: the first compares with a look
    /// made before the clock stopped, the second is a whole period later.
    static constexpr int kSteadyLooksToRest = 2;
    /// Reverse play of a recording shows one picture per step, this long apart.
    static constexpr int kReverseStepMs = 250;
    /// The fastest the decoders' clock runs for fast-forward play of a recording.
    static constexpr int kFastestClockRate = 16;

    explicit PlayerImpl(QObject* parent = nullptr);
    ~PlayerImpl() override;

    bool play(const PlayerTypes::PlayArgs& args);
    void stop();
    bool pause();
    bool resume();
    bool setPosition(double seconds);
    bool setSpeed(double speed);

    PlayerTypes::State state() const { return m_state; }
    double speed() const;
    double duration() const;
    /// The span of time an adaptive stream offers (start, end); null date-times where it tells none.
    QPair<QDateTime, QDateTime> availableInterval() const;
    QUrl url() const;
    uint sessionId() const { return m_play.sessionId; }
    TracksInfoMap audioTracks() const;
    TracksInfoMap subtitlesTracks() const;
    quint16 currentAudioTrack() const;
    bool setAudioTrack(quint16 pid);
    /// The FFmpeg injector's external audio; false for another injector.
    bool loadExternalAudio(const QUrl& url);
    /// The FFmpeg injector's subtitle files; false for another injector.
    bool loadExternalSubtitles(const QUrl& url);
    /// The FFmpeg injector's cover art; null for another injector.
    Artwork* currentArtwork() const;
    bool statistics(StreamStatistics& statistics) const;
    /// The codec and decoded picture size of the video being shown; false without a running video decoder.
    bool videoTrackInfo(TrackInfo& info) const;
    /// How the picture fits the video window; kept across restarts. False for a mode outside the enumeration.
    bool setAspectRatioMode(PlayerTypes::AspectRatioMode mode);
    PlayerTypes::AspectRatioMode aspectRatioMode() const { return m_aspectMode; }
    /// The video window in HD display pixels; an empty rectangle is the whole display. False for a negative size.
    bool setVideoWindow(const QRect& window);
    QRect videoWindow() const { return m_videoWindow; }
    /// The video window in graphics-layer coordinates; null without a video companion.
    QRect fullFrameWindow() const;
    bool isPlayingPremiumContent() const;
    InjectorAbstract* injector() const { return m_injector; }
    /// The sound the application asked for; changes apply at once.
    PlayerAudioSettings& audioSettings() { return m_audioSettings; }
    /// Limits the bit rates of adaptive streams, now and for later play requests; 0 or less: no limit.
    void setBitrateLimits(int minimum, int maximum);
    /// Credentials for sources that ask for them, kept in memory for the following play requests only.
    void setCredentials(const QString& user, const QString& password);
    bool setSubtitlesTrack(int pid);
    /// Subtitles on or off; kept across play requests.
    void setSubtitlesVisible(bool visible);
    bool subtitlesVisible() const { return m_subtitlesVisible; }
    /// Subtitles appear this many seconds later (earlier when negative); kept across play requests.
    void setSubtitlesOffset(double seconds);
    /// The subtitle on screen; empty when none.
    Subtitles currentSubtitles() const;
    /// The size of the decoded picture on screen; empty when none. Any thread.
    QSize videoPictureSize() const;
    TracksInfoMap teletextTracks() const;
    void setTeletextPage(int magazine, int page);
    QSharedPointer<TeletextPage> teletextPage(int magazine, int page) const;
    void setDefaultTeletextLanguage(const QString& code);
    /// Kept for the following "rtsp" requests, which carry it as the value "rtspServerType".
    void setRtspServerType(const QString& type);
    /// Switches the downmix to stereo on or off; a running audio decoder is restarted for it.
    void downmixAudio(bool downmix);
    /// Listens to the outputs: a new aspect ratio or display mode is logged and left to the video windows.
    void followOutputs(QObject* outputs);
    void setStartTimeout(int ms) { m_startTimer.setInterval(ms); }

    // InjectorHost, from any thread.
    qint64 lastPts() const override { return m_play.lastPts; }
    double position() const override;
    bool firstPictureWasDisplayed() const override { return m_play.firstPictureDisplayed; }
    void requestSpeed(double speed) override;
    void requestDecodersReinit() override;
    void requestDecodersFlush() override;
    void requestPlayOut() override;
    bool restartsDecoders() const override { return true; }
    bool answersCredentials() const override { return true; } // as Event_AuthenticationRequired

public slots:
    void onVideoEvent(Kestrel::VideoEvent event);
    void onAudioEvent(Kestrel::AudioEvent event);
    void onTeletextEvent(const Kestrel::TeletextEvent& event);
    void onSubtEvent(const Kestrel::SubtitlesEvent& event);

signals:
    void stateChanged(Kestrel::PlayerTypes::State state);
    void event(Kestrel::PlayerTypes::Event event, int value);
    void eventEx(int event, const QVariantMap& data);
    void firstPictureDisplayed();

private slots:
    void onInjectorAboutToStart();
    void onInjectorFailedToStart();
    void onInjectorConnectionTerminated();
    void onInjectorCommandFinished(int command);
    void onInjectorCommandFailed(int command);
    void onInjectorEndOfMedia(unsigned int sessionId, bool reached);
    void onInjectorEof(unsigned int sessionId);
    void onInjectorTracksChanged();
    void onInjectorAudioTrackChanged(int pid);
    void onInjectorTeletextTrackChanged(int pid);
    void onInjectorSubtitlesTrackChanged(int pid);
    void onInjectorDurationUpdated();
    void onInjectorStreamEvent(Kestrel::StreamEvent event);
    void onInjectorBufferIsFull();
    void onInjectorEndOfChunk(bool flush);
    void onInjectorPositionAdjusted();
    void onInjectorRestartAfterChunk(unsigned int sessionId, bool flush);
    void onStartTimeout();
    void checkDrained();
    /// A failure of the injector waits for the decoders to play out what they hold, then ends the play request.
    void checkPlayedOutBeforeError();
    /// A PTS near those the decoders present, from the injector; -1 when it knows none.
    qint64 ptsReference() const;
    void pollLastPts();
    /// The timer's look at the picture; a pause whose picture stands stops it (wakePictureLooks starts it again).
    void onPtsTimer();
    void onOutputsChanged();
    /// One step of reverse play on a recording: back to where the position now is, with the decoders flushed; the
    /// decoders start again on a stopped clock when the seek is done, and so show the first picture there.
    void displayNextFakeRewindFrame();

private:
    /// What the settings ask of an injector made for `url` now.
    static InjectorPreferences injectorPreferences(const QUrl& url);
    void applyRequestSettings(InjectorAbstract* injector);
    /// The credentials set by the application, for an injector to own.
    QAuthenticator* credentials() const;
    void connectInjector(InjectorAbstract* injector);
    bool isCurrent(QObject* sender) const;
    /// Whether the injector reads its media ahead of the picture on screen (a file or media on demand).
    bool readsAheadOfThePicture() const;
    /// False, with a line that begins with `refusal`, for a local file that opening would wait on or never finish.
    static bool isOpenableLocalFile(const QUrl& url, const char* refusal);
    /// Where a positioning to `seconds` goes: up to the end of media on demand, or into the window of a live stream,
    /// [-duration, 0]; NaN for a target before the start of media on demand, which is refused. The one place a
    /// target's value is looked at.
    double targetInMedia(double seconds) const;
    void setState(PlayerTypes::State state);
    void emitEvent(PlayerTypes::Event event, int value = 0);
    void failPlayRequest(PlayerTypes::ErrorCode code, const char* reason);
    /// Stops and deletes the companions and the injector and returns to Idle.
    void reset();
    /// Starts the decoders for the injector's current streams; false when neither could start.
    /// After the decoders were started for the streams found: an error when none of them could start, else true
    /// (the application is told when one of two could not).
    bool checkDecodersStarted();
    /// `showFrom`: the 33-bit stamp of the first picture to show and sound to play; the pictures and sound before it
    /// are decoded and neither shown nor played, nor do they start the clock. -1: from the media's first picture, as
    /// the injector knows it. A decoder started again before the next start of both keeps to it.
    bool startCompanions(qint64 showFrom = -1);
    bool startVideoCompanion();
    bool startAudioCompanion();
    /// At a hand-over between chunks of an adaptive stream: with `flush` the stream starts anew and the decoders
    /// restart; otherwise a decoder the new streams need is started. Then the injector goes on.
    void continueAfterChunk(bool flush);
    /// Restarts the decoders for a stream that starts anew once they have played out what came before.
    void restartDecodersWhenDrained();
    /// The data injected so far is all there is for now: the decoders show what they hold back.
    void playOutDecoders();
    /// Returns the 33-bit stamp of the picture the video decoder left on screen; -1 without one.
    qint64 stopCompanions();
    /// The subtitle companion of a software injector's play request; it lives until the request ends.
    void startSubtitles();
    void stopSubtitles();
    void setDecoderRate(int rate);
    /// After a decoder started alone during play: opening its input ran the shared clock at normal rate, and a
    /// paused or trick play keeps its own.
    void keepClockRate();
    /// A decoder ran dry during playback: the player waits for data until the injector says its buffer is full.
    void enterRebuffering();
    void leaveRebuffering();
    /// The source has gathered enough: the held clock runs again; BufferingFinished follows once pictures move.
    void resumeFromBuffering();
    void releaseHeldClock();
    bool decodersDrained() const;
    /// Reads the time stamp of the picture (or sound) on screen now into `m_play.lastPts`.
    void lookAtThePictureNow();
    /// A control or a decoder's word may move a paused picture: the looks a pause stopped start again.
    void wakePictureLooks();
    /// Whether `companion`'s decoder has taken data, or has data waiting: it may hold something to show.
    static bool holdsInput(const DecoderCompanion* companion);
    /// Whether the audio decoder plays and has not run dry since it was last fed.
    bool soundPlaysOn() const;
    /// Whether the play shows the teletext page the application follows while no decoder started.
    bool showsTeletextOnly() const;
    /// Marks `companion` as run dry now (`*ranDry`, `*takenAtDry`).
    static void noteRanDry(const DecoderCompanion* companion, bool* ranDry, quint64* takenAtDry);
    /// Whether `companion` ran dry and has taken no input since.
    static bool stillDry(const DecoderCompanion* companion, bool ranDry, quint64 takenAtDry);
    PlayerTypes::State playingStateFor(double speed) const;
    /// Whether `speed` is shown by stepping backwards through the data: a recording played in reverse, whose data
    /// always flows forwards.
    bool stepsBackwards(double speed) const;
    /// The decoders' clock rate for `speed`: 0 stopped, 1 normal, faster for fast-forward play of a recording.
    int clockRateFor(double speed) const;
    /// Whether the source is read at the player's pace, so that its clock waits while the player buffers.
    bool clockWaitsWhileBuffering() const;
    /// A held clock runs again once a decoder's input is well filled, whether or not the source says so.
    void checkHeldClock();
    /// The clock stops and the play is Paused: a pause takes effect when it is taken.
    void holdPicture();
    /// The last positioning of a burst is done: the event, with the target as the position until its picture shows.
    /// What a command the source finished meant, computed once from the player's state when it is told.
    struct FinishedCommand {
        double speed = 0.0;       ///< the speed the play goes on at
        bool seek = false;        ///< the data moved (a new position, a reverse step, a resume elsewhere)
        bool stayPaused = false;  ///< a positioning of a paused play: it stays paused
        bool reverseStep = false; ///< a step of reverse play
        bool jump = false;        ///< the decoders start again on a fresh clock, with nothing of before
        bool requested = false;   ///< the application asked for the move: it is told with PositionAdjusted
        bool trackChange = false; ///< the move only changed a track: nothing visible moves
    };
    FinishedCommand finishedCommand(int command);
    /// The decoders start again after a jump of the data; true when a position asked meanwhile follows.
    bool restartAfterJump(const FinishedCommand& done);
    void finishPositioning();
    /// What a command the source could not carry out leaves: the positioning, pause or reverse step it was for.
    void followFailedCommand(int command);
    /// Of the controls that change the pace of the play, the one held for a command's end.
    enum class HeldPlay { None, Pause, Resume, Speed };
    /// How the source answered a control: it took it, it refused it while it still carries out a command (the
    /// control waits for that command's end, whose news reaches this thread after the answer), or it refused it.
    enum class SourceAnswer { Taken, Busy, Refused };
    /// Whether the source took a control of the pace, or was busy with a command and `play` (with `speed`) is held
    /// until that command ends. One taken voids one held before it.
    bool takenOrHeld(SourceAnswer answer, HeldPlay play, double speed = kNoPosition);
    /// The source's answer to a control: `request`, asked once more when it was refused while a command was under
    /// way and that command has ended since, which leaves no refusal that only a command's end had caused. Busy is
    /// decided on the same look at the command as the asking again, so a command that ends in between is not taken
    /// for a refusal.
    SourceAnswer sourceTakes(const std::function<bool()>& request);
    /// At a command's end: asks the source again for the controls held meanwhile.
    void carryOutHeldControls();
    /// The injector plays at normal speed again with nothing to answer: the held picture runs.
    void onInjectorResumed();
    /// Asks the injector for the newest position asked while the one before was under way.
    void requestQueuedPosition();
    /// A seek or speed change of the injector is done: carries reverse play on, or ends it.
    void followReverseStepping(bool reverse);

    /// Not a number: no position, no speed.
    static constexpr double kNoPosition = std::numeric_limits<double>::quiet_NaN();

    /// What one play request has been through, application thread unless marked: a new play starts afresh from
    /// this record's defaults by one assignment, as does the idle player after reset(). The companions, the
    /// injector and the timers are not in it: they are owned, started and stopped one by one.
    struct Play {
        PlayerTypes::PlayArgs args;
        uint sessionId = 0; ///< 0 while idle
        // The pace of the play.
        SharedValue<double> speed{1.0};      ///< the speed the play goes on at; any thread
        double requestedSpeed = kNoPosition; ///< a speed asked of the injector and not yet answered
        bool backToLive = false;             ///< fast forward reached the live edge: normal speed was asked for
        bool reverseStepping = false;        ///< the decoders show stepped pictures on a stopped clock
        // Positioning.
        bool positionRequested = false;        ///< a setPosition awaits its commandFinished
        bool trackRepositionRequested = false; ///< an audio track change awaits its positioning's commandFinished
        double queuedPosition = kNoPosition;   ///< the newest setPosition asked while another was under way
        /// The position told while a positioning is under way; any thread.
        SharedValue<double> heldPosition{kNoPosition};
        bool positionAwaitsPicture = false; ///< a positioning is done; its first picture is still to be shown
        /// A sender positioned while paused is paused again at its first picture.
        bool pauseAtPicture = false;
        /// A control the source refused while it carried out a command of before: the newest of each kind, asked
        /// again when that command ends, the position first.
        double positionAfterCommand = kNoPosition;
        HeldPlay playAfterCommand = HeldPlay::None;
        double speedAfterCommand = kNoPosition; ///< of HeldPlay::Speed
        // The decoders.
        qint64 showFrom = -1;                ///< the decoders' first stamp shown or played, from startCompanions
        SharedValue<qint64> lastPts{-1};     ///< the stamp on screen, from the poll; any thread
        SharedValue<qint64> teletextPts{-1}; ///< the teletext's own clock, for a play whose decoders have none
        SharedValue<quint64> pictureSize{0}; ///< width << 32 | height of the decoded picture; any thread
        SharedValue<bool> firstPictureDisplayed{false}; ///< any thread
        bool videoDecoding = false;                     ///< the video decoder reported its first decoded picture
        bool audioDecoding = false;                     ///< the audio decoder reported its first decoded frame
        bool videoRanDry = false;                       ///< the video decoder reported an empty buffer
        quint64 videoTakenAtDry = 0; ///< its input's byte count then: a dry spell lasts while that stays
        bool audioRanDry = false;
        quint64 audioTakenAtDry = 0;
        bool clockStopped = false; ///< the decoders' clock stands: the player looks at the picture for the video
                                   ///< companion, which stops its own looks
        int steadyLooks = 0;       ///< looks in a row on a stopped clock that found nothing moved
        // Buffering.
        bool rebuffering = false;   ///< between BufferingStarted and BufferingFinished
        bool clockHeld = false;     ///< the decoders' clock stands while the player buffers
        qint64 ptsAtBuffering = -1; ///< the picture on screen when buffering began
        // The end.
        bool endOfMediaPending = false;
        bool endOfMediaSent = false;
        int undecodedPolls = 0;
        bool errorPending = false; ///< the decoders play out before the Error of a failed injector
        PlayerTypes::ErrorCode pendingError = PlayerTypes::Error_ConnectionTerminated;
        bool authenticationAsked = false; ///< Event_AuthenticationRequired was sent
    };

    Play m_play;
    PlayerTypes::State m_state = PlayerTypes::Idle;
    QPointer<InjectorAbstract> m_injector;
    uint m_lastSessionId = 0;
    QTimer m_startTimer;
    QTimer m_drainTimer;
    QTimer m_errorDrainTimer; ///< the decoders play out before the Error of a failed injector
    QElapsedTimer m_errorDrainClock;
    QTimer m_chunkRestartTimer; ///< a new start of the stream waits for the decoders to play out the old one
    QTimer m_clockHoldTimer;    ///< while the clock is held: whether the decoders' inputs filled up meanwhile
    QTimer m_ptsTimer;
    QTimer m_reverseTimer; ///< single shot: the next step of reverse play
    PlayerAudioSettings m_audioSettings;
    int m_minimumBitrate = -1;
    int m_maximumBitrate = -1;
    QString m_user;     ///< never logged or stored
    QString m_password; ///< never logged or stored
    PlayerVideoCompanion* m_video = nullptr;
    PlayerTypes::AspectRatioMode m_aspectMode = PlayerTypes::Aspect_Auto;
    QRect m_videoWindow;
    PlayerAudioCompanion* m_audio = nullptr;
    PlayerSubtitlesCompanion* m_subtitles = nullptr; ///< for a software injector's play request
    bool m_subtitlesVisible = true;
    double m_subtitlesOffset = 0.0;
    PlayerTeletextCompanion* m_teletext = nullptr; ///< for the current injector's teletext track, when it has one
    unsigned char m_teletextMagazine = 0xFF;       ///< the page the application watches; kept across requests
    unsigned char m_teletextPage = 0xFF;
    QString m_teletextLanguage = QStringLiteral("eng");
    QString m_rtspServerType;
    std::atomic<InjectorAbstract*> m_liveInjector{nullptr}; ///< m_injector for other threads; cleared before deletion
};

} // namespace Kestrel
