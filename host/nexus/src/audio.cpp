// Audio decoders and outputs. Each decoder decodes on its own (both may run on one PID channel); at presentation it
// hands stereo samples to the outputs fed by its stereo connector, volume and mute applied, and the compressed frames
// to the outputs fed by its compressed connector. Decoder 0, the primary one, gives on its compressed connector what
// an S/PDIF link carries: Dolby Digital Plus re-encoded as Dolby Digital, every other codec as it came; decoder 1
// passes every stream through unchanged.
#include "decoder.h"
#include "unwrap.h"

#include "nexus_platform.h"

#include <cmath>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

using namespace nexus;

namespace {

// Handed to DecoderCore as the queue's capacity. It counts packets, not bytes, so the fifoSize
// that NEXUS_AudioDecoder_GetStatus reports is a separate, fixed figure.
constexpr size_t kAudioQueuePackets = 64;
constexpr unsigned kDecoders = 2;
constexpr unsigned kPrimaryDecoder = 0;
constexpr int64_t kDolbyDigitalBitRate = 640000; // the most an S/PDIF link takes

struct AudioFifoDeleter {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
// The outputs that feedOutputs, compressedWanted, NEXUS_AudioDecoder_Close and stopDataPath walk
// through. An output left out here would get no sound and would keep pointers to closed decoders.
const NexusSim_Part kOutputs[] = {NexusSim_Part_eHdmiOutput, NexusSim_Part_eAudioDac, NexusSim_Part_eSpdifOutput};

struct SwrDeleter {
    // swr_free takes the address of a pointer and nulls it, so it is given the address of the
    // parameter, a local copy.
    void operator()(SwrContext* s) const { swr_free(&s); }
};

// FLAC, Vorbis and WMA frames come whole, PCM is not decoded: the other codecs are cut into frames by a parser.
bool framedByParser(AVCodecID id) {
    // Two choices hang on this answer: whether decode creates a parser at all, and whether the
    // compressed connector presents whole packets or the single frames that the parser cuts out of
    // them.
    return id != AV_CODEC_ID_FLAC && id != AV_CODEC_ID_VORBIS && id != AV_CODEC_ID_WMAV2 && id != AV_CODEC_ID_WMAPRO &&
           id != AV_CODEC_ID_PCM_S16LE;
}

// Several Nexus codecs share one libavcodec decoder: ADTS-framed AAC goes to the plain AAC
// decoder, LOAS-framed AAC to the LATM one, and the three DTS kinds to DTS. AV_CODEC_ID_NONE makes
// NEXUS_AudioDecoder_IsCodecSupported answer false, so NEXUS_AudioDecoder_Start refuses such a
// codec.
AVCodecID codecId(NEXUS_AudioCodec codec) {
    switch (codec) {
    case NEXUS_AudioCodec_eMpeg:
        return AV_CODEC_ID_MP2;
    case NEXUS_AudioCodec_eMp3:
        return AV_CODEC_ID_MP3;
    case NEXUS_AudioCodec_eAac:
    case NEXUS_AudioCodec_eAacPlusAdts:
        return AV_CODEC_ID_AAC;
    case NEXUS_AudioCodec_eAacLoas:
    case NEXUS_AudioCodec_eAacPlus:
        return AV_CODEC_ID_AAC_LATM;
    case NEXUS_AudioCodec_eAc3:
        return AV_CODEC_ID_AC3;
    case NEXUS_AudioCodec_eAc3Plus:
        return AV_CODEC_ID_EAC3;
    case NEXUS_AudioCodec_eDts:
    case NEXUS_AudioCodec_eDtsHd:
    case NEXUS_AudioCodec_eDtsLegacy:
        return AV_CODEC_ID_DTS;
    case NEXUS_AudioCodec_ePcm:
        return AV_CODEC_ID_PCM_S16LE; // the real format comes with every frame
    case NEXUS_AudioCodec_eFlac:
        return AV_CODEC_ID_FLAC;
    case NEXUS_AudioCodec_eWmaStd:
    case NEXUS_AudioCodec_eWmaStdTs:
        return AV_CODEC_ID_WMAV2; // the version comes with the stream's format header
    case NEXUS_AudioCodec_eWmaPro:
        return AV_CODEC_ID_WMAPRO;
    case NEXUS_AudioCodec_eVorbis:
        return AV_CODEC_ID_VORBIS;
    default:
        return AV_CODEC_ID_NONE;
    }
}

uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Returns the factor that presentStereo multiplies samples by, and 0 for a muted output whatever
// its volume. It relies on the ranges that NEXUS_AudioOutput_SetSettings enforces: linear volumes
// are never negative, decibel volumes never positive.
double gainOf(const NEXUS_AudioOutputSettings& s, bool left) {
    if (s.muted)
        return 0.0;
    const int32_t v = left ? s.leftVolume : s.rightVolume;
    if (s.volumeType == NEXUS_AudioVolumeType_eLinear)
        return double(v) / NEXUS_AUDIO_VOLUME_LINEAR_NORMAL;
    // Decibel volumes are in hundredths of a dB: 0 gives 1.0, and -600 is -6 dB, so 10^(-6/20) or
    // about 0.5. The lowest volume is cut to true silence instead of a very small factor.
    return v <= NEXUS_AUDIO_VOLUME_DB_MIN ? 0.0 : std::pow(10.0, v / 100.0 / 20.0);
}

} // namespace

// ---- Sinks --------------------------------------------------------------------------------------------------------

AudioSink::~AudioSink() {
    close();
}

// Opening ends the previous capture first. An empty path, or a file that cannot be created, leaves
// m_file null, and both write methods then discard what they are given.
void AudioSink::open(const std::string& path) {
    close();
    if (!path.empty())
        m_file = fopen(path.c_str(), "wb");
    // The first write after this settles what the file holds: PCM sets m_headerWritten and
    // compressed data sets m_compressed, and each write method refuses once the other's flag is
    // set. A file therefore never mixes WAV samples with raw frames.
    m_compressed = m_headerWritten = false;
    m_dataBytes = 0;
}

void AudioSink::close() {
    if (m_file)
        fclose(m_file);
    m_file = nullptr;
}

// Rewrites the whole 44-byte WAV header with the current sizes. It runs after each block, so the
// file is a playable WAV at any moment, even if the process ends without closing the sink.
void AudioSink::patchHeader() {
    // WAV fields are little-endian, so the bytes are placed one by one, whatever the host's byte
    // order.
    auto le32 = [](uint8_t* p, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            p[i] = uint8_t(v >> (8 * i));
    };
    // The constant part says: a format chunk of 16 bytes, format 1 (plain PCM), 2 channels. The
    // sizes and rates are filled in below.
    uint8_t h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 2, 0};
    // The RIFF size counts everything after its own field: 36 header bytes plus the samples. With
    // 1000 stereo frames m_dataBytes is 4000, so 4036 goes here and 4000 into the data chunk.
    le32(h + 4, uint32_t(36 + m_dataBytes));
    le32(h + 24, m_rate);
    // Bytes per second: a stereo frame of 16-bit samples takes 4 bytes, so 48000 Hz gives 192000.
    // The same 4 is the block alignment stored at offset 32.
    le32(h + 28, m_rate * 4);
    h[32] = 4;
    h[34] = 16;
    memcpy(h + 36, "data", 4);
    le32(h + 40, uint32_t(m_dataBytes));
    // The write position is saved because the next samples must be appended there. On the first
    // call the file is empty, and writing the header itself leaves the position at 44, where the
    // samples begin, so no seek back is needed.
    const long end = ftell(m_file);
    fseek(m_file, 0, SEEK_SET);
    fwrite(h, 1, sizeof h, m_file);
    if (end > long(sizeof h))
        fseek(m_file, end, SEEK_SET);
}

