/*
 * Builds the headers placed before audio packets: ADTS for AAC, stream headers for FLAC and
 * Vorbis, and short binary headers for PCM and WMA. `initialize` keeps what is needed from the
 * stream, `headerLength` gives the size for a packet, or a negative value when it cannot be
 * framed, and `insertHeader` writes the bytes. Vorbis and WMA write their long header only while
 * armed, and disarm as they do so. For converted PCM, `headerLength` also prepares the samples, so
 * it must run before the calls that report or write the data.
 */
#include "core/bytereader.h"
#include "core/log.h"
#include "ffmpeg/codecheadercreator.h"

#include <QtEndian>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstring>

namespace Kestrel {

// AAC ------------------------------------------------------------------------------------------------------------

namespace {

// The order matters: a rate's position is the index written into the ADTS header.
const int kSamplingFrequencies[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};
constexpr int kSamplingFrequencyCount = int(sizeof kSamplingFrequencies / sizeof kSamplingFrequencies[0]);
constexpr int kExplicitFrequencyIndex = 15;
constexpr int kObjectTypeEscape = 31;
constexpr int kObjectTypeLc = 2;
constexpr int kObjectTypeSbr = 5;
constexpr int kObjectTypePs = 29;

int readObjectType(BitReader& bits) {
    const int type = int(bits.bits(5));
    // Type 31 is an escape to six more bits: 11111 001010 gives 32 + 10 = 42.
    return type == kObjectTypeEscape ? 32 + int(bits.bits(6)) : type;
}

int readFrequencyIndex(BitReader& bits) {
    const int index = int(bits.bits(4));
    // A rate spelled out in 24 bits is turned back into an index, or -1 when the table lacks it,
    // since ADTS has no field for a rate in hertz.
    return index == kExplicitFrequencyIndex ? AACHeaderCreator::rateIndex(int(bits.bits(24))) : index;
}

/// The channel configuration that describes `channels` without a program config element; 2 when none does.
int channelConfigurationFor(int channels) {
    if (channels >= 1 && channels <= 6)
        return channels;
    // Configuration 7 stands for eight channels, so a stream of seven has no number of its own and
    // gets 2.
    return channels == 8 ? 7 : 2;
}

// The syncword is twelve set bits: the first byte and the upper half of the second. The size test
// comes first, so the reads stay within the packet.
bool startsWithAdtsSyncword(const AVPacket* packet) {
    return packet->size >= AACHeaderCreator::kAdtsHeaderLength && packet->data[0] == 0xFF && packet->data[1] >= 0xF0;
}

} // namespace

int AACHeaderCreator::rateIndex(int rate) {
    for (int i = 0; i < kSamplingFrequencyCount; ++i) {
        if (kSamplingFrequencies[i] == rate)
            return i;
    }
    return -1;
}

// Prefers the codec's configuration and falls back on the stream's rate and channel count. The
// bytes 11 90 read as type 2, rate index 3 and channel configuration 2: LC at 48000 Hz in stereo.
AACHeaderCreator::AdtsFields AACHeaderCreator::adtsFields(const QByteArray& config, int sampleRate, int channels) {
    AdtsFields fields;
    if (config.size() >= 2) {
        // AudioSpecificConfig: for SBR and PS the ADTS header describes the core stream, whose rate comes first and
        // whose type follows the extension's rate.
        BitReader bits(reinterpret_cast<const std::uint8_t*>(config.constData()), std::size_t(config.size()));
        int objectType = readObjectType(bits);
        fields.rateIndex = readFrequencyIndex(bits);
        fields.channelConfiguration = int(bits.bits(4));
        if (objectType == kObjectTypeSbr || objectType == kObjectTypePs) {
            readFrequencyIndex(bits);
            objectType = readObjectType(bits);
            // A configuration that ends before the core type is taken as LC.
            if (!bits.ok())
                objectType = kObjectTypeLc;
        }
        // ADTS stores the object type less one in two bits: LC, type 2, becomes 1.
        fields.profile = (objectType - 1) & 3;
    } else {
        fields.rateIndex = rateIndex(sampleRate);
        fields.channelConfiguration = channelConfigurationFor(channels);
    }
    // Refuses both the -1 of an unknown rate and the indexes 13 to 15, which have no table entry.
    fields.valid = fields.rateIndex >= 0 && fields.rateIndex < kSamplingFrequencyCount;
    return fields;
}

// Returns 0 even when no valid fields were found: packets that bring their own framing need none,
// and the others are refused in `headerLength`.
int AACHeaderCreator::initialize(const AVStream* stream) {
    CodecHeaderCreator::initialize(stream);
    const AVCodecParameters* par = stream->codecpar;
    m_latm = par->codec_id == AV_CODEC_ID_AAC_LATM;
    // Without a configuration the rate given is the output rate, which SBR doubles.
    int sampleRate = par->sample_rate;
    // An HE-AAC stream given as 48000 Hz has a core rate of 24000 Hz, index 6.
    if (par->profile == FF_PROFILE_AAC_HE || par->profile == FF_PROFILE_AAC_HE_V2)
        sampleRate /= 2;
    m_fields = adtsFields(streamExtradata(stream), sampleRate, par->ch_layout.nb_channels);
    return 0;
}

// Zero means the packet goes out as it is, because it is LATM or already has an ADTS header; -1
// means it needs a header that cannot be written.
int AACHeaderCreator::headerLength(AVPacket* packet) {
    if (m_latm || startsWithAdtsSyncword(packet))
        return 0;
    if (!m_fields.valid) {
        KLOG(Warning, Ffmpeg) << "Invalid adts rate";
        return -1;
    }
    // The length field counts the header too, so its bytes are taken off the limit.
    if (packet->size > kMaxAdtsFrameLength - kAdtsHeaderLength) {
        KLOG(Warning, Ffmpeg) << "AAC frame of" << packet->size << "bytes is too long for an ADTS header";
        return -1;
    }
    return kAdtsHeaderLength;
}

// Asks `headerLength` again, so a packet that needs no header or was refused leaves the buffer
// untouched. Otherwise the buffer must have room for `kAdtsHeaderLength` bytes.
int AACHeaderCreator::insertHeader(std::uint8_t* buffer, int, AVPacket* packet) {
    if (headerLength(packet) != kAdtsHeaderLength)
        return 0;
    const int frameLength = kAdtsHeaderLength + packet->size;
    const int profile = m_fields.profile & 3;
    const int channels = m_fields.channelConfiguration & 7;
    buffer[0] = 0xFF;
    buffer[1] = 0xF1; // MPEG-4, layer 0, no CRC
    // LC at 48000 Hz in stereo gives 0x40 | 0x0C | 0 = 0x4C. The channel configuration is split:
    // its top bit goes here, the lower two start the next byte.
    buffer[2] = std::uint8_t(profile << 6 | (m_fields.rateIndex & 15) << 2 | channels >> 2);
    buffer[3] = std::uint8_t((channels & 3) << 6 | (frameLength >> 11 & 3));
    // The 13-bit length is spread as 2, 8 and 3 bits over three bytes. A 1000-byte packet gives
    // 1007: 0, then 125, then 7, and 125 * 8 + 7 is 1007 again.
    buffer[4] = std::uint8_t(frameLength >> 3);
    buffer[5] = std::uint8_t((frameLength & 7) << 5 | 0x1F); // buffer fullness 0x7FF: variable rate
    buffer[6] = 0xFC;                                        // one raw data block
    return kAdtsHeaderLength;
}

// FLAC -----------------------------------------------------------------------------------------------------------

int FLACHeaderCreator::initialize(const AVStream* stream) {
    CodecHeaderCreator::initialize(stream);
    const QByteArray extradata = streamExtradata(stream);
    // Extradata that starts with the marker is already a complete header and is used unchanged.
    if (extradata.startsWith("fLaC")) {
        m_header = extradata;
        return 0;
    }
    // A bare STREAMINFO body: give it the stream marker and its block header (last block, type 0).
    const int length = extradata.size();
    m_header = QByteArray("fLaC");
    m_header.append(char(0x80));
    // The block length takes 24 bits, big-endian. A 34-byte body gets 80 00 00 22 after the
    // marker, for a header of 42 bytes.
    m_header.append(char(length >> 16)).append(char(length >> 8)).append(char(length));
    m_header.append(extradata);
    return 0;
}

// The size argument is not looked at: the buffer must hold `headerLength` bytes.
int FLACHeaderCreator::insertHeader(std::uint8_t* buffer, int, AVPacket*) {
    std::memcpy(buffer, m_header.constData(), std::size_t(m_header.size()));
    return m_header.size();
}

int FLACHeaderCreator::headerLength(AVPacket*) {
    return m_header.size();
}

// Vorbis ---------------------------------------------------------------------------------------------------------

namespace {

constexpr int kVorbisHeaderPackets = 3;
constexpr int kLacingStep = 255;

} // namespace

// Splits extradata in Xiph lacing into its three header packets and puts a 32-bit big-endian
// length before each. Returns an empty array when the layout does not fit.
QByteArray VorbisHeaderCreator::framedHeaders(const QByteArray& extradata) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(extradata.constData());
    // The first byte holds the number of packets less one, so three packets are announced by 2.
    if (extradata.isEmpty() || bytes[0] != kVorbisHeaderPackets - 1)
        return QByteArray();
    int at = 1;
    int sizes[kVorbisHeaderPackets] = {};
    for (int i = 0; i < kVorbisHeaderPackets - 1; ++i) {
        for (;;) {
            if (at >= extradata.size())
                return QByteArray();
            // A size is the sum of its bytes up to the first that is not 255: 255 255 90 is 600,
            // and exactly 255 is written as 255 0.
            sizes[i] += bytes[at];
            if (bytes[at++] != kLacingStep)
                break;
        }
    }
    // The last packet has no size of its own and takes what is left: 3093 bytes with three lacing
    // bytes and sizes 30 and 60 leave 3000.
    sizes[kVorbisHeaderPackets - 1] = extradata.size() - at - sizes[0] - sizes[1];
    // A positive rest also proves that the first two packets lie within the extradata, so the
    // `mid` calls below get their full sizes.
    if (sizes[kVorbisHeaderPackets - 1] <= 0)
        return QByteArray();
    QByteArray framed;
    for (int size : sizes) {
        std::uint8_t length[4];
        qToBigEndian<quint32>(std::uint32_t(size), length);
        framed.append(reinterpret_cast<const char*>(length), sizeof length).append(extradata.mid(at, size));
        at += size;
    }
    return framed;
}

