#pragma once

#include "injectors/injectorevents.h"
#include "player/decodercompanion.h"

namespace Kestrel {

/// Runs the audio decoders for one play request: feeds them from the injector's audio pipeline and starts them on
/// the shared clock with the outputs routed for the codec. The only user of the audio platform during playback.
///
/// Application thread.
class PlayerAudioCompanion : public DecoderCompanion {
    Q_OBJECT
public:
    explicit PlayerAudioCompanion(QObject* parent = nullptr);
    ~PlayerAudioCompanion() override;

    /// Opens the input, routes the outputs for `codec` and starts decoding.
    /// `firstPlayedPts`: the 33-bit stamp of the first sound to play, that before it decoded and not played; -1:
    /// all of it.
    bool start(NexusDecoderPipeline* pipeline, CodecType codec, qint64 firstPlayedPts = -1);
    /// Stops decoding and closes the input. Repeatable.
    void stop();
    void flush();
    /// The PTS of the audio played (90 kHz, 32 low bits); -1 when unknown.
    qint64 lastPts() const;
    /// Nothing is left to decode.
    bool isDrained() const;

signals:
    void audioEvent(Kestrel::AudioEvent event);

private slots:
    void onDecoderCallback(int what);

private:
    static void callback(void* context, int what);
    void setCallbacks(bool on);

    void* m_context = nullptr;
    CodecType m_codec = CodecType_None;
};

} // namespace Kestrel