// Takes interleaved stereo, so `frames` counts pairs of 4 bytes. The caller must hold the output's
// sinkMutex, as feedOutputs does, because NexusSim_SetAudioSink may replace the file from another
// thread.
void AudioSink::writePcm(const int16_t* samples, size_t frames, unsigned rate) {
    if (!m_file || m_compressed)
        return;
    if (!m_headerWritten) {
        m_rate = rate;
        m_headerWritten = true;
        // Reserves the 44 bytes before any sample is written; the call after the samples then
        // fills in the real sizes.
        patchHeader();
    }
    fwrite(samples, 4, frames, m_file);
    m_dataBytes += frames * 4;
    patchHeader();
    fflush(m_file);
}

// Appends raw frames without any container. Once PCM has gone into the file the data is dropped,
// since m_headerWritten is set by then.
void AudioSink::writeCompressed(const uint8_t* data, size_t size) {
    if (!m_file || m_headerWritten)
        return;
    m_compressed = true;
    fwrite(data, 1, size, m_file);
    fflush(m_file);
}

// ---- Decoders -----------------------------------------------------------------------------------------------------

struct NEXUS_AudioDecoder : DecoderCore {
    NEXUS_AudioDecoder()
        : DecoderCore(kAudioQueuePackets) {
        // Each connector points back to its decoder and knows its type. Outputs store the
        // addresses of these array elements, so the decoder must stay where it was created, and
        // NEXUS_AudioDecoder_Close must remove them before it deletes the object.
        for (unsigned t = 0; t < NEXUS_AudioConnectorType_eMax; ++t)
            connectors[t] = NEXUS_AudioInputObject{this, NEXUS_AudioConnectorType(t)};
    }

    // Set by NEXUS_AudioDecoder_Open right after construction. It decides whether transcodes() can
    // be true, and it is the slot that NEXUS_AudioDecoder_Close clears in g_decoders.
    unsigned index = 0;
    NEXUS_AudioInputObject connectors[NEXUS_AudioConnectorType_eMax];
    // Control state, guarded by Sim::mutex.
    NEXUS_AudioDecoderSettings settings{};
    NEXUS_AudioDecoderCodecSettings ac3{NEXUS_AudioCodec_eAc3, {NEXUS_AudioDecoderDolbyDrcMode_eLine}};
    NEXUS_AudioDecoderStartSettings start{};
    bool started = false;

    // Decoder thread state.
    CodecContextPtr context;
    ParserPtr parser;
    AVCodecID currentId = AV_CODEC_ID_NONE;
    // Kept from packet to packet, because the codec's set-up headers come only now and then while
    // openCodec needs them whenever the codec is reopened.
    std::vector<uint8_t> extradata;
    WmaFormat wma;
    std::unique_ptr<SwrContext, SwrDeleter> resampler;
    int resamplerRate = 0, resamplerFormat = -1, resamplerChannels = 0;
    FramePtr frame{av_frame_alloc()};
    AvPacketPtr avPacket{av_packet_alloc()};
    // Interleaved left and right samples, reused for every block. presentStereo gets a pointer
    // into it and copies before scaling, so one output's volume does not affect the next output.
    std::vector<int16_t> stereo;
    bool firstPtsSeen = false;
    // Dolby Digital Plus re-encoded as Dolby Digital for the compressed connector (primary decoder only).
    CodecContextPtr transcoder;
    std::unique_ptr<AVAudioFifo, AudioFifoDeleter> transcodeFifo;
    int64_t transcodePts = kNoPts; ///< of the first sample waiting in the FIFO
    AvPacketPtr encoded{av_packet_alloc()};
    FramePtr transcodeFrame{av_frame_alloc()};

    // Guards only `status`, which the decoder thread updates while NEXUS_AudioDecoder_GetStatus
    // reads it from the caller's thread.
    mutable std::mutex statusMutex;
    NEXUS_AudioDecoderStatus status{};

    // Copies the callback description under Sim::mutex and posts it after the lock is released. It
    // is posted with this decoder as its owner, which is what lets NEXUS_AudioDecoder_Close cancel
    // callbacks still pending.
    void notify(NEXUS_CallbackDesc NEXUS_AudioDecoderSettings::*which) {
        NEXUS_CallbackDesc desc;
        {
            std::lock_guard<std::recursive_mutex> lock(sim().mutex);
            desc = settings.*which;
        }
        sim().callbacks.post(desc, this, false, std::chrono::milliseconds(sim().audioCallbackDelayMs.load()));
    }

    void decode(const Packet& packet) override;
    void drainDecoder() override;
    void flushDecoder() override {
        // Dropping the encoder is enough to forget samples from before the flush: the next
        // transcode finds none and calls openTranscoder, which replaces the FIFO and clears
        // transcodePts.
        transcoder.reset();
        if (context) {
            avcodec_flush_buffers(context.get());
            // A parser may hold the first half of a frame. Without a new one those bytes would be
            // joined to the data that follows the flush and give a broken frame.
            if (parser)
                parser.reset(av_parser_init(currentId));
        }
    }