int VorbisHeaderCreator::initialize(const AVStream* stream) {
    CodecHeaderCreator::initialize(stream);
    m_header = framedHeaders(streamExtradata(stream));
    // Not an error for the caller: with an empty header `headerLength` is 0 and packets go out
    // without one.
    if (m_header.isEmpty())
        KLOG(Warning, Ffmpeg) << "Vorbis stream without its header packets";
    return 0;
}

int VorbisHeaderCreator::headerLength(AVPacket*) {
    return armed() ? m_header.size() : 0;
}

int VorbisHeaderCreator::insertHeader(std::uint8_t* buffer, int, AVPacket* packet) {
    // Must come before `disarm`, since `headerLength` depends on `armed`.
    const int length = headerLength(packet);
    disarm();
    std::memcpy(buffer, m_header.constData(), std::size_t(length));
    return length;
}

// Linear PCM -----------------------------------------------------------------------------------------------------

namespace {

constexpr std::uint8_t kPcmSigned = 0x40;
constexpr std::uint8_t kPcmBigEndian = 0x20;
const std::uint8_t kPcmMagic[] = {0xA3, 0x09, 0x00, 0x08};

} // namespace

PCMHeaderCreator::PCMHeaderCreator() = default;

PCMHeaderCreator::~PCMHeaderCreator() {
    // Only the DVD and Blu-ray formats allocate these two; both functions accept a null pointer.
    av_frame_free(&m_frame);
    avcodec_free_context(&m_decoder);
}

