/*
 * Keeps volume per output, mute, downmix and transcode mode in members and pushes them to
 * NexusAudio. The constructor loads volumes and mute from the persistent environment; downmix and
 * transcode mode are not stored and start at their defaults. Each setter updates its member first,
 * then calls apply(), which sends everything again, so PlayerImpl can call it after starting an
 * audio decoder.
 */
#include "player/playeraudiosettings.h"

#include "core/log.h"
#include "kestrel/persistentenv.h"
#include "platform/nexusaudio.h"
#include "platform/nexusplatform.h"

namespace Kestrel {

using namespace PlayerTypes;

namespace {

constexpr float kDefaultVolume = 1.0f;
const char* const kMuteKey = "player.audio.mute";
const char* const kVolumeKey = "player.audio.volume";

struct OutputKey {
    AudioOutput output;
    const char* key;
};
// The order matters: volume() answers for the first entry that matches its mask.
constexpr OutputKey kOutputKeys[] = {
    {AudioOutput_HDMI, "player.audio.volume.HDMI"},
    {AudioOutput_DAC, "player.audio.volume.DAC"},
    {AudioOutput_SPDIF, "player.audio.volume.SPDIF"},
};

float storedVolume(const char* key, float fallback) {
    bool ok = false;
    const float level = get_persistent_env(key, &ok).toFloat(&ok);
    // An unset or non-numeric entry fails toFloat, and NaN fails both comparisons, so each yields
    // the fallback.
    return ok && level >= 0.0f && level <= 1.0f ? level : fallback;
}

} // namespace

PlayerAudioSettings::PlayerAudioSettings() {
    const float common = storedVolume(kVolumeKey, kDefaultVolume);
    for (const OutputKey& entry : kOutputKeys)
        m_volume.insert(entry.output, storedVolume(entry.key, common));
    m_mute = get_persistent_env(kMuteKey) == QLatin1String("1");
}

bool PlayerAudioSettings::setVolume(float level, AudioOutputs outputs) {
    // Written as a negated range test so that NaN is refused too.
    if (!(level >= 0.0f && level <= 1.0f)) {
        KLOG(Warning, Audio) << "volume out of range:" << level;
        return false;
    }
    for (const OutputKey& entry : kOutputKeys) {
        if (outputs & entry.output) {
            m_volume[entry.output] = level;
            set_persistent_env(entry.key, QString::number(double(level)));
        }
    }
    // The common level is only the fallback for outputs without an entry of their own, so setting
    // DAC alone to 0.5 leaves it untouched.
    if ((outputs & AudioOutput_All) == AudioOutput_All)
        set_persistent_env(kVolumeKey, QString::number(double(level)));
    apply();
    return true;
}

float PlayerAudioSettings::volume(AudioOutputs outputs) const {
    for (const OutputKey& entry : kOutputKeys) {
        if (outputs & entry.output)
            return m_volume.value(entry.output, kDefaultVolume);
    }
    // An empty mask reads as HDMI.
    return m_volume.value(AudioOutput_HDMI, kDefaultVolume);
}

void PlayerAudioSettings::setMute(bool mute) {
    m_mute = mute;
    set_persistent_env(kMuteKey, mute ? QStringLiteral("1") : QStringLiteral("0"));
    apply();
}

void PlayerAudioSettings::setDownmix(bool downmix) {
    m_downmix = downmix;
    apply();
}

void PlayerAudioSettings::setTranscodeMode(TranscodeDDPtoDDMode mode) {
    // Any value other than Always becomes Auto.
    m_transcode = mode == TranscodeDDPtoDD_Always ? TranscodeDDPtoDD_Always : TranscodeDDPtoDD_Auto;
    apply();
}

void PlayerAudioSettings::apply() const {
    if (!NexusPlatform::instance()->isInitialized())
        return; // applied when the decoders start
    NexusAudio* audio = NexusAudio::instance();
    // Set before isDownmixed() is asked, since that answer decides whether volumes are sent.
    audio->enableDownmix(m_downmix, m_transcode);
    if (audio->isDownmixed()) { // passed-through sound has no volume of ours
        for (auto it = m_volume.constBegin(); it != m_volume.constEnd(); ++it)
            audio->setVolumeLevel(it.value(), it.key());
    }
    audio->applyMuteSwitch(m_mute);
}

} // namespace Kestrel