    // Whether the compressed connector carries the stream re-encoded rather than as it came.
    bool transcodes() const { return index == kPrimaryDecoder && start.codec == NEXUS_AudioCodec_eAc3Plus; }
    bool compressedWanted() const;
    // Re-encodes a decoded frame as Dolby Digital and presents the frames that are complete.
    void transcode(const AVFrame& decoded, int64_t pts);
    bool openTranscoder(const AVFrame& decoded);
    void decodePcm(const Packet& packet);
    /// Mixes `frames` decoded samples of `layout` down to stereo, as a box's mixer does, and presents them.
    void mixDown(int64_t pts, const uint8_t** data, int frames, int rate, const AVChannelLayout& layout, int format);
    void receiveFrames(int64_t pts);
    void presentStereo(int64_t pts, const int16_t* samples, size_t frames, unsigned rate);
    // Waits for the clock to reach `pts` plus the decoder's presentation delay; false for sound not to be played.
    bool waitForDelayedPresentation(int64_t pts);
    /// Whether `pts` lies before the first sound that the start settings name: decoded, never played.
    bool beforeFirstPlayed(int64_t pts) const {
        // A negative firstPlayedPts, the default, switches the check off, and sound without a time
        // stamp counts as playable. With firstPlayedPts at 90000, a frame stamped 87120 is 2880
        // ticks (32 ms) too early and is not played.
        return start.firstPlayedPts >= 0 && pts != kNoPts &&
               ptsDelta(uint64_t(start.firstPlayedPts), uint64_t(pts)) < 0;
    }
    void presentCompressed(const std::vector<uint8_t>& data);
    // Presents each frame a parser gives up on the compressed connector at its own time.
    SentFrame compressedFrames();
    // Runs `write` under the sink lock of every output fed by this decoder's `type` connector, with the output's
    // settings read before (Sim::mutex is never taken under a sink lock).
    void feedOutputs(NEXUS_AudioConnectorType type,
                     const std::function<void(NEXUS_AudioOutputObject*, const NEXUS_AudioOutputSettings&)>& write);
};

namespace {

// Guards the slots of g_decoders, not the decoders in them. It is not recursive, so code that
// calls NEXUS_AudioDecoder_Close must have released it.
std::mutex g_registryMutex;
NEXUS_AudioDecoder* g_decoders[kDecoders] = {};

} // namespace

void NEXUS_AudioDecoder::feedOutputs(
    NEXUS_AudioConnectorType type,
    const std::function<void(NEXUS_AudioOutputObject*, const NEXUS_AudioOutputSettings&)>& write) {
    for (NexusSim_Part part : kOutputs) {
        NEXUS_AudioOutputObject* output = audioOutput(part);
        bool fed = false;
        NEXUS_AudioOutputSettings settings;
        {
            std::lock_guard<std::recursive_mutex> lock(sim().mutex);
            // An output is fed when its list holds the address of this very connector, so sound
            // from the other decoder or from another connector type does not match.
            for (NEXUS_AudioInputObject* input : output->inputs)
                fed = fed || input == &connectors[type];
            // A copy, so that `write` can use the settings without Sim::mutex. A volume change
            // made after this point is heard from the next block on.
            settings = output->settings;
        }
        if (fed) {
            std::lock_guard<std::mutex> lock(output->sinkMutex);
            write(output, settings);
        }
    }
}

// Every path to an output passes through here, stereo and compressed alike, so both get the same
// offset and the same start limit. It blocks the decoder thread, and the caller must drop the
// sound when it returns false.
bool NEXUS_AudioDecoder::waitForDelayedPresentation(int64_t pts) {
    unsigned delayMs = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(sim().mutex);
        delayMs = settings.ptsOffsetMs;
    }
    // Without a time stamp there is nothing to add the delay to and nothing to compare with the
    // start limit.
    if (pts == kNoPts)
        return waitForPresentation(pts);
    // Tested before seedClock, so that sound which is decoded but not played cannot start the
    // clock at too early a time.
    if (beforeFirstPlayed(pts))
        return false;
    seedClock(pts); // the clock starts at the stream's own time, the delay comes on top
    // One millisecond is 90 ticks of the 90 kHz clock, so a delay of 100 ms adds 9000. The mask
    // wraps the sum, so a stamp just below the modulus continues from 0.
    return waitForPresentation(int64_t((uint64_t(pts) + uint64_t(delayMs) * 90) & (kPtsModulus - 1)));
}

void NEXUS_AudioDecoder::presentStereo(int64_t pts, const int16_t* samples, size_t frames, unsigned rate) {
    if (!waitForDelayedPresentation(pts))
        return;
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        // Counts blocks that were presented. Sound before the first one to be played, or given up
        // while waiting, returned above and leaves the status as it was.
        ++status.framesDecoded;
        status.sampleRate = rate;
        if (pts != kNoPts) {
            status.pts = uint32_t(pts);
            status.ptsValid = true;
        }
    }
    feedOutputs(
        NEXUS_AudioConnectorType_eStereo, [&](NEXUS_AudioOutputObject* output, const NEXUS_AudioOutputSettings& s) {
            // Taken separately for each output, so one may be muted while another plays. Index 0
            // is the left channel and 1 the right, matching `i & 1` over the interleaved samples.
            const double gains[2] = {gainOf(s, true), gainOf(s, false)};
            std::vector<int16_t> scaled(samples, samples + frames * 2);
            // A linear volume above normal amplifies, so the product is limited before it is
            // narrowed: 30000 at a gain of 2 is 60000 and is stored as 32767. Without the limit it
            // would wrap to a negative sample and crackle.
            for (size_t i = 0; i < scaled.size(); ++i)
                scaled[i] = int16_t(std::lround(std::max(-32768.0, std::min(32767.0, scaled[i] * gains[i & 1]))));
            output->sink.writePcm(scaled.data(), frames, rate);
        });
}

void NEXUS_AudioDecoder::presentCompressed(const std::vector<uint8_t>& data) {
    feedOutputs(NEXUS_AudioConnectorType_eCompressed,
                [&](NEXUS_AudioOutputObject* output, const NEXUS_AudioOutputSettings&) {
                    output->sink.writeCompressed(data.data(), data.size());
                });
}

