/*
 * Runs the audio decoders for one stream and reports what they do as audio events. Starting
 * translates the codec, opens the input, connects the decoders, sets the callbacks and only then
 * starts decoding; stopping takes this down from the callbacks to the input. Callbacks arrive on a
 * Nexus thread and pass through the relay to a slot in the companion's thread, which turns them
 * into events.
 */
#include "player/playeraudiocompanion.h"

#include "core/log.h"
#include "injectors/ts/pesheader.h"
#include "platform/nexusaudio.h"

#include <nexus_audio.h>

namespace Kestrel {

namespace {

// These numbers travel through Nexus as the callback's parameter and come back in
// onDecoderCallback().
enum DecoderCallback : int {
    Callback_FirstPts = 1,
    Callback_Underflow = 2,
    Callback_SourceChanged = 3,
};

constexpr unsigned kAudioStreamId = Ts::kDecoderAudioStreamId;
constexpr unsigned kPrivateStreamId = 0xBD; // AC-3, E-AC-3 and DTS travel as private stream 1
constexpr unsigned kAudioPlaypump = 1;

struct AudioCodecRow {
    CodecType type;
    NEXUS_AudioCodec codec;
};

constexpr AudioCodecRow kAudioCodecs[] = {
    {CodecType_Audio_MPEG1, NEXUS_AudioCodec_eMpeg},       {CodecType_Audio_MPEG2, NEXUS_AudioCodec_eMpeg},
    {CodecType_Audio_MP3, NEXUS_AudioCodec_eMp3},          {CodecType_Audio_AAC, NEXUS_AudioCodec_eAacPlusAdts},
    {CodecType_Audio_AAC_LATM, NEXUS_AudioCodec_eAacPlus}, {CodecType_Audio_AC3, NEXUS_AudioCodec_eAc3},
    {CodecType_Audio_EAC3, NEXUS_AudioCodec_eAc3Plus},     {CodecType_Audio_DTS, NEXUS_AudioCodec_eDts},
    {CodecType_Audio_WMA, NEXUS_AudioCodec_eWmaPro},       {CodecType_Audio_Vorbis, NEXUS_AudioCodec_eVorbis},
    {CodecType_Audio_FLAC, NEXUS_AudioCodec_eFlac},        {CodecType_Audio_PCM, NEXUS_AudioCodec_ePcm},
};

NEXUS_AudioCodec nexusAudioCodec(CodecType type) {
    for (const AudioCodecRow& row : kAudioCodecs) {
        if (row.type == type)
            return row.codec;
    }
    // Makes start() refuse the codec before it has opened anything.
    return NEXUS_AudioCodec_eUnknown;
}

// The input is opened for this id, so it must match the one in the PES headers, or the decoder
// gets no data: E-AC-3 needs 0xBD, AAC the common audio id.
unsigned streamIdFor(CodecType type) {
    switch (type) {
    case CodecType_Audio_AC3:
    case CodecType_Audio_EAC3:
    case CodecType_Audio_DTS:
        return kPrivateStreamId;
    default:
        return kAudioStreamId;
    }
}

} // namespace

PlayerAudioCompanion::PlayerAudioCompanion(QObject* parent)
    : DecoderCompanion(parent) {
    m_context = CallbackRelay::add(this);
}

PlayerAudioCompanion::~PlayerAudioCompanion() {
    // Before forget(), since stopping takes the callbacks, and this context with them, out of the
    // decoder.
    stop();
    CallbackRelay::forget(m_context);
}

void PlayerAudioCompanion::callback(void* context, int what) {
    // Must not touch the companion, which may be going away in its own thread. The slot is found
    // by name at run time: renaming it without this string still compiles, but callbacks no longer
    // arrive.
    CallbackRelay::post(context, "onDecoderCallback", what);
}

void PlayerAudioCompanion::setCallbacks(bool on) {
    NEXUS_AudioDecoderHandle decoder = NexusAudio::instance()->compressedDecoder();
    if (!decoder)
        return;
    NEXUS_AudioDecoderSettings settings;
    // Read first, so settings other than the three callbacks stay as they are.
    NEXUS_AudioDecoder_GetSettings(decoder, &settings);
    const auto set = [&](NEXUS_CallbackDesc& desc, int what) {
        desc.callback = on ? &PlayerAudioCompanion::callback : nullptr;
        desc.context = on ? m_context : nullptr;
        desc.param = what;
    };
    set(settings.firstPts, Callback_FirstPts);
    set(settings.fifoUnderflow, Callback_Underflow);
    set(settings.sourceChanged, Callback_SourceChanged);
    if (NEXUS_AudioDecoder_SetSettings(decoder, &settings) != NEXUS_SUCCESS)
        KLOG(Warning, Audio) << "cannot set the audio decoder's callbacks";
}

bool PlayerAudioCompanion::start(NexusDecoderPipeline* pipeline, CodecType codec, qint64 firstPlayedPts) {
    NexusAudio* audio = NexusAudio::instance();
    const NEXUS_AudioCodec nexusCodec = nexusAudioCodec(codec);
    if (nexusCodec == NEXUS_AudioCodec_eUnknown) {
        KLOG(Error, Audio) << "no audio decoder for" << codecTypeToString(codec);
        return false;
    }
    if (!audio->compressedDecoder() && !audio->pcmDecoder()) {
        KLOG(Error, Audio) << "the audio decoders are not open";
        return false;
    }
    if (!pipeline || !openInput(kAudioPlaypump, pipeline, streamIdFor(codec)))
        return false;
    audio->reconnectDecoders(nexusCodec);
    audio->restoreVolumeState();
    // Before the decoders start, so the first time stamp cannot pass unreported.
    setCallbacks(true);
    NEXUS_AudioDecoderStartSettings settings;
    NEXUS_AudioDecoder_GetDefaultStartSettings(&settings);
    settings.codec = nexusCodec;
    settings.pidChannel = pidChannel();
    settings.stcChannel = stcHandle();
    settings.firstPlayedPts = firstPlayedPts;
    // Undone here because stop() does nothing until the companion counts as started.
    if (!audio->start(&settings)) {
        setCallbacks(false);
        closeInput();
        return false;
    }
    m_codec = codec;
    setStarted(true);
    KLOG(Info, Audio) << "audio decoders started for" << codecTypeToString(codec);
    return true;
}

void PlayerAudioCompanion::stop() {
    if (!isStarted())
        return;
    NexusAudio* audio = NexusAudio::instance();
    setCallbacks(false);
    audio->stop();
    // After the decoders have stopped, as they use its PID channel and clock. It also clears the
    // started flag, so a second stop() emits no second event.
    closeInput();
    emit audioEvent(AudioEvent(AudioEvent::DecodingStopped));
}

void PlayerAudioCompanion::flush() {
    // The playpump goes first: in the other order the emptied decoders could take old data from
    // it.
    flushInput();
    NexusAudio::instance()->flush();
}

qint64 PlayerAudioCompanion::lastPts() const {
    NEXUS_AudioDecoderStatus status;
    // -1 stands for "no time stamp", because 0 is a valid one.
    if (!isStarted() || !NexusAudio::instance()->status(&status) || !status.ptsValid)
        return -1;
    return qint64(status.pts);
}

bool PlayerAudioCompanion::isDrained() const {
    // Both places count: data that has left the playpump may still wait in the decoders.
    return isInputEmpty() && !NexusAudio::instance()->holdsInput();
}

void PlayerAudioCompanion::onDecoderCallback(int what) {
    // A call queued before stop() can still arrive after it, and would report decoding after
    // DecodingStopped.
    if (!isStarted())
        return;
    switch (what) {
    case Callback_FirstPts:
        emit audioEvent(AudioEvent(AudioEvent::DecodingStarted));
        break;
    case Callback_Underflow:
        emit audioEvent(AudioEvent(AudioEvent::BufferEmpty));
        break;
    case Callback_SourceChanged:
        emit audioEvent(AudioEvent(AudioEvent::CodecChanged, m_codec));
        break;
    default:
        break;
    }
}

} // namespace Kestrel
