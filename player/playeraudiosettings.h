#pragma once

#include "kestrel/playertypes.h"

#include <QMap>

namespace Kestrel {

/// What the application asked of the sound: volume per output, mute, downmix and Dolby Digital Plus transcoding.
/// The wish is kept here, stored in the board environment, and applied to the audio platform whenever the decoders
/// were reconnected, since reconnecting resets what the platform holds.
///
/// Application thread.
class PlayerAudioSettings {
public:
    /// Reads the stored wish ("player.audio.volume", "player.audio.volume.HDMI", ..., "player.audio.mute").
    PlayerAudioSettings();

    /// Sets the volume (0.0 to 1.0) of the given outputs; false for a level out of range.
    bool setVolume(float level, PlayerTypes::AudioOutputs outputs);
    /// The volume of the first of the given outputs.
    float volume(PlayerTypes::AudioOutputs outputs) const;
    void setMute(bool mute);
    bool isMuted() const { return m_mute; }
    void setDownmix(bool downmix);
    bool downmix() const { return m_downmix; }
    void setTranscodeMode(PlayerTypes::TranscodeDDPtoDDMode mode);
    PlayerTypes::TranscodeDDPtoDDMode transcodeMode() const { return m_transcode; }

    /// Hands the whole wish to the audio platform, if it is up.
    void apply() const;

private:
    QMap<PlayerTypes::AudioOutput, float> m_volume;
    bool m_mute = false;
    bool m_downmix = false;
    PlayerTypes::TranscodeDDPtoDDMode m_transcode = PlayerTypes::TranscodeDDPtoDD_Auto;
};

} // namespace Kestrel