// A3 09 00 08, rate (32-bit BE), bits, channels, flags (0x40 signed, 0x20 big-endian), then the samples.
void NEXUS_AudioDecoder::decodePcm(const Packet& packet) {
    const std::vector<uint8_t>& d = packet.data;
    // The header takes 11 bytes in all. A shorter packet or another start counts as one frame
    // error, and the stream goes on with the next packet.
    if (d.size() < 11 || d[0] != 0xA3 || d[1] != 0x09 || d[2] != 0x00 || d[3] != 0x08) {
        std::lock_guard<std::mutex> lock(statusMutex);
        ++status.frameErrors;
        return;
    }
    const unsigned rate = be32(&d[4]);
    const unsigned bits = d[8], channels = d[9], flags = d[10];
    const bool isSigned = flags & 0x40, bigEndian = flags & 0x20;
    const unsigned bytes = bits / 8;
    // Zero channels would divide by zero below. The four depths allowed also keep `bytes` between
    // 1 and 4 and the shift by 32 - bits between 0 and 24.
    if (!rate || !channels || (bits != 8 && bits != 16 && bits != 24 && bits != 32)) {
        std::lock_guard<std::mutex> lock(statusMutex);
        ++status.frameErrors;
        return;
    }
    // The division drops an incomplete last frame: 4099 sample bytes of 16-bit stereo make 1024
    // frames, and 3 bytes are left unread.
    const size_t frames = (d.size() - 11) / (bytes * channels);
    // Brings every depth and byte order to one signed 32-bit scale. The loop puts the most
    // significant byte highest: big-endian 12 34 gives 0x1234, and the shift by 16 makes it
    // 0x12340000.
    auto sample = [&](size_t f, unsigned c) {
        const uint8_t* s = &d[11 + (f * channels + c) * bytes];
        uint32_t raw = 0;
        for (unsigned b = 0; b < bytes; ++b)
            raw |= uint32_t(bigEndian ? s[b] : s[bytes - 1 - b]) << (8 * (bytes - 1 - b));
        int32_t value = int32_t(raw << (32 - bits)); // top-aligned
        // Unsigned samples have their silence at mid-scale. Flipping the top bit moves it to zero:
        // an 8-bit 0x80 is 0x80000000 after the shift and becomes 0.
        if (!isSigned)
            value = int32_t(uint32_t(value) ^ 0x80000000u);
        return value;
    };
    if (channels > 2) {
        // The centre, the surrounds and the low frequencies are mixed in, as for every compressed codec.
        std::vector<int32_t> all(frames * channels);
        for (size_t f = 0; f < frames; ++f)
            for (unsigned c = 0; c < channels; ++c)
                all[f * channels + c] = sample(f, c);
        // The packet names only a channel count, so FFmpeg's default layout for that count decides
        // which channel is the centre or a surround. The samples are interleaved, hence a single
        // plane.
        AVChannelLayout layout;
        av_channel_layout_default(&layout, int(channels));
        const uint8_t* planes[1] = {reinterpret_cast<const uint8_t*>(all.data())};
        mixDown(packet.pts, planes, int(frames), int(rate), layout, AV_SAMPLE_FMT_S32);
        av_channel_layout_uninit(&layout);
        return;
    }
    // Mono and stereo need no mixing. For mono, min(c, channels - 1) is 0 for both sides, so the
    // one channel is copied to left and right; the shift by 16 keeps the top 16 bits of each
    // sample.
    stereo.assign(frames * 2, 0);
    for (size_t f = 0; f < frames; ++f)
        for (unsigned c = 0; c < 2; ++c)
            stereo[f * 2 + c] = int16_t(sample(f, std::min(c, channels - 1)) >> 16);
    presentStereo(packet.pts, stereo.data(), frames, rate);
}

void NEXUS_AudioDecoder::decode(const Packet& packet) {
    if (consumeWithoutDecoding())
        return;
    // Seeding before decoding gives the clock this packet's time already while the codec still
    // works on it. Packets before the first sound to be played must not do so.
    if (!beforeFirstPlayed(packet.pts))
        seedClock(packet.pts);
    // Raised once per start: only NEXUS_AudioDecoder_Start clears the flag, so a flush does not
    // bring the callback again.
    if (packet.pts != kNoPts && !firstPtsSeen) {
        firstPtsSeen = true;
        notify(&NEXUS_AudioDecoderSettings::firstPts);
    }
    AVCodecID id = codecId(start.codec);
    // The compressed connector carries each frame at the time its sound is presented. A codec that a parser frames
    // gives its frames up late (AC-3 one frame behind): timed by the packet that brought the next frame, the
    // compressed copy would hold the sound of the frame before it back by a frame, and every late frame would set
    // the clock back.
    const bool passThrough = !transcodes() && compressedWanted();
    // Here one packet is one frame, so it can go out whole and unaltered, before any header is
    // stripped for the decoder. Codecs framed by a parser are handed out later, through
    // compressedFrames.
    if (passThrough && !framedByParser(id) && waitForDelayedPresentation(packet.pts))
        presentCompressed(packet.data);
    if (start.codec == NEXUS_AudioCodec_ePcm) {
        decodePcm(packet);
        return;
    }
    // The unwrap functions change the data in place, so they work on a copy of the packet.
    std::vector<uint8_t> data = packet.data;
    bool setUpChanged = false;
    if (id == AV_CODEC_ID_FLAC && !unwrapFlac(data, extradata, &setUpChanged))
        return;
    if (id == AV_CODEC_ID_VORBIS && (!unwrapVorbis(data, extradata, &setUpChanged) || extradata.empty())) {
        std::lock_guard<std::mutex> lock(statusMutex);
        ++status.frameErrors; // broken headers, or a frame before the stream's headers came
        return;
    }
    const bool isWma = id == AV_CODEC_ID_WMAV2 || id == AV_CODEC_ID_WMAPRO;
    if (isWma) {
        if (!unwrapWma(data, wma, &setUpChanged) || wma.id == AV_CODEC_ID_NONE) {
            std::lock_guard<std::mutex> lock(statusMutex);
            ++status.frameErrors; // a frame without its header, or before the stream's format came
            return;
        }
        // The start settings only say that the stream is WMA; from here on the codec named by the
        // stream's own format header counts. The codec is opened with this id, and currentId is
        // compared with it.
        id = wma.id;
        extradata = wma.extradata;
    }
    if (setUpChanged)
        context.reset(); // reopen with the new stream information
    // Opens the codec for the first packet, after changed set-up data, or for another codec id. If
    // that fails, context stays empty, this packet is dropped and the next one tries again.
    if (!context || currentId != id) {
        context = openCodec(id, extradata, false,
                            isWma ? std::function<void(AVCodecContext*)>([this](AVCodecContext* c) {
                                c->sample_rate = wma.sampleRate;
                                av_channel_layout_default(&c->ch_layout, wma.channels);
                                c->bit_rate = wma.bitRate;
                                c->block_align = wma.blockAlign;
                                c->bits_per_coded_sample = wma.bitsPerCodedSample;
                            })
                                  : std::function<void(AVCodecContext*)>());
        currentId = id;
        parser.reset(framedByParser(id) ? av_parser_init(id) : nullptr);
        // Forces mixDown to build a new resampler for the first frame of the reopened codec, which
        // also raises sourceChanged.
        resampler.reset();
    }
    // A packet can hold set-up data alone and have nothing left to decode after unwrapping.
    if (!context || data.empty())
        return;
    unsigned errors = 0;
    // Cuts the data into frames where there is a parser and feeds them to the codec. The callback
    // collects the decoded sound, with the packet's time as a fallback for frames that carry none;
    // an empty SentFrame means that nothing is passed through.
    sendFrames(
        context.get(), parser.get(), avPacket.get(), data.data(), data.size(), packet.pts,
        [&] { receiveFrames(packet.pts); }, &errors,
        passThrough && framedByParser(id) ? compressedFrames() : SentFrame());
    if (errors) {
        std::lock_guard<std::mutex> lock(statusMutex);
        status.frameErrors += errors;
    }
}