// Picks the sample size, the format flags and, where packets cannot go out as they are, a
// conversion. With a conversion the flags describe its result, not the packet's own samples.
int PCMHeaderCreator::initialize(const AVStream* stream) {
    CodecHeaderCreator::initialize(stream);
    m_sampleRate = stream->codecpar->sample_rate;
    m_channels = stream->codecpar->ch_layout.nb_channels;
    switch (stream->codecpar->codec_id) {
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S32LE:
        m_bitsPerSample = stream->codecpar->codec_id == AV_CODEC_ID_PCM_S24LE ? 24 : 32;
        m_formatFlags = kPcmSigned;
        break;
    case AV_CODEC_ID_PCM_S24BE:
    case AV_CODEC_ID_PCM_S32BE:
        m_bitsPerSample = stream->codecpar->codec_id == AV_CODEC_ID_PCM_S24BE ? 24 : 32;
        m_formatFlags = kPcmSigned | kPcmBigEndian;
        break;
    case AV_CODEC_ID_PCM_F32LE:
        m_bitsPerSample = 32;
        // The floats become signed 32-bit integers, hence the flag of a signed format.
        m_formatFlags = kPcmSigned;
        m_conversion = Conversion_FloatToS32;
        break;
    case AV_CODEC_ID_PCM_DVD:
    case AV_CODEC_ID_PCM_BLURAY: {
        // Their packets carry a header of their own and pack samples in their own order: FFmpeg unpacks them.
        const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
        m_decoder = codec ? avcodec_alloc_context3(codec) : nullptr;
        m_frame = av_frame_alloc();
        if (!m_decoder || !m_frame || avcodec_parameters_to_context(m_decoder, stream->codecpar) < 0 ||
            avcodec_open2(m_decoder, codec, nullptr) < 0) {
            KLOG(Warning, Ffmpeg) << "no unpacker for" << avcodec_get_name(stream->codecpar->codec_id);
            break;
        }
        m_formatFlags = kPcmSigned;
        // The sample size is left to `decode`, which learns it from the unpacked frames.
        m_conversion = Conversion_Decode;
        break;
    }
    case AV_CODEC_ID_PCM_S16LE:
        m_bitsPerSample = 16;
        m_formatFlags = kPcmSigned;
        break;
    case AV_CODEC_ID_PCM_S16BE:
        m_bitsPerSample = 16;
        m_formatFlags = kPcmSigned | kPcmBigEndian;
        break;
    case AV_CODEC_ID_PCM_U16LE:
        m_bitsPerSample = 16;
        m_formatFlags = 0;
        break;
    case AV_CODEC_ID_PCM_U16BE:
        m_bitsPerSample = 16;
        m_formatFlags = kPcmBigEndian;
        break;
    case AV_CODEC_ID_PCM_S8:
        m_bitsPerSample = 8;
        m_formatFlags = kPcmSigned;
        break;
    case AV_CODEC_ID_PCM_U8:
        m_bitsPerSample = 8;
        m_formatFlags = 0;
        break;
    default:
        // Marks a codec that cannot be sent: `headerLength` then fails and `insertHeader` writes
        // nothing.
        m_formatFlags = -1;
        break;
    }
    return 0;
}

