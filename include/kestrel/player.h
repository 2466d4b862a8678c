#pragma once

#include "kestrel/artwork.h"

#include "kestrel/global.h"
#include "kestrel/playertypes.h"
#include "kestrel/streamstatistics.h"
#include "kestrel/subtitles.h"
#include "kestrel/teletextpage.h"
#include "kestrel/trackinfo.h"

#include <QObject>
#include <QRect>
#include <QSize>

class QIODevice;
#include <QVariantMap>

namespace Kestrel {

class NexusSurfaceImage;
class PlayerImpl;

/// The media player: one play request at a time on the box's decoders.
///
/// A service: `instance()` makes it on first use. Every operation is called from the application's thread, and
/// every signal arrives there.
class KESTREL_EXPORT Player : public QObject {
    Q_OBJECT
public:
    using State = PlayerTypes::State;

    /// The player, made on first use.
    static Player* instance();
    /// Destroys the player (the next instance() makes a new one).
    static void destroyInstance();
    /// Stops what plays. Call destroyInstance() rather than deleting the player.
    ~Player() override;

    /// Starts a play request; false when it is refused (before `Kestrel::init`, invalid URL, standby,
    /// picture-in-picture, no way to read the URL). A running request is stopped first. The outcome arrives as states
    /// and events.
    bool play(const PlayerTypes::PlayArgs& args);
    /// Plays a URL with default arguments.
    bool play(const QUrl& url);
    /// Stops the play request: the AboutToStop event, then Idle. Returns at once when nothing plays.
    void stop();
    /// Pauses playback; false when the source cannot pause.
    bool pause();
    /// Resumes normal play after a pause or trick play.
    bool resume();
    /// Goes to `seconds`; false when the source cannot position. A target after the end of media on demand goes to
    /// its end, where the play ends; one before its start (or NaN) is refused; a live or time-shift target goes into
    /// the window, [-duration(), 0]. PositionAdjusted reads where the play went.
    bool setPosition(double seconds);
    /// Plays at `speed` (1 normal, 0 paused, negative backwards); false when the source cannot. A recording shows
    /// fast-forward at that pace and plays backwards in steps of one picture, pausing when it reaches its start.
    bool setSpeed(double speed);

    /// The current state.
    State state() const;
    /// The play position in seconds.
    double position() const;
    /// The current speed.
    double speed() const;
    /// The media's duration in seconds, 0 when unknown.
    double duration() const;
    /// The URL being played (after rewriting), empty when idle.
    QUrl url() const;
    /// The session id of the current play request, 0 when idle.
    uint sessionId() const;