// Asked anew for each packet, so connecting or removing a compressed output takes effect while the
// decoder runs, and no encoding is done when nobody listens. It takes Sim::mutex and so must not
// be called under a sink lock.
bool NEXUS_AudioDecoder::compressedWanted() const {
    std::lock_guard<std::recursive_mutex> lock(sim().mutex);
    for (NexusSim_Part part : kOutputs)
        for (NEXUS_AudioInputObject* input : audioOutput(part)->inputs)
            if (input == &connectors[NEXUS_AudioConnectorType_eCompressed])
                return true;
    return false;
}

bool NEXUS_AudioDecoder::openTranscoder(const AVFrame& decoded) {
    const AVCodec* ac3 = avcodec_find_encoder(AV_CODEC_ID_AC3);
    CodecContextPtr encoder(ac3 ? avcodec_alloc_context3(ac3) : nullptr);
    if (!encoder)
        return false;
    encoder->sample_rate = decoded.sample_rate;
    encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder->bit_rate = kDolbyDigitalBitRate;
    // No sample conversion is done here, so the decoded format must already be the encoder's
    // planar float. The layout is taken over as it is, and if the encoder refuses it, transcode
    // skips the frame.
    if (av_channel_layout_copy(&encoder->ch_layout, &decoded.ch_layout) < 0 || decoded.format != AV_SAMPLE_FMT_FLTP ||
        avcodec_open2(encoder.get(), ac3, nullptr) < 0)
        return false;
    transcodeFifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, decoded.ch_layout.nb_channels, encoder->frame_size));
    // Handed over only after it was opened, so `transcoder` never holds an encoder that failed to
    // open.
    transcoder = std::move(encoder);
    transcodePts = kNoPts;
    return bool(transcodeFifo);
}

// Decoded frames and encoder frames may differ in length, so samples pass through a FIFO and leave
// it in blocks of exactly frame_size. A remainder waits for the next decoded frame.
void NEXUS_AudioDecoder::transcode(const AVFrame& decoded, int64_t pts) {
    if (transcoder && (transcoder->sample_rate != decoded.sample_rate ||
                       av_channel_layout_compare(&transcoder->ch_layout, &decoded.ch_layout) != 0))
        transcoder.reset(); // the stream changed its format
    if (!transcoder && !openTranscoder(decoded))
        return;
    // Only an empty FIFO takes over the new time. Otherwise the first waiting sample is older than
    // this frame, and its time was already worked out when the last block was taken out.
    if (av_audio_fifo_size(transcodeFifo.get()) == 0)
        transcodePts = pts;
    if (av_audio_fifo_write(transcodeFifo.get(), reinterpret_cast<void**>(decoded.extended_data), decoded.nb_samples) <
        decoded.nb_samples)
        return;
    const int frameSize = transcoder->frame_size;
    while (av_audio_fifo_size(transcodeFifo.get()) >= frameSize) {
        AVFrame* out = transcodeFrame.get();
        out->nb_samples = frameSize;
        out->format = AV_SAMPLE_FMT_FLTP;
        out->sample_rate = transcoder->sample_rate;
        if (av_channel_layout_copy(&out->ch_layout, &transcoder->ch_layout) < 0 || av_frame_get_buffer(out, 0) < 0)
            return;
        av_audio_fifo_read(transcodeFifo.get(), reinterpret_cast<void**>(out->extended_data), frameSize);
        const int64_t framePts = transcodePts;
        // Advances by the length of the block just taken: 1536 samples at 48000 Hz are 1536 *
        // 90000 / 48000 = 2880 ticks, or 32 ms. The mask wraps the result like any other time
        // stamp.
        if (transcodePts != kNoPts)
            transcodePts = int64_t((uint64_t(transcodePts) + uint64_t(frameSize) * 90000 / unsigned(out->sample_rate)) &
                                   (kPtsModulus - 1));
        const int sent = avcodec_send_frame(transcoder.get(), out);
        // Releases the reference to the buffer, since av_frame_get_buffer at the next block
        // expects a frame without one.
        av_frame_unref(out);
        if (sent < 0)
            return;
        while (avcodec_receive_packet(transcoder.get(), encoded.get()) == 0) {
            // Copied so that the packet can be released before the wait, which may last until the
            // clock reaches the frame.
            const std::vector<uint8_t> bytes(encoded->data, encoded->data + encoded->size);
            av_packet_unref(encoded.get());
            if (waitForDelayedPresentation(framePts))
                presentCompressed(bytes);
        }
    }
}

