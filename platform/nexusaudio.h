#pragma once

#include <kestrel/codectype.h>
#include <kestrel/playertypes.h>

#include <nexus_platform.h>

#include <QList>
#include <QMap>

namespace Kestrel {

/// The box's audio: two decoders started together on one PID (the PCM decoder feeds the analogue output, the
/// compressed decoder HDMI and S/PDIF, as PCM or passed through), the three outputs, their routing per codec, volume
/// and mute. The object lives for the process and its settings with it; the decoders and outputs are opened on first
/// use, let go when the platform goes down and opened again when it comes back. Application thread only.
class NexusAudio {
public:
    struct OutputInstance {
        float level = 1.0f; ///< 0.0 to 1.0, as last set
        NEXUS_AudioOutputHandle output = nullptr;
    };

    /// The single instance; the platform must be up. Never destroyed.
    static NexusAudio* instance();

    NEXUS_AudioDecoderHandle pcmDecoder() const { return m_pcmDecoder; }
    NEXUS_AudioDecoderHandle compressedDecoder() const { return m_compressedDecoder; }

    /// Starts both decoders on `settings`; true when at least one started.
    bool start(NEXUS_AudioDecoderStartSettings* settings);
    /// Stops and flushes the decoders that run.
    void stop();
    void flush();
    /// The compressed decoder's status.
    bool status(NEXUS_AudioDecoderStatus* status);
    /// Whether either decoder still holds input it has not played out. The two take the same data but each at its
    /// own pace: the one feeding the analogue output may lag the other.
    bool holdsInput();
    /// Shuts the DAC and S/PDIF outputs down at the end of a play.
    void close();
    QList<NEXUS_AudioInputObject*> getInputs() const { return m_inputs; }
    const char* decoderHandleToString(NEXUS_AudioDecoderHandle decoder) const;
    const char* outputToString(NEXUS_AudioOutputHandle output) const;
    bool isMuted() const { return m_muted; }
    bool isDownmixed() const { return m_downmixed; }

    /// The audio codecs of `table` (codec, Nexus codec) that the open decoder decodes; empty without a decoder.
    QList<CodecType> supportedCodecs(const QList<QPair<CodecType, NEXUS_AudioCodec>>& table) const;

    // Routing.
    /// Stops the decoders and connects the outputs anew for `codec`.
    void reconnectDecoders(NEXUS_AudioCodec codec);
    void disconnectDecoders();
    void connectDecoder(NEXUS_AudioDecoderHandle decoder, NEXUS_AudioOutputHandle output,
                        NEXUS_AudioConnectorType type);
    /// Sets the downmix switch and the DD+ transcode mode; true when either changed. Connects nothing.
    bool enableDownmix(bool downmix, PlayerTypes::TranscodeDDPtoDDMode mode);

    // Volume and mute.
    /// Stores and applies `level` on the selected outputs; refused in pass-through.
    bool setVolumeLevel(float level, PlayerTypes::AudioOutputs outputs);
    /// The stored level of the first present output; -100 for a null `found`.
    float getVolumeLevel(bool* found) const;
    void applyVolumeLevel(float level, PlayerTypes::AudioOutput output);
    void applyVolumeLevel();
    void setAudioOutputVolume(NEXUS_AudioOutputHandle output, const char* name, NEXUS_AudioVolumeType type, int volume);
    void applyMuteSwitch(PlayerTypes::AudioOutput output);
    void applyMuteSwitch();
    void applyMuteSwitch(bool mute);
    void restoreVolumeState();

private:
    NexusAudio();
    ~NexusAudio();
    /// Takes the outputs from the platform's configuration and opens the two decoders.
    void open();
    /// Disconnects and closes the decoders and forgets the outputs: the platform is going down. Levels, mute,
    /// downmix and transcode mode stay.
    void release();
    static bool isMultichannel(NEXUS_AudioCodec codec);
    void setDecoderDelay(NEXUS_AudioDecoderHandle decoder);

    NEXUS_AudioDecoderHandle m_pcmDecoder = nullptr;
    NEXUS_AudioDecoderHandle m_compressedDecoder = nullptr;
    NEXUS_AudioOutputHandle m_hdmiOutput = nullptr;
    NEXUS_AudioOutputHandle m_dacOutput = nullptr;
    NEXUS_AudioOutputHandle m_spdifOutput = nullptr;
    bool m_muted = false;
    bool m_downmixed = false;
    PlayerTypes::TranscodeDDPtoDDMode m_transcodeMode = PlayerTypes::TranscodeDDPtoDD_Auto;
    QMap<PlayerTypes::AudioOutput, OutputInstance> m_outputs;
    NEXUS_AudioCodec m_codec = NEXUS_AudioCodec_eUnknown;
    QList<NEXUS_AudioInputObject*> m_inputs;
};

} // namespace Kestrel