int PCMHeaderCreator::headerLength(AVPacket* packet) {
    if (m_formatFlags < 0) {
        KLOG(Warning, Ffmpeg) << "Unsupported PCM codec type";
        return -1;
    }
    // The conversion happens here because the header and the data length depend on its result.
    // Call this once per packet: a second call would hand the same packet to the decoder again.
    if (m_conversion != Conversion_None && !convert(packet))
        return -1;
    return kHeaderLength;
}

int PCMHeaderCreator::dataLength(AVPacket* packet) {
    // Converted data may differ in size from the packet, so its own size counts. It is that of the
    // packet last passed to `headerLength`.
    return m_conversion == Conversion_None ? CodecHeaderCreator::dataLength(packet) : m_converted.size();
}

int PCMHeaderCreator::insertData(std::uint8_t* buffer, int size, AVPacket* packet) {
    if (m_conversion == Conversion_None)
        return CodecHeaderCreator::insertData(buffer, size, packet);
    if (!m_converted.isEmpty())
        std::memcpy(buffer, m_converted.constData(), std::size_t(m_converted.size()));
    return m_converted.size();
}

bool PCMHeaderCreator::convert(const AVPacket* packet) {
    // `decode` appends frame by frame, so samples of the previous packet must go first.
    m_converted.clear();
    if (m_conversion == Conversion_Decode)
        return decode(packet);
    // Bytes that do not fill a sample are dropped: a 10-byte packet gives two samples.
    const int samples = packet->size / 4;
    m_converted.resize(samples * 4);
    for (int i = 0; i < samples; ++i) {
        const float value = qFromLittleEndian<float>(packet->data + 4 * i);
        // The bounds keep loud samples from overflowing the integer. The product is taken in
        // double because float would round 2147483647 up to 2147483648, one too many; 0.5 becomes
        // 1073741823.
        const double scaled = double(qBound(-1.0f, value, 1.0f)) * 2147483647.0;
        qToLittleEndian<qint32>(qint32(scaled), m_converted.data() + 4 * i);
    }
    return true;
}

