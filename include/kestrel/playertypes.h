#pragma once

#include "kestrel/global.h"

#include <QMap>
#include <QMetaType>
#include <QString>
#include <QUrl>
#include <QVariantMap>

namespace Kestrel {

/// The public enumerations and records of the player.
namespace PlayerTypes {

/// The player's state, as reported by `Player::stateChanged`.
enum State : int {
    Idle = 0,        ///< Nothing plays
    Starting = 1,    ///< A play request was accepted; the injector is looking for its streams
    Started = 2,     ///< The streams are known and the decoders are being started
    Playing = 3,     ///< Decoding at normal speed
    Paused = 4,      ///< Decoding stopped on a picture
    Trick = 5,       ///< Playing at a speed other than 1
    Positioning = 6, ///< A seek is in progress
};

/// The events of `Player::event`. The value that comes with each is described here; events without a description
/// carry 0.
enum Event : int {
    Event_None = 0,
    Event_Error = 1,                    ///< The play request was lost; the value is an ErrorCode. The player is Idle.
    Event_AboutToStop = 2,              ///< A stop was requested; the player resets next
    Event_SubtitlesDecodingStarted = 3, ///< The subtitle decoder started
    Event_EndOfMedia = 4,               ///< The media has played out to its end
    Event_TracksUpdated = 5,            ///< The track lists changed; ask `Player::audioTracks()` etc. again
    Event_SubtitlesDecodingStopped = 6, ///< The subtitle decoder stopped
    Event_DurationUpdated = 7,          ///< `Player::duration()` has a new value
    Event_BufferingStarted = 8,         ///< The decoders ran dry; playback waits for data
    Event_BufferingFinished = 9,        ///< Enough data arrived; playback goes on
    Event_OutOfSignal = 10,             ///< The source stopped delivering data
    Event_PositionAdjusted = 11,        ///< The position jumped (a seek finished or a discontinuity)
    Event_SubtitlesChanged = 12,        ///< Subtitles were shown (bit 0 of the value set) or hidden (clear)
    Event_ArtworkUpdated = 13,          ///< `Player::currentArtwork()` has changed
    Event_BitratesUpdated = 14,         ///< The adaptive stream's list of bitrates changed
    Event_AuthenticationRequired = 15,  ///< The source asks for credentials; see `Player::setCredentials`
    Event_DataLevelChanged = 16,        ///< The adaptive stream's buffer level changed
    Event_IndexBuildDone = 17,          ///< The seek index of a track is ready; the value is the track's PID
    Event_TeletextPageUpdated = 18,     ///< A watched teletext page changed; the value is magazine x 256 + page
    Event_IndexBuildFailed = 19,        ///< The seek index of a track could not be built; the value is its PID
    Event_DecodingStarted = 20,         ///< The decoders produce output; the state is Playing
};

/// The extended events of `Player::eventEx`, numbered after the plain ones. Every plain event is also sent as an
/// extended event of the same number, whose data holds "sessionId", "url" and "value".
enum EventEx : int {
    EventEx_StreamBandwidthChanged = 24, ///< Data: "sessionId", "url", "oldBandwidth", "newBandwidth" (bit/s)
};

/// The value of Event_Error.
enum ErrorCode : int {
    Error_None = 0,
    Error_ConnectionTerminated = 1, ///< The source went away during playback, or failed in general
    Error_StartFailed = 2,          ///< The source could not be opened or found no streams in time
    Error_MediaNotFound = 3,        ///< The source reported that the media does not exist
};

/// Which decoder set a play request is for. The box has one video decoder: only MainPlayer plays.
enum PlayerType : int {
    MainPlayer = 0,
    PictureInPicturePlayer = 1,
    MosaicPlayer = 2,
};

/// Audio outputs, as bits.
enum AudioOutput : int {
    AudioOutput_None = 0,
    AudioOutput_HDMI = 1,
    AudioOutput_DAC = 2,
    AudioOutput_SPDIF = 4,
    AudioOutput_All = AudioOutput_HDMI | AudioOutput_DAC | AudioOutput_SPDIF,
};
Q_DECLARE_FLAGS(AudioOutputs, AudioOutput)

/// When Dolby Digital Plus is transcoded to Dolby Digital for the digital outputs. Other values mean Auto.
enum TranscodeDDPtoDDMode : int {
    TranscodeDDPtoDD_Auto = 1, ///< Only when the receiver cannot take Dolby Digital Plus
    TranscodeDDPtoDD_Always = 2,
};

/// How the picture is fitted into the video window.
enum AspectRatioMode : int {
    Aspect_Auto = 0,    ///< As the stream and the display ask (letter box or pillar box)
    Aspect_Full = 1,    ///< Stretched to fill the window
    Aspect_Zoom = 2,    ///< Scaled up until the window is filled, the overhang cut off
    Aspect_4x3Safe = 3, ///< Scaled down into the 4:3-safe area of the window
};

/// Flag bits of PlayArgs::flags.
enum PlayFlag : int {
    PlayFlag_Looped = 1, ///< Start again at the beginning when a local recording ends
};

/// One play request.
struct KESTREL_EXPORT PlayArgs {
    QUrl url;                      ///< What to play
    double startOffset = 0.0;      ///< Seconds from the start; for live time-shift, 0 or negative from live
    quint16 audioPid = 0xFFFF;     ///< The audio track wanted, 0xFFFF for the player's choice
    quint16 subtitlesPid = 0xFFFF; ///< The subtitle track wanted, 0xFFFF for none
    PlayerType playerType = MainPlayer;
    int flags = 0;                      ///< PlayFlag bits
    bool pauseLive = false;             ///< Keep a time-shift buffer so that live streams can be paused
    bool probe = false;                 ///< Probe HTTP sources for HLS and DASH before choosing how to read them
    bool premium = false;               ///< Premium content: played only where the outputs allow it
    bool freezeVideo = false;           ///< Leave the last picture on screen when this request stops
    double durationHint = -1.0;         ///< The media's duration in seconds when the caller knows it, else -1
    qint64 sourceSize = -1;             ///< The media's size in bytes when the caller knows it, else -1
    QString mimeType;                   ///< The media's MIME type when the caller knows it
    QMap<QString, QString> httpHeaders; ///< Extra request headers for HTTP sources
    QVariantMap values;                 ///< Named options for particular sources, e.g. "switchIFrameMode"

    /// Whether the request is looped (PlayFlag_Looped).
    bool isLooped() const { return flags & PlayFlag_Looped; }
};

/// The name of a state ("Idle", "Starting", ...), "Unknown" for another value.
KESTREL_EXPORT const char* stateName(int state);
/// The name of an event ("Error", "AboutToStop", ...), "Unknown" for another value.
KESTREL_EXPORT const char* eventName(int event);

} // namespace PlayerTypes

} // namespace Kestrel

Q_DECLARE_OPERATORS_FOR_FLAGS(Kestrel::PlayerTypes::AudioOutputs)
Q_DECLARE_METATYPE(Kestrel::PlayerTypes::State)
Q_DECLARE_METATYPE(Kestrel::PlayerTypes::Event)
Q_DECLARE_METATYPE(Kestrel::PlayerTypes::PlayArgs)