void NEXUS_AudioDecoder::receiveFrames(int64_t pts) {
    const bool transcoding = transcodes() && compressedWanted();
    // One packet may give no frame or several, so the loop runs until the codec has no more.
    // stopping() ends it early, so that a stop does not wait for the rest to be presented.
    while (!stopping() && avcodec_receive_frame(context.get(), frame.get()) == 0) {
        if (transcoding)
            transcode(*frame, frame->pts != AV_NOPTS_VALUE ? frame->pts : pts);
        // The frame's own time is preferred, because a parser or the codec may give out sound that
        // arrived with an earlier packet; the time passed in is only the fallback.
        const int64_t framePts = frame->pts != AV_NOPTS_VALUE ? frame->pts : pts;
        // HE-AAC: the decoded rate, not the core's.
        mixDown(framePts, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples, frame->sample_rate,
                frame->ch_layout, frame->format);
        av_frame_unref(frame.get());
    }
}

// Shared by receiveFrames and decodePcm. Input and output rates are the same, so it changes only
// the channels and the sample format and needs room for just `frames` output pairs.
void NEXUS_AudioDecoder::mixDown(int64_t pts, const uint8_t** data, int frames, int rate, const AVChannelLayout& layout,
                                 int format) {
    const int channels = layout.nb_channels;
    // The resampler is kept between blocks and rebuilt when rate, sample format or channel count
    // differs from what it was made for.
    if (!resampler || resamplerRate != rate || resamplerFormat != format || resamplerChannels != channels) {
        SwrContext* swr = nullptr;
        AVChannelLayout out = AV_CHANNEL_LAYOUT_STEREO;
        // Mono plays at full level on both channels, as a box's mixer does.
        static const double monoToStereo[] = {1.0, 1.0};
        // The mono matrix has to be set before swr_init, because that is when the mixing is
        // prepared. If a step fails the half-made context is freed and the block is dropped.
        if (swr_alloc_set_opts2(&swr, &out, AV_SAMPLE_FMT_S16, rate, const_cast<AVChannelLayout*>(&layout),
                                AVSampleFormat(format), rate, 0, nullptr) < 0 ||
            (channels == 1 && swr_set_matrix(swr, monoToStereo, 1) < 0) || swr_init(swr) < 0) {
            swr_free(&swr);
            return;
        }
        resampler.reset(swr);
        resamplerRate = rate;
        resamplerFormat = format;
        resamplerChannels = channels;
        // notify takes Sim::mutex while this lock is held, so statusMutex must never be taken by
        // code that already holds Sim::mutex, or the two threads could block each other.
        std::lock_guard<std::mutex> lock(statusMutex);
        status.numChannels = unsigned(channels);
        notify(&NEXUS_AudioDecoderSettings::sourceChanged);
    }
    stereo.resize(size_t(frames) * 2);
    uint8_t* out[1] = {reinterpret_cast<uint8_t*>(stereo.data())};
    const int converted = swr_convert(resampler.get(), out, frames, data, frames);
    if (converted > 0)
        presentStereo(pts, stereo.data(), size_t(converted), unsigned(rate));
}

// Makes the callback that sendFrames runs for each parsed frame. It captures this decoder and uses
// the time given with the frame, not that of the packet being decoded.
SentFrame NEXUS_AudioDecoder::compressedFrames() {
    return [this](const uint8_t* frame, int size, int64_t pts) {
        if (waitForDelayedPresentation(pts))
            presentCompressed(std::vector<uint8_t>(frame, frame + size));
    };
}

void NEXUS_AudioDecoder::drainDecoder() {
    if (context) {
        unsigned errors = 0;
        const bool passThrough = !transcodes() && compressedWanted();
        // Empty input makes the parser give up the frame it still holds. This must come before the
        // null packet, after which the codec takes no more data until it is flushed.
        sendFrames(
            context.get(), parser.get(), avPacket.get(), nullptr, 0, kNoPts, [&] { receiveFrames(kNoPts); }, &errors,
            passThrough && framedByParser(currentId) ? compressedFrames() : SentFrame());
        // A null packet puts the codec into draining, so that it releases its delayed frames. Only
        // avcodec_flush_buffers ends that state; without it, packets arriving after the underflow
        // would be refused.
        avcodec_send_packet(context.get(), nullptr);
        receiveFrames(kNoPts);
        avcodec_flush_buffers(context.get());
        if (parser)
            parser.reset(av_parser_init(currentId));
    }
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        // Counted and reported even when no codec was opened, since the queue ran empty all the
        // same.
        ++status.numUnderflows;
    }
    notify(&NEXUS_AudioDecoderSettings::fifoUnderflow);
}

namespace nexus {

void closeAllAudioDecoders() {
    for (unsigned i = 0; i < kDecoders; ++i) {
        NEXUS_AudioDecoder* decoder = nullptr;
        {
            // Held only to read the slot, because NEXUS_AudioDecoder_Close locks the same mutex.
            // An empty slot passes null, which that function ignores.
            std::lock_guard<std::mutex> lock(g_registryMutex);
            decoder = g_decoders[i];
        }
        NEXUS_AudioDecoder_Close(decoder);
    }
}

void startDataPath() {}

void stopDataPath() {
    // Decoders go first, as they are what reads from the other objects and writes to the sinks.
    // Then the inputs are cleared and the files closed, with Sim::mutex released before each sink
    // lock is taken.
    closeAllDecoders();
    closeAllPlaypumps();
    closeAllStcChannels();
    for (NexusSim_Part part : kOutputs) {
        NEXUS_AudioOutputObject* output = audioOutput(part);
        {
            std::lock_guard<std::recursive_mutex> lock(sim().mutex);
            output->inputs.clear();
        }
        std::lock_guard<std::mutex> sinkLock(output->sinkMutex);
        output->sink.close();
    }
}

} // namespace nexus

