/*
 * Runs two Nexus audio decoders side by side and decides which of them feeds HDMI, the analog DAC
 * and S/PDIF, and in what form. open() takes the handles and release() gives them back, both
 * following the platform as it comes up and goes down. For a new codec reconnectDecoders() stops
 * the decoders and lays the routes, after which start() can run. The stored codec and the downmix
 * flag also steer volume and mute. Levels are kept apart from the handles, so they outlive a
 * platform restart.
 */
#include "platform/nexusaudio.h"

#include "core/log.h"
#include "platform/nexusdiagnostics.h"
#include "platform/nexusplatform.h"
#include "platform/permanentinstance.h"

#include <cmath>

namespace Kestrel {

namespace {

PermanentInstance<NexusAudio> g_instance;

constexpr unsigned kDecoderDelayMs = 50;
// The linear volume that stands for level 0; applyVolumeLevel() scales from here up to
// NEXUS_AUDIO_VOLUME_LINEAR_NORMAL.
constexpr int kLinearFloor = 236;
// The order matters to getVolumeLevel(), which answers for the first of these outputs that has a
// handle.
constexpr PlayerTypes::AudioOutput kOutputOrder[] = {PlayerTypes::AudioOutput_HDMI, PlayerTypes::AudioOutput_DAC,
                                                     PlayerTypes::AudioOutput_SPDIF};

const char* boolText(bool value) {
    return value ? "true" : "false";
}

} // namespace

NexusAudio* NexusAudio::instance() {
    return g_instance.get([] { return new NexusAudio; });
}

NexusAudio::NexusAudio() {
    // Each output gets its entry at full level before open() runs, because open() fills in only
    // the handles.
    for (PlayerTypes::AudioOutput out : kOutputOrder)
        m_outputs.insert(out, {1.0f, nullptr});
    open();
    // Nexus closes the decoders with the platform: handles kept past that reach freed objects.
    NexusPlatform* platform = NexusPlatform::instance();
    QObject::connect(platform, &NexusPlatform::goingDown, [this] { release(); });
    QObject::connect(platform, &NexusPlatform::cameUp, [this] { open(); });
}

void NexusAudio::open() {
    // A repeated cameUp must not open a decoder twice. One open decoder is enough to return, so
    // the other is tried again only after release().
    if (m_pcmDecoder || m_compressedDecoder)
        return;
    NEXUS_PlatformConfiguration configuration;
    NEXUS_Platform_GetConfiguration(&configuration);
    // A missing output leaves a null handle, which routing, volume and mute all skip, so the
    // remaining outputs still work.
    m_hdmiOutput =
        configuration.outputs.hdmi[0] ? NEXUS_HdmiOutput_GetAudioConnector(configuration.outputs.hdmi[0]) : nullptr;
    if (!m_hdmiOutput)
        KLOG(Error, Audio) << "Failed to get HDMI: no audio on HDMI !!!";
    m_outputs[PlayerTypes::AudioOutput_HDMI].output = m_hdmiOutput;
    m_dacOutput =
        configuration.outputs.audioDacs[0] ? NEXUS_AudioDac_GetConnector(configuration.outputs.audioDacs[0]) : nullptr;
    if (!m_dacOutput)
        KLOG(Error, Audio) << "Failed to get audio DAC: no audio on analog outputs !!!";
    m_outputs[PlayerTypes::AudioOutput_DAC].output = m_dacOutput;
    m_spdifOutput =
        configuration.outputs.spdif[0] ? NEXUS_SpdifOutput_GetConnector(configuration.outputs.spdif[0]) : nullptr;
    if (!m_spdifOutput)
        KLOG(Error, Audio) << "Failed to get SPDIF: no audio on SPDIF !!!";
    m_outputs[PlayerTypes::AudioOutput_SPDIF].output = m_spdifOutput;

    m_pcmDecoder = NEXUS_AudioDecoder_Open(0, nullptr);
    if (!m_pcmDecoder)
        KLOG(Emergency, Audio) << "Failed to open PCM decoder !!!";
    else
        setDecoderDelay(m_pcmDecoder);
    m_compressedDecoder = NEXUS_AudioDecoder_Open(1, nullptr);
    if (!m_compressedDecoder) {
        KLOG(Emergency, Audio) << "Failed to open compressed decoder !!!";
        return;
    }
    // The current settings are read first and one field is changed, so the other AC-3 settings
    // keep their values.
    NEXUS_AudioDecoderCodecSettings codecSettings;
    NEXUS_AudioDecoder_GetCodecSettings(m_compressedDecoder, NEXUS_AudioCodec_eAc3, &codecSettings);
    codecSettings.ac3.drcMode = NEXUS_AudioDecoderDolbyDrcMode_eRf;
    if (NEXUS_AudioDecoder_SetCodecSettings(m_compressedDecoder, &codecSettings) != NEXUS_SUCCESS)
        KLOG(Emergency, Audio) << "Failed to set Dolby decoder DRC mode to RF";
    setDecoderDelay(m_compressedDecoder);
}

NexusAudio::~NexusAudio() {
    release();
}

// Stops, detaches and closes, in that order, so no output is still fed by a decoder that is being
// closed. Every handle ends up null, which makes a second call, as from the destructor after
// goingDown, do nothing. Levels, mute and downmix stay as set.
void NexusAudio::release() {
    stop();
    disconnectDecoders();
    // Goes through the addresses of the members, since the members themselves must be set to null.
    for (NEXUS_AudioDecoderHandle* decoder : {&m_compressedDecoder, &m_pcmDecoder}) {
        if (*decoder)
            NEXUS_AudioDecoder_Close(*decoder);
        *decoder = nullptr;
    }
    m_hdmiOutput = m_dacOutput = m_spdifOutput = nullptr;
    for (OutputInstance& instance : m_outputs)
        instance.output = nullptr;
}

void NexusAudio::setDecoderDelay(NEXUS_AudioDecoderHandle decoder) {
    NEXUS_AudioDecoderSettings settings;
    NEXUS_AudioDecoder_GetSettings(decoder, &settings);
    settings.ptsOffsetMs = kDecoderDelayMs;
    NEXUS_AudioDecoder_SetSettings(decoder, &settings);
}

// Both decoders get the same settings, and a failure of one does not keep the other from starting.
// True means at least one runs, so some outputs may still be silent.
bool NexusAudio::start(NEXUS_AudioDecoderStartSettings* settings) {
    bool started = false;
    if (m_pcmDecoder) {
        if (const NEXUS_Error e = NEXUS_AudioDecoder_Start(m_pcmDecoder, settings))
            KLOG(Error, Audio) << "NEXUS_AudioDecoder_Start(PCM) failed:" << nexusErrorToString(e);
        else
            started = true;
    }
    if (m_compressedDecoder) {
        if (const NEXUS_Error e = NEXUS_AudioDecoder_Start(m_compressedDecoder, settings))
            KLOG(Error, Audio) << "NEXUS_AudioDecoder_Start(Compressed) failed:" << nexusErrorToString(e);
        else
            started = true;
    }
    return started;
}

void NexusAudio::stop() {
    for (NEXUS_AudioDecoderHandle decoder : {m_pcmDecoder, m_compressedDecoder}) {
        if (!decoder)
            continue;
        // Zeroed so that a failed query reads as not started; such a decoder is then left alone.
        NEXUS_AudioDecoderStatus status{};
        NEXUS_AudioDecoder_GetStatus(decoder, &status);
        if (status.started) {
            NEXUS_AudioDecoder_Stop(decoder);
            NEXUS_AudioDecoder_Flush(decoder);
        }
    }
}

void NexusAudio::flush() {
    if (m_pcmDecoder)
        KNEXUS_CHECK(Warning, Core, NEXUS_AudioDecoder_Flush(m_pcmDecoder), "NEXUS_AudioDecoder_Flush(m_pcmDecoder)");
    if (m_compressedDecoder)
        KNEXUS_CHECK(Warning, Core, NEXUS_AudioDecoder_Flush(m_compressedDecoder),
                     "NEXUS_AudioDecoder_Flush(m_compressedDecoder)");
}

// Speaks for the compressed decoder alone: without it the answer is false, even if the PCM decoder
// is running.
bool NexusAudio::status(NEXUS_AudioDecoderStatus* out) {
    if (!out)
        return false;
    if (!m_compressedDecoder) {
        KLOG(Error, Audio) << "Audio decoder was not opened.";
        return false;
    }
    if (const NEXUS_Error e = NEXUS_AudioDecoder_GetStatus(m_compressedDecoder, out)) {
        KLOG(Error, Audio) << "NEXUS_AudioDecoder_GetStatus() failed:" << nexusErrorToString(e);
        return false;
    }
    return true;
}

bool NexusAudio::holdsInput() {
    for (NEXUS_AudioDecoderHandle decoder : {m_pcmDecoder, m_compressedDecoder}) {
        // Left unset, so fifoDepth may be read only after the query has succeeded; the order of
        // the conditions below sees to that.
        NEXUS_AudioDecoderStatus status;
        if (decoder && NEXUS_AudioDecoder_GetStatus(decoder, &status) == NEXUS_SUCCESS && status.fifoDepth > 0)
            return true;
    }
    return false;
}

void NexusAudio::close() {
    if (m_dacOutput)
        NEXUS_AudioOutput_Shutdown(m_dacOutput);
    if (m_spdifOutput)
        NEXUS_AudioOutput_Shutdown(m_spdifOutput);
}

const char* NexusAudio::decoderHandleToString(NEXUS_AudioDecoderHandle decoder) const {
    return decoder == m_pcmDecoder ? "pcm" : "compressed";
}

const char* NexusAudio::outputToString(NEXUS_AudioOutputHandle output) const {
    // Null has to be ruled out first: an output that is missing has a null member, and a null
    // argument would match it and get its name.
    if (!output)
        return "NULL";
    if (output == m_dacOutput)
        return "dac";
    if (output == m_spdifOutput)
        return "spdif";
    if (output == m_hdmiOutput)
        return "hdmi";
    return "???";
}

QList<CodecType> NexusAudio::supportedCodecs(const QList<QPair<CodecType, NEXUS_AudioCodec>>& table) const {
    QList<CodecType> codecs;
    // Either decoder can answer; the compressed one is preferred. With neither open the list is
    // empty, the same as when nothing is supported.
    NEXUS_AudioDecoderHandle decoder = m_compressedDecoder ? m_compressedDecoder : m_pcmDecoder;
    if (!decoder)
        return codecs;
    for (const auto& row : table) {
        // A query that fails leaves this false, so the codec counts as not supported.
        bool supported = false;
        NEXUS_AudioDecoder_IsCodecSupported(decoder, row.second, &supported);
        if (supported)
            codecs << row.first;
    }
    return codecs;
}

// ---- Routing --------------------------------------------------------------------------------------------------------

bool NexusAudio::isMultichannel(NEXUS_AudioCodec codec) {
    // The codecs that may leave the box undecoded. All others are routed as stereo and force
    // downmix in enableDownmix().
    return codec == NEXUS_AudioCodec_eAc3 || codec == NEXUS_AudioCodec_eAc3Plus || codec == NEXUS_AudioCodec_eDts ||
           codec == NEXUS_AudioCodec_eDtsHd;
}

void NexusAudio::reconnectDecoders(NEXUS_AudioCodec codec) {
    // Stored before the routing because downmix and the volume offsets go by it as well. The
    // decoders are left stopped, so start() has to follow.
    m_codec = codec;
    stop();
    disconnectDecoders();

    NEXUS_PlatformConfiguration configuration;
    NEXUS_Platform_GetConfiguration(&configuration);
    NEXUS_HdmiOutputStatus hdmiStatus{}; // a failed query reads as no receiver
    if (configuration.outputs.hdmi[0] &&
        NEXUS_HdmiOutput_GetStatus(configuration.outputs.hdmi[0], &hdmiStatus) != NEXUS_SUCCESS)
        hdmiStatus = NEXUS_HdmiOutputStatus{};
    // Read at the time of the call: a receiver plugged in later affects the routes only when this
    // method runs again.
    const bool receiver = hdmiStatus.connected;
    const bool receiverTakesDdPlus = hdmiStatus.audioCodecSupported[NEXUS_AudioCodec_eAc3Plus];

    // The analog output takes decoded stereo from the PCM decoder in every mode; only HDMI and
    // S/PDIF vary below.
    connectDecoder(m_pcmDecoder, m_dacOutput, NEXUS_AudioConnectorType_eStereo);

    bool supported = false;
    if (isMultichannel(codec) && m_compressedDecoder)
        NEXUS_AudioDecoder_IsCodecSupported(m_compressedDecoder, codec, &supported);
    // AC-3 that the decoder supports passes through only with downmix off. DTS that it does not
    // support passes through even with downmix on, as there would be no decoded stereo to send.
    const bool passThrough = isMultichannel(codec) && (!supported || !m_downmixed);
    if (!passThrough) {
        connectDecoder(m_compressedDecoder, m_hdmiOutput, NEXUS_AudioConnectorType_eStereo);
        connectDecoder(m_compressedDecoder, m_spdifOutput, NEXUS_AudioConnectorType_eStereo);
        return;
    }
    KLOG(Info, Audio) << "Using passthru mode for audio";
    if (codec != NEXUS_AudioCodec_eAc3Plus) {
        connectDecoder(m_compressedDecoder, m_hdmiOutput, NEXUS_AudioConnectorType_eCompressed);
        connectDecoder(m_compressedDecoder, m_spdifOutput, NEXUS_AudioConnectorType_eCompressed);
        return;
    }
    // Dolby Digital Plus: S/PDIF takes Dolby Digital from the PCM decoder; HDMI takes DD+ where the receiver can.
    NEXUS_AudioDecoderHandle hdmiSource = m_compressedDecoder;
    // With a receiver, "always" picks the PCM decoder even if DD+ is accepted; otherwise the
    // receiver's abilities decide. Without a receiver HDMI stays on the compressed decoder in
    // either mode.
    if (receiver && m_transcodeMode == PlayerTypes::TranscodeDDPtoDD_Always) {
        KLOG(Info, Audio) << "Always transcoding Dolby Digital Plus to Dolby Digital";
        hdmiSource = m_pcmDecoder;
    } else if (receiver && !receiverTakesDdPlus) {
        KLOG(Info, Audio) << "HDMI peer does not support Dolby Digital Plus, transcoding to Dolby Digital";
        hdmiSource = m_pcmDecoder;
    }
    KLOG(Info, Audio) << "S/PDIF does not support Dolby Digital Plus, transcoding to Dolby Digital";
    connectDecoder(hdmiSource, m_hdmiOutput, NEXUS_AudioConnectorType_eCompressed);
    connectDecoder(m_pcmDecoder, m_spdifOutput, NEXUS_AudioConnectorType_eCompressed);
}

void NexusAudio::disconnectDecoders() {
    const struct {
        NEXUS_AudioOutputHandle output;
        const char* label;
    } outputs[] = {{m_dacOutput, "PCM"}, {m_spdifOutput, "SPDIF"}, {m_hdmiOutput, "HDMI"}};
    for (const auto& o : outputs)
        if (o.output && NEXUS_AudioOutput_RemoveAllInputs(o.output) != NEXUS_SUCCESS)
            KLOG(Warning, Audio) << "Failed to remove all inputs for" << o.label << "output !!!";
    m_inputs.clear();
}

void NexusAudio::connectDecoder(NEXUS_AudioDecoderHandle decoder, NEXUS_AudioOutputHandle output,
                                NEXUS_AudioConnectorType type) {
    if (!output)
        return;
    NEXUS_AudioInputHandle connector = decoder ? NEXUS_AudioDecoder_GetConnector(decoder, type) : nullptr;
    if (!connector) {
        KLOG(Error, Audio) << Q_FUNC_INFO << decoderHandleToString(decoder) << outputToString(output)
                           << (type ? "compressed" : "stereo") << "failed to get connector !!!";
        return;
    }
    if (const NEXUS_Error e = NEXUS_AudioOutput_AddInput(output, connector))
        KLOG(Error, Audio) << Q_FUNC_INFO << "Failed to set inputs for" << static_cast<const void*>(output)
                           << "output:" << nexusErrorToString(e) << "!!!";
    // One connector can feed two outputs, as the compressed decoder's stereo connector does for
    // HDMI and S/PDIF, but it is listed once.
    if (!m_inputs.contains(connector))
        m_inputs << connector;
}

// Stores the choices and returns whether one of them changed. The routes are not touched here: a
// change reaches them at the next reconnectDecoders().
bool NexusAudio::enableDownmix(bool downmix, PlayerTypes::TranscodeDDPtoDDMode mode) {
    if (!isMultichannel(m_codec)) {
        KLOG(Info, Audio) << Q_FUNC_INFO << "Downmix force enable! because of not multi channel codec";
        downmix = true;
    }
    bool changed = false;
    if (downmix != m_downmixed) {
        KLOG(Info, Audio) << "Setting" << (downmix ? "downmix" : "pass-through") << "for audio";
        m_downmixed = downmix;
        // A level of 0 mutes only while downmixing, so flipping the flag can change the mute state
        // of an output.
        applyMuteSwitch();
        changed = true;
    }
    if (mode == m_transcodeMode)
        return changed;
    KLOG(Info, Audio) << "Setting" << (mode == PlayerTypes::TranscodeDDPtoDD_Always ? "always" : "auto")
                      << "transcode DD+ to DD";
    m_transcodeMode = mode;
    return true;
}

// ---- Volume and mute ------------------------------------------------------------------------------------------------

bool NexusAudio::setVolumeLevel(float level, PlayerTypes::AudioOutputs outputs) {
    // Compressed data cannot be scaled, so the request is refused and the stored levels stay as
    // they were.
    if (!m_downmixed) {
        KLOG(Error, Audio) << "Setting volume is impossible. Reason: downmix is disabled. Pass-through mode.";
        return false;
    }
    // Clamps to 0..1: 1.3 becomes 1 and -0.2 becomes 0. NaN fails both comparisons and also ends
    // as 0.
    level = level > 1.0f ? 1.0f : (level > 0.0f ? level : 0.0f);
    bool handled = false;
    for (PlayerTypes::AudioOutput out : kOutputOrder) {
        if (!outputs.testFlag(out) || !m_outputs.contains(out))
            continue;
        // Stored even if the output has no handle at the moment; restoreVolumeState() can send it
        // once there is one.
        m_outputs[out].level = level;
        applyVolumeLevel(level, out);
        // Follows each new level because 0 must mute the output and a higher level must lift that
        // mute again.
        applyMuteSwitch(out);
        handled = true;
    }
    return handled;
}

// The caller should go by `found`: 0.0 is returned when no output has a handle, but it is also a
// valid level. A null `found` gives -100.
float NexusAudio::getVolumeLevel(bool* found) const {
    if (!found)
        return -100.0f;
    *found = false;
    for (PlayerTypes::AudioOutput out : kOutputOrder) {
        const OutputInstance instance = m_outputs.value(out);
        if (instance.output) {
            *found = true;
            return instance.level; // what was set, whatever volume type the output holds
        }
    }
    return 0.0f;
}

void NexusAudio::applyVolumeLevel(float level, PlayerTypes::AudioOutput out) {
    const NEXUS_AudioOutputHandle output = m_outputs.value(out).output;
    if (!output)
        return;
    NEXUS_PlatformSettings settings;
    NEXUS_Platform_GetSettings(&settings);
    const int mode = settings.loudnessMode;
    if (mode == NEXUS_AudioLoudnessMode_eAtscA85 || mode == NEXUS_AudioLoudnessMode_eEbuR128) {
        const bool dac = out == PlayerTypes::AudioOutput_DAC;
        const bool dolby = m_codec == NEXUS_AudioCodec_eAc3 || m_codec == NEXUS_AudioCodec_eAc3Plus;
        // The offset depends on the output, the loudness mode and the codec, so the same level can
        // give another volume after a codec change.
        int offset = dac ? -300 : -1100;
        if (mode == NEXUS_AudioLoudnessMode_eEbuR128 && !dolby)
            offset = dac ? 0 : -800;
        // In hundredths of a dB. Level 0.5 on HDMI in ATSC A/85 mode gives 1000 - 2000 - 1100 =
        // -2100, or -21 dB. Level 0 lies just 20 dB below level 1; the silence comes from
        // applyMuteSwitch().
        const int volume = int(level * 2000.0f - 2000.0f + float(offset));
        setAudioOutputVolume(output, outputToString(output), NEXUS_AudioVolumeType_eDecibel, volume);
        return;
    }
    // Level 0 gives 236, level 1 gives NEXUS_AUDIO_VOLUME_LINEAR_NORMAL, and 0.5 the midpoint
    // between them.
    const int volume = int(float(kLinearFloor) + float(NEXUS_AUDIO_VOLUME_LINEAR_NORMAL - kLinearFloor) * level);
    setAudioOutputVolume(output, outputToString(output), NEXUS_AudioVolumeType_eLinear, volume);
}

void NexusAudio::applyVolumeLevel() {
    for (auto it = m_outputs.constBegin(); it != m_outputs.constEnd(); ++it)
        applyVolumeLevel(it.value().level, it.key());
}

void NexusAudio::setAudioOutputVolume(NEXUS_AudioOutputHandle output, const char* name, NEXUS_AudioVolumeType type,
                                      int volume) {
    if (!output)
        return;
    KLOG(Info, Audio) << "output" << name << "volume set to" << volume
                      << (type == NEXUS_AudioVolumeType_eLinear ? "linear" : "[1/100] dB");
    // Volume and mute share one settings structure, so it is read before it is changed; writing a
    // fresh one would lose the mute state.
    NEXUS_AudioOutputSettings settings;
    NEXUS_AudioOutput_GetSettings(output, &settings);
    settings.volumeType = type;
    settings.leftVolume = settings.rightVolume = volume;
    NEXUS_AudioOutput_SetSettings(output, &settings);
}

void NexusAudio::applyMuteSwitch(PlayerTypes::AudioOutput out) {
    if (!m_outputs.contains(out) || !m_outputs.value(out).output)
        return;
    const OutputInstance instance = m_outputs.value(out);
    // The mute command silences an output in both modes. Level 0 does so only while downmixing: in
    // pass-through an output last set to 0 plays on, since its level does not apply there.
    const bool muted = m_muted || (qFuzzyIsNull(instance.level) && m_downmixed);
    KLOG(Debug, Audio) << Q_FUNC_INFO << "Command to mute:" << boolText(m_muted)
                       << ", Output :" << outputToString(instance.output) << ", Volume:" << instance.level
                       << ", Downmix:" << boolText(m_downmixed) << ", Currently muted: " << boolText(muted);
    NEXUS_AudioOutputSettings settings;
    NEXUS_AudioOutput_GetSettings(instance.output, &settings);
    settings.muted = muted;
    NEXUS_AudioOutput_SetSettings(instance.output, &settings);
}

void NexusAudio::applyMuteSwitch() {
    for (auto it = m_outputs.constBegin(); it != m_outputs.constEnd(); ++it)
        applyMuteSwitch(it.key());
}

void NexusAudio::applyMuteSwitch(bool mute) {
    // Kept, so that later level or downmix changes do not undo the mute command.
    m_muted = mute;
    applyMuteSwitch();
}

// Sends the stored levels and mute state to the outputs again. open() fetches new handles without
// doing this.
void NexusAudio::restoreVolumeState() {
    applyVolumeLevel();
    applyMuteSwitch();
}

} // namespace Kestrel