    /// The audio tracks of the current media.
    TracksInfoMap audioTracks() const;
    /// The subtitle tracks of the current media.
    TracksInfoMap subtitlesTracks() const;
    /// The PID of the audio track being played, 0xFFFF when none.
    quint16 currentAudioTrack() const;
    /// Switches to another audio track while playing.
    bool setAudioTrack(quint16 pid);
    /// Adds the audio of another file or HTTP URL to the media being played (files and progressive HTTP only); its
    /// tracks join `audioTracks()` and play in step with the picture once chosen with `setAudioTrack`.
    bool loadExternalAudio(const QUrl& url);
    /// Adds a local text subtitle file ("file" URL) to the media being played (files, transport-stream files
    /// included, and progressive HTTP only); its track joins `subtitlesTracks()`. False for another scheme, a file
    /// added before or one that cannot be read.
    bool loadExternalSubtitles(const QUrl& url);
    /// The cover art of the media being played, or null; valid until the play request ends (Event_ArtworkUpdated
    /// tells when it appears).
    Artwork* currentArtwork() const;
    /// Shows the subtitle track `pid`, or none for a negative value; false for a PID without a subtitle track.
    bool setSubtitlesTrack(int pid);
    /// Switches subtitles on (the default) or off, now and for later play requests; Event_SubtitlesChanged follows.
    void setSubtitlesVisible(bool visible);
    /// Whether subtitles are on.
    bool subtitlesVisible() const;
    /// Shows subtitles this many seconds later than their time stamps say (earlier when negative); kept for later
    /// play requests.
    void setSubtitlesOffset(double seconds);
    /// The subtitle to draw now (Event_SubtitlesChanged tells when it changes): a text, or images with the
    /// rectangles they belong in on the graphics layer. Empty when none; the caller calls `free()` on it.
    Subtitles currentSubtitles() const;
    /// The teletext tracks of the current media.
    TracksInfoMap teletextTracks() const;
    /// Decodes teletext page `page` (two hexadecimal digits, 0x00-0xFF) of `magazine` (1-8); whenever it changes
    /// the Event_TeletextPageUpdated event comes with magazine x 256 + page. Another magazine stops decoding.
    /// Kept for later play requests.
    void setTeletextPage(int magazine, int page);
    /// The newest decoded page `page` of `magazine`, or null when it has not been received.
    QSharedPointer<TeletextPage> teletextPage(int magazine, int page) const;
    /// The teletext language (lower-case ISO 639-2 code) for tracks that name none; "eng" until set.
    void setDefaultTeletextLanguage(const QString& code);
    /// The RTSP server type for later "rtsp" requests: a dialect name ("norvale", "kasenna"), then "/" and
    /// "RAW/UDP" or "RAW/TCP" for the media transport, e.g. "kasenna/RAW/TCP"; empty leaves the defaults.
    void setRTSPServerType(const QString& type);
    /// Keeps adaptive streams between `minimum` and `maximum` bit/s, now and for later requests; 0 or less: no limit.
    void limitAdaptiveStreamingBitrates(int minimum, int maximum);
    /// Credentials for the sources that ask for them (Basic or Digest), kept in memory only: every request of the
    /// following play requests, and of the one under way, which answers Event_AuthenticationRequired with them.
    void setCredentials(const QString& user, const QString& password);
    /// Fills the current video track (codec and picture size); false without video.
    bool videoTrackInfo(TrackInfo& info) const;
    /// A copy of the picture on the screen's video window, scaled to `size` (the HD display's size when empty), as
    /// a 32-bit ARGB image that the caller owns and deletes; null when no picture is shown.
    NexusSurfaceImage* captureVideoFrame(const QSize& size = QSize());
    /// How the picture fits the video window; kept across restarts. False for an unknown mode.
    bool setAspectRatioMode(PlayerTypes::AspectRatioMode mode);
    /// The current aspect ratio mode (the stored one at start; Aspect_Auto when none is stored).
    PlayerTypes::AspectRatioMode aspectRatioMode() const;
    /// Where the picture goes, in pixels of the HD display; an empty rectangle is the whole display.
    bool setVideoWindow(const QRect& window);
    /// The video window set; empty for the whole display.
    QRect videoWindow() const;
    /// The full-frame window of the video being shown, in the coordinates of the graphics layer (the resolution
    /// given to Kestrel::init); a null rectangle when no video decoder runs.
    QRect getFullFrameWindow() const;

    /// Sets the volume, 0.0 to 1.0, of the given outputs; kept across restarts. False for a level out of range.
    bool setVolume(float level, PlayerTypes::AudioOutputs outputs = PlayerTypes::AudioOutput_All);
    /// The volume of the first of the given outputs.
    float volume(PlayerTypes::AudioOutputs outputs = PlayerTypes::AudioOutput_All) const;
    /// Mutes or unmutes every output; kept across restarts.
    void setMute(bool mute);
    /// Whether the outputs are muted.
    bool isMuted() const;
    /// Downmixes multichannel sound to stereo on every output, or not.
    void downmixAudio(bool downmix);
    /// When Dolby Digital Plus is transcoded to Dolby Digital for the digital outputs.
    void setTranscodeDDPtoDDMode(PlayerTypes::TranscodeDDPtoDDMode mode);

    /// A snapshot of the stream statistics; false when nothing plays.
    bool statistics(StreamStatistics& statistics) const;
    /// Pushes the stream statistics to the statistics delegate and writes them to `device` as one record
    /// (QDataStream: int stream source; bools playing and paused; 64-bit video and audio buffer usage, video and
    /// audio injection bit rates, input and stream bit rates, input overruns, position and duration in
    /// milliseconds, session id). False when nothing plays or the device takes nothing.
    bool sendRawStats(QIODevice* device);
    /// Whether the running play request is marked as premium content.
    bool isPlayingPremiumContent() const;

signals:
    /// The state changed.
    void stateChanged(Kestrel::PlayerTypes::State state);
    /// Something happened to the play request; see PlayerTypes::Event for the value.
    void event(Kestrel::PlayerTypes::Event event, int value);
    /// The same and more, with details: every event carries "sessionId", "url" and "value".
    void eventEx(int event, const QVariantMap& data);
    /// The first picture of the play request is on screen.
    void firstPictureDisplayed();

private:
    Player();
    Q_DISABLE_COPY(Player)

    PlayerImpl* d;
};

} // namespace Kestrel