extern "C" {

NEXUS_AudioDecoderHandle NEXUS_AudioDecoder_Open(unsigned index, const void*) {
    if (enter("NEXUS_AudioDecoder_Open") || !NexusSim_IsPlatformUp() || index >= kDecoders)
        return nullptr;
    // Held over both the test and the creation, so two callers cannot open the same index. An
    // index in use returns null until it is closed.
    std::lock_guard<std::mutex> lock(g_registryMutex);
    if (g_decoders[index])
        return nullptr;
    g_decoders[index] = new NEXUS_AudioDecoder;
    g_decoders[index]->index = index;
    return g_decoders[index];
}

void NEXUS_AudioDecoder_Close(NEXUS_AudioDecoderHandle decoder) {
    if (!decoder)
        return;
    {
        // The slot is cleared before anything is torn down, so a second close of the same decoder
        // finds no match and the index can be opened again.
        std::lock_guard<std::mutex> lock(g_registryMutex);
        if (decoder->index >= kDecoders || g_decoders[decoder->index] != decoder)
            return;
        g_decoders[decoder->index] = nullptr;
    }
    // Must come before the rest: the decoder thread uses the members, the connectors and the
    // callbacks that are removed below.
    NEXUS_AudioDecoder_Stop(decoder);
    {
        std::lock_guard<std::recursive_mutex> lock(sim().mutex);
        for (NexusSim_Part part : kOutputs) {
            auto& inputs = audioOutput(part)->inputs;
            // The output lists hold pointers into this decoder, which would dangle after the
            // delete. The other decoder's connectors stay in place.
            inputs.erase(std::remove_if(inputs.begin(), inputs.end(),
                                        [&](NEXUS_AudioInputObject* i) { return i->decoder == decoder; }),
                         inputs.end());
        }
    }
    // Done after the stop, when the decoder thread posts no more, and before the delete, so that
    // no pending callback outlives its owner.
    sim().callbacks.cancel(decoder);
    delete decoder;
}

void NEXUS_AudioDecoder_GetSettings(NEXUS_AudioDecoderHandle decoder, NEXUS_AudioDecoderSettings* settings) {
    readSettings(decoder, settings);
}

NEXUS_Error NEXUS_AudioDecoder_SetSettings(NEXUS_AudioDecoderHandle decoder,
                                           const NEXUS_AudioDecoderSettings* settings) {
    return storeSettings("NEXUS_AudioDecoder_SetSettings", decoder, settings);
}

void NEXUS_AudioDecoder_GetCodecSettings(NEXUS_AudioDecoderHandle decoder, NEXUS_AudioCodec codec,
                                         NEXUS_AudioDecoderCodecSettings* settings) {
    std::lock_guard<std::recursive_mutex> lock(sim().mutex);
    *settings = NEXUS_AudioDecoderCodecSettings{};
    // Any codec but AC-3, and a null decoder, gets defaults that carry the codec asked for. The
    // caller may thus pass the result on without filling in that field.
    settings->codec = codec;
    if (decoder && codec == NEXUS_AudioCodec_eAc3)
        *settings = decoder->ac3;
}

NEXUS_Error NEXUS_AudioDecoder_SetCodecSettings(NEXUS_AudioDecoderHandle decoder,
                                                const NEXUS_AudioDecoderCodecSettings* settings) {
    if (NEXUS_Error e = enter("NEXUS_AudioDecoder_SetCodecSettings"))
        return e;
    if (!decoder || !settings)
        return NEXUS_INVALID_PARAMETER;
    if (settings->codec != NEXUS_AudioCodec_eAc3)
        return NEXUS_NOT_SUPPORTED;
    std::lock_guard<std::recursive_mutex> lock(sim().mutex);
    decoder->ac3 = *settings;
    return NEXUS_SUCCESS;
}

void NEXUS_AudioDecoder_GetDefaultStartSettings(NEXUS_AudioDecoderStartSettings* settings) {
    *settings = NEXUS_AudioDecoderStartSettings{};
    settings->firstPlayedPts = kNoPts;
}

NEXUS_Error NEXUS_AudioDecoder_Start(NEXUS_AudioDecoderHandle decoder,
                                     const NEXUS_AudioDecoderStartSettings* settings) {
    if (NEXUS_Error e = enter("NEXUS_AudioDecoder_Start"))
        return e;
    if (!decoder || !settings || !settings->pidChannel)
        return NEXUS_INVALID_PARAMETER;
    bool supported = false;
    NEXUS_AudioDecoder_IsCodecSupported(decoder, settings->codec, &supported);
    if (!supported)
        return NEXUS_NOT_SUPPORTED;
    {
        std::lock_guard<std::recursive_mutex> lock(sim().mutex);
        // Tested and set under one lock, so of two starts at once only one goes on. Starting a
        // running decoder is refused and leaves its settings untouched.
        if (decoder->started)
            return NEXUS_NOT_AVAILABLE;
        decoder->started = true;
        decoder->start = *settings;
    }
    // Removes what the previous stream left. All of this, and the status below, has to be ready
    // before startCore, since the decoder thread reads it from then on.
    decoder->context.reset();
    decoder->extradata.clear();
    decoder->firstPtsSeen = false;
    {
        std::lock_guard<std::mutex> lock(decoder->statusMutex);
        decoder->status = NEXUS_AudioDecoderStatus{};
        decoder->status.started = true;
        decoder->status.codec = settings->codec;
    }
    decoder->startCore(settings->pidChannel, settings->stcChannel);
    return NEXUS_SUCCESS;
}

void NEXUS_AudioDecoder_Stop(NEXUS_AudioDecoderHandle decoder) {
    if (!decoder)
        return;
    {
        std::lock_guard<std::recursive_mutex> lock(sim().mutex);
        if (!decoder->started)
            return;
        // The lock is released before stopCore, because the decoder thread takes Sim::mutex
        // itself, in feedOutputs for example, and could not finish while it was held here.
        decoder->started = false;
    }
    decoder->stopCore();
    std::lock_guard<std::mutex> lock(decoder->statusMutex);
    decoder->status.started = false;
}

NEXUS_Error NEXUS_AudioDecoder_Flush(NEXUS_AudioDecoderHandle decoder) {
    if (NEXUS_Error e = enter("NEXUS_AudioDecoder_Flush"))
        return e;
    if (!decoder)
        return NEXUS_INVALID_PARAMETER;
    // Flushing a decoder that does not run is no error: it does nothing and reports success.
    if (decoder->running())
        decoder->flushQueue();
    return NEXUS_SUCCESS;
}

NEXUS_Error NEXUS_AudioDecoder_GetStatus(NEXUS_AudioDecoderHandle decoder, NEXUS_AudioDecoderStatus* status) {
    if (NEXUS_Error e = enter("NEXUS_AudioDecoder_GetStatus"))
        return e;
    if (!decoder || !status)
        return NEXUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(decoder->statusMutex);
    *status = decoder->status;
    // The depth is read from the queue at the time of the call; the rest was stored by the decoder
    // thread. After a stop the counters stay readable until the next start.
    status->fifoDepth = unsigned(decoder->queuedBytes());
    status->fifoSize = 4 * 1024 * 1024;
    return NEXUS_SUCCESS;
}

NEXUS_AudioInputHandle NEXUS_AudioDecoder_GetConnector(NEXUS_AudioDecoderHandle decoder,
                                                       NEXUS_AudioConnectorType type) {
    // The multichannel connector is not offered, so callers have to be ready for null even with a
    // valid type.
    if (!decoder || type < 0 || type >= NEXUS_AudioConnectorType_eMax || type == NEXUS_AudioConnectorType_eMultichannel)
        return nullptr;
    return &decoder->connectors[type];
}

NEXUS_Error NEXUS_AudioDecoder_IsCodecSupported(NEXUS_AudioDecoderHandle decoder, NEXUS_AudioCodec codec,
                                                bool* supported) {
    if (!decoder || !supported)
        return NEXUS_INVALID_PARAMETER;
    // PCM is answered without asking FFmpeg, as decodePcm handles it alone. For the rest the
    // answer depends on the decoders built into the FFmpeg library in use.
    const AVCodecID id = codecId(codec);
    *supported = codec == NEXUS_AudioCodec_ePcm || (id != AV_CODEC_ID_NONE && avcodec_find_decoder(id) != nullptr);
    return NEXUS_SUCCESS;
}

// ---- Outputs ------------------------------------------------------------------------------------------------------

NEXUS_AudioOutputHandle NEXUS_AudioDac_GetConnector(NEXUS_AudioDacHandle dac) {
    return dac ? &dac->audio : nullptr;
}

NEXUS_AudioOutputHandle NEXUS_SpdifOutput_GetConnector(NEXUS_SpdifOutputHandle spdif) {
    return spdif ? &spdif->audio : nullptr;
}

void NEXUS_AudioOutput_GetSettings(NEXUS_AudioOutputHandle output, NEXUS_AudioOutputSettings* settings) {
    std::lock_guard<std::recursive_mutex> lock(sim().mutex);
    *settings = output ? output->settings : NEXUS_AudioOutputSettings{};
}

NEXUS_Error NEXUS_AudioOutput_SetSettings(NEXUS_AudioOutputHandle output, const NEXUS_AudioOutputSettings* settings) {
    if (NEXUS_Error e = enter("NEXUS_AudioOutput_SetSettings"))
        return e;
    if (!output || !settings)
        return NEXUS_INVALID_PARAMETER;
    // The sign tells the scales apart: linear volumes run upwards from 0 and decibel volumes
    // downwards from 0. A volume of the wrong sign is refused with the old settings kept, so
    // gainOf never inverts the sound.
    const bool linear = settings->volumeType == NEXUS_AudioVolumeType_eLinear;
    if ((!linear && settings->volumeType != NEXUS_AudioVolumeType_eDecibel) ||
        (linear && (settings->leftVolume < 0 || settings->rightVolume < 0)) ||
        (!linear && (settings->leftVolume > 0 || settings->rightVolume > 0)))
        return NEXUS_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> lock(sim().mutex);
    output->settings = *settings;
    return NEXUS_SUCCESS;
}

NEXUS_Error NEXUS_AudioOutput_AddInput(NEXUS_AudioOutputHandle output, NEXUS_AudioInputHandle input) {
    if (NEXUS_Error e = enter("NEXUS_AudioOutput_AddInput"))
        return e;
    if (!output || !input)
        return NEXUS_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> lock(sim().mutex);
    // The same connector twice would add nothing, as feedOutputs only asks whether it is present,
    // so a duplicate is refused.
    if (std::find(output->inputs.begin(), output->inputs.end(), input) != output->inputs.end())
        return NEXUS_INVALID_PARAMETER;
    // A compressed stream cannot be mixed with anything else.
    for (NEXUS_AudioInputObject* i : output->inputs)
        if (i->type == NEXUS_AudioConnectorType_eCompressed || input->type == NEXUS_AudioConnectorType_eCompressed)
            return NEXUS_NOT_SUPPORTED;
    output->inputs.push_back(input);
    return NEXUS_SUCCESS;
}

NEXUS_Error NEXUS_AudioOutput_RemoveAllInputs(NEXUS_AudioOutputHandle output) {
    if (NEXUS_Error e = enter("NEXUS_AudioOutput_RemoveAllInputs"))
        return e;
    if (!output)
        return NEXUS_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> lock(sim().mutex);
    output->inputs.clear();
    return NEXUS_SUCCESS;
}

void NEXUS_AudioOutput_Shutdown(NEXUS_AudioOutputHandle output) {
    if (!output)
        return;
    std::lock_guard<std::recursive_mutex> lock(sim().mutex);
    // Disconnects everything and restores full linear volume, unmuted. The sink is left alone, so
    // a capture file stays open and takes sound again once an input is added.
    output->inputs.clear();
    output->settings = NEXUS_AudioOutputSettings{NEXUS_AudioVolumeType_eLinear, NEXUS_AUDIO_VOLUME_LINEAR_NORMAL,
                                                 NEXUS_AUDIO_VOLUME_LINEAR_NORMAL, false};
}

// ---- Control ------------------------------------------------------------------------------------------------------

void NexusSim_SetAudioSink(NexusSim_Part part, const char* path) {
    NEXUS_AudioOutputObject* output = audioOutput(part);
    if (!output)
        return;
    // Keeps the decoder thread from writing while the file is exchanged. A null path becomes an
    // empty one, which ends the capture.
    std::lock_guard<std::mutex> lock(output->sinkMutex);
    output->sink.open(path ? path : "");
}

unsigned NexusSim_AudioOutputInputs(NexusSim_Part part, NexusSim_AudioRoute* routes, unsigned max) {
    NEXUS_AudioOutputObject* output = audioOutput(part);
    if (!output)
        return 0;
    // Inputs are read under this lock, and NEXUS_AudioDecoder_Close removes its connectors under
    // it as well, so input->decoder is still alive here.
    std::lock_guard<std::recursive_mutex> lock(sim().mutex);
    unsigned n = 0;
    for (NEXUS_AudioInputObject* input : output->inputs) {
        if (n < max && routes)
            routes[n] = NexusSim_AudioRoute{input->decoder->index, input->type};
        // Counts every input, also those that did not fit: with two inputs and max 1, one route is
        // filled in and 2 is returned. Null routes just give the count.
        ++n;
    }
    return n;
}

void NexusSim_GetAudioOutputSettings(NexusSim_Part part, NEXUS_AudioOutputSettings* settings) {
    NEXUS_AudioOutput_GetSettings(audioOutput(part), settings);
}

} // extern "C"