bool PCMHeaderCreator::decode(const AVPacket* packet) {
    if (avcodec_send_packet(m_decoder, packet) < 0) {
        KLOG(Warning, Ffmpeg) << "a" << avcodec_get_name(m_decoder->codec_id) << "packet could not be unpacked";
        return false;
    }
    // One packet may give several frames, so frames are taken until the decoder has no more.
    while (avcodec_receive_frame(m_decoder, m_frame) == 0) {
        // The unpacker gives interleaved 16- or 32-bit signed samples.
        const bool wide = m_frame->format == AV_SAMPLE_FMT_S32;
        if (!wide && m_frame->format != AV_SAMPLE_FMT_S16) {
            av_frame_unref(m_frame);
            return false;
        }
        // Rate, channels and sample size follow the decoded frame, so the header written
        // afterwards matches the data even if they change within the stream.
        m_bitsPerSample = wide ? 32 : 16;
        m_channels = m_frame->ch_layout.nb_channels;
        m_sampleRate = m_frame->sample_rate;
        // Interleaved samples all lie in the first plane: 40 samples of 6 channels in 32 bits are
        // 40 * 6 * 4 = 960 bytes.
        const int bytes = m_frame->nb_samples * m_channels * (wide ? 4 : 2);
        m_converted.append(reinterpret_cast<const char*>(m_frame->data[0]), bytes);
        av_frame_unref(m_frame);
    }
    // A packet that yields no samples counts as a failure, which `headerLength` reports as -1.
    return !m_converted.isEmpty();
}

int PCMHeaderCreator::insertHeader(std::uint8_t* buffer, int, AVPacket*) {
    if (m_formatFlags < 0)
        return 0;
    std::memcpy(buffer, kPcmMagic, sizeof kPcmMagic);
    // Multi-byte fields are big-endian whatever the order of the samples: 48000 is written as 00
    // 00 BB 80.
    qToBigEndian<quint32>(std::uint32_t(m_sampleRate), buffer + 4);
    buffer[8] = std::uint8_t(m_bitsPerSample);
    buffer[9] = std::uint8_t(m_channels);
    buffer[10] = std::uint8_t(m_formatFlags);
    return kHeaderLength;
}

