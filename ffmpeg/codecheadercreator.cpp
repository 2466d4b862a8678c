/*
 * Picks the header creator for a stream's codec and builds the bytes that go in front of a frame's
 * payload, and for DVB subtitles also behind it. createInstance chooses the class by codec id and
 * then initialises it, which is when the creators that need set-up data take their own copy. For
 * each packet the two length methods are asked first, and the two insert methods then write to
 * match. The order matters for VC-1: its header length depends on the armed flag, which
 * insertHeader clears, so a length asked for after writing belongs to the next frame.
 */
#include "ffmpeg/codecheadercreator.h"

#include <QtEndian>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstring>

namespace Kestrel {

namespace {

// Does not check for room: the caller must have bytes.size() free at out. The count is returned so
// that an insertHeader can pass it on as its own result.
int copyBytes(std::uint8_t* out, const QByteArray& bytes) {
    std::memcpy(out, bytes.constData(), std::size_t(bytes.size()));
    return bytes.size();
}

} // namespace

QByteArray streamExtradata(const AVStream* stream) {
    const AVCodecParameters* par = stream->codecpar;
    // The size is tested as well as the pointer, because QByteArray takes a negative length as a
    // request to search for a terminating zero.
    if (!par->extradata || par->extradata_size <= 0)
        return QByteArray();
    // This constructor copies the bytes, so the result stays valid after the stream and its format
    // context are closed.
    return QByteArray(reinterpret_cast<const char*>(par->extradata), par->extradata_size);
}

// The creator is made with new and returned as a raw pointer, so the caller has to delete it.
CodecHeaderCreator* CodecHeaderCreator::createInstance(const AVStream* stream) {
    CodecHeaderCreator* creator = nullptr;
    switch (stream->codecpar->codec_id) {
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_AAC_LATM:
        creator = new AACHeaderCreator;
        break;
    case AV_CODEC_ID_FLV1:
        creator = new BCMVHeaderCreator;
        break;
    case AV_CODEC_ID_FLAC:
        creator = new FLACHeaderCreator;
        break;
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S16BE:
    case AV_CODEC_ID_PCM_U16LE:
    case AV_CODEC_ID_PCM_U16BE:
    case AV_CODEC_ID_PCM_S8:
    case AV_CODEC_ID_PCM_U8:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S24BE:
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_S32BE:
    case AV_CODEC_ID_PCM_F32LE:
    case AV_CODEC_ID_PCM_DVD:
    case AV_CODEC_ID_PCM_BLURAY:
        creator = new PCMHeaderCreator;
        break;
    case AV_CODEC_ID_VC1:
        creator = new VC1HeaderCreator;
        break;
    case AV_CODEC_ID_WMAV1:
    case AV_CODEC_ID_WMAV2:
    case AV_CODEC_ID_WMAPRO:
        creator = new WMAHeaderCreator;
        break;
    case AV_CODEC_ID_VORBIS:
        creator = new VorbisHeaderCreator;
        break;
    case AV_CODEC_ID_DVB_SUBTITLE:
        creator = new DVBHeaderCreator;
        break;
    case AV_CODEC_ID_MPEG4:
        creator = new MPEG4HeaderCreator;
        break;
    // A codec id without a case leaves here before initialize is reached, so nothing has been
    // allocated.
    default:
        return nullptr;
    }
    // A virtual call, made after construction so that the override of the chosen class runs.
    creator->initialize(stream);
    return creator;
}

// The overrides in this file call this first, so that codec() also works for their classes.
int CodecHeaderCreator::initialize(const AVStream* stream) {
    m_codec = stream->codecpar->codec_id;
    return 0;
}

int CodecHeaderCreator::insertHeader(std::uint8_t*, int, AVPacket*) {
    return 0;
}

int CodecHeaderCreator::headerLength(AVPacket*) {
    return 0;
}

int CodecHeaderCreator::insertData(std::uint8_t* buffer, int, AVPacket* packet) {
    // An empty packet may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (packet->size > 0)
        std::memcpy(buffer, packet->data, std::size_t(packet->size));
    return packet->size;
}

int CodecHeaderCreator::dataLength(AVPacket* packet) {
    return packet->size;
}

// Sorenson H.263 -------------------------------------------------------------------------------------------------

int BCMVHeaderCreator::insertHeader(std::uint8_t* buffer, int size, AVPacket* packet) {
    // The capacity is checked before the first byte, so a short buffer is left untouched and 0 is
    // returned.
    if (size < kHeaderLength)
        return 0;
    std::memcpy(buffer, "BCMV", 4);
    // The length field counts the header too: a packet of 1000 bytes gives 1010, stored as 00 00
    // 03 F2 in bytes 4 to 7.
    qToBigEndian<quint32>(std::uint32_t(packet->size + kHeaderLength), buffer + 4);
    buffer[8] = 0;
    buffer[9] = 0;
    return kHeaderLength;
}

int BCMVHeaderCreator::headerLength(AVPacket*) {
    return kHeaderLength;
}

// VC-1 -----------------------------------------------------------------------------------------------------------

namespace {
const std::uint8_t kVc1FrameStartCode[] = {0x00, 0x00, 0x01, 0x0D};
const std::uint8_t kVc1SequenceHeaderStartCode[] = {0x00, 0x00, 0x01, 0x0A};
} // namespace

int VC1HeaderCreator::initialize(const AVStream* stream) {
    CodecHeaderCreator::initialize(stream);
    m_extradata = streamExtradata(stream);
    return 0;
}

// With 36 bytes of extradata an armed creator answers 4 + 35 + 4 = 43, otherwise 4. The flag is
// only read here: insertHeader must still find it set when it writes.
int VC1HeaderCreator::headerLength(AVPacket*) {
    if (!armed())
        return int(sizeof kVc1FrameStartCode);
    // The extradata's first byte is replaced by the sequence-header start code.
    return m_extradata.isEmpty() ? 0 : m_extradata.size() + 7;
}

int VC1HeaderCreator::insertHeader(std::uint8_t* buffer, int, AVPacket*) {
    if (!armed()) {
        std::memcpy(buffer, kVc1FrameStartCode, sizeof kVc1FrameStartCode);
        return int(sizeof kVc1FrameStartCode);
    }
    // Cleared before the test for empty extradata, so that a stream without any returns to plain
    // frame start codes with its next frame.
    disarm();
    if (m_extradata.isEmpty())
        return 0;
    std::uint8_t* out = buffer;
    std::memcpy(out, kVc1SequenceHeaderStartCode, sizeof kVc1SequenceHeaderStartCode);
    out += sizeof kVc1SequenceHeaderStartCode;
    // Skips the byte that the start code replaces. The empty case has already returned, so the
    // size less one cannot be negative.
    std::memcpy(out, m_extradata.constData() + 1, std::size_t(m_extradata.size() - 1));
    out += m_extradata.size() - 1;
    // The frame's payload follows directly, so its own start code has to end the block.
    std::memcpy(out, kVc1FrameStartCode, sizeof kVc1FrameStartCode);
    out += sizeof kVc1FrameStartCode;
    return int(out - buffer);
}

// DVB subtitles --------------------------------------------------------------------------------------------------

namespace {
constexpr std::uint8_t kDvbDataIdentifier = 0x20;
constexpr std::uint8_t kDvbSubtitleStreamId = 0x00;
constexpr std::uint8_t kDvbEndOfPesDataField = 0xFF;
} // namespace

int DVBHeaderCreator::insertHeader(std::uint8_t* buffer, int, AVPacket*) {
    buffer[0] = kDvbDataIdentifier;
    buffer[1] = kDvbSubtitleStreamId;
    return 2;
}

int DVBHeaderCreator::headerLength(AVPacket*) {
    return 2;
}

// The base class returns the payload size, which is also the index just behind the payload, where
// the end marker goes. A packet of 500 bytes becomes 501 here, and 503 with the two header bytes.
int DVBHeaderCreator::insertData(std::uint8_t* buffer, int size, AVPacket* packet) {
    const int n = CodecHeaderCreator::insertData(buffer, size, packet);
    buffer[n] = kDvbEndOfPesDataField;
    return n + 1;
}

// The extra byte is the end marker; without it the caller would reserve one byte too few.
int DVBHeaderCreator::dataLength(AVPacket* packet) {
    return packet->size + 1;
}

// MPEG-4 part 2 --------------------------------------------------------------------------------------------------

int MPEG4HeaderCreator::initialize(const AVStream* stream) {
    CodecHeaderCreator::initialize(stream);
    m_extradata = streamExtradata(stream);
    return 0;
}

// The armed flag plays no part, so the configuration is repeated for every packet; empty extradata
// gives a header of length 0.
int MPEG4HeaderCreator::insertHeader(std::uint8_t* buffer, int, AVPacket*) {
    return copyBytes(buffer, m_extradata);
}

int MPEG4HeaderCreator::headerLength(AVPacket*) {
    return m_extradata.size();
}

// Motion JPEG ----------------------------------------------------------------------------------------------------

int MJPEGHeaderCreator::insertHeader(std::uint8_t* buffer, int size, AVPacket*) {
    // Declaring the array with kHeaderLength ties the bytes copied to the length that is reported.
    static const std::uint8_t kMarker[kHeaderLength] = {0x00, 0x00, 0x01, 0x0B, 'S', 'T', 'M', 'I', 'C', 0x0B};
    if (size < kHeaderLength)
        return 0;
    std::memcpy(buffer, kMarker, sizeof kMarker);
    return kHeaderLength;
}

int MJPEGHeaderCreator::headerLength(AVPacket*) {
    return kHeaderLength;
}

} // namespace Kestrel