// WMA ------------------------------------------------------------------------------------------------------------

int WMAHeaderCreator::initialize(const AVStream* stream) {
    CodecHeaderCreator::initialize(stream);
    const AVCodecParameters* par = stream->codecpar;
    m_extradata = streamExtradata(stream);
    m_blockAlign = par->block_align;
    m_bitsPerCodedSample = par->bits_per_coded_sample;
    m_channels = par->ch_layout.nb_channels;
    m_sampleRate = par->sample_rate;
    m_bitRate = par->bit_rate;
    return 0;
}

// Extradata may be shorter than the layouts below expect; bytes beyond its end read as zero.
std::uint8_t WMAHeaderCreator::extra(int index) const {
    return index < m_extradata.size() ? std::uint8_t(m_extradata[index]) : 0;
}

int WMAHeaderCreator::headerLength(AVPacket*) {
    return armed() ? kFullHeaderLength : kShortHeaderLength;
}

int WMAHeaderCreator::insertHeader(std::uint8_t* buffer, int, AVPacket* packet) {
    // Taken while the armed state still stands, because `disarm` below would change the answer.
    const int length = headerLength(packet);
    // The code below sets only some of the bytes, so the rest must be zeroed first.
    std::memset(buffer, 0, std::size_t(length));
    std::memcpy(buffer, "ASF", 3); // NOLINT(bugprone-not-null-terminated-result): a tag, not a string
    if (!armed())
        return length;
    disarm();

    // A codec that is neither WMAV2 nor WMAPRO is treated as version 1.
    int version = 1;
    if (codec() == AV_CODEC_ID_WMAV2)
        version = 2;
    else if (codec() == AV_CODEC_ID_WMAPRO)
        version = 3;
    // The number of bytes by which the full header exceeds the short one.
    buffer[3] = kFullHeaderLength - kShortHeaderLength;
    qToBigEndian<quint16>(std::uint32_t(version), buffer + 4);
    qToBigEndian<quint16>(std::uint32_t(0x015F + version), buffer + 6); // format tags 0x0160, 0x0161, 0x0162
    qToBigEndian<quint32>(std::uint32_t(m_sampleRate), buffer + 8);
    // The stream gives bits per second, the header wants bytes: 192000 becomes 24000.
    qToBigEndian<quint32>(std::uint32_t(m_bitRate / 8), buffer + 12);
    qToBigEndian<quint32>(std::uint32_t(m_blockAlign), buffer + 16);
    qToBigEndian<quint16>(std::uint32_t(m_channels), buffer + 20);
    // Extradata is little-endian and the header big-endian, so bytes are copied in reverse. For
    // version 2, extradata bytes 0 to 3 of 00 88 00 00 arrive as 00 00 88 00.
    switch (version) {
    case 1:
        buffer[23] = extra(2);
        buffer[26] = extra(1);
        buffer[27] = extra(0);
        qToBigEndian<quint32>(m_channels == 1 ? 4 : 3, buffer + 28);
        break;
    case 2:
        buffer[23] = extra(4);
        buffer[24] = extra(3);
        buffer[25] = extra(2);
        buffer[26] = extra(1);
        buffer[27] = extra(0);
        qToBigEndian<quint32>(m_channels == 1 ? 4 : 3, buffer + 28);
        break;
    default:
        buffer[23] = extra(14);
        buffer[28] = extra(5);
        buffer[29] = extra(4);
        buffer[30] = extra(3);
        buffer[31] = extra(2);
        break;
    }
    // Rounded up to whole bytes: 20 coded bits give (20 + 7) / 8 * 8 = 24 here, while byte 37
    // keeps the 20.
    buffer[35] = std::uint8_t((m_bitsPerCodedSample + 7) / 8 * 8);
    buffer[37] = std::uint8_t(m_bitsPerCodedSample);
    buffer[39] = std::uint8_t(packet->stream_index);
    return length;
}

} // namespace Kestrel
