/*
 * Turns an FFmpeg packet into a PES packet in the caller's buffer. Packetizer::pack first asks the
 * optional codec header for its lengths, because the PES header in front must announce them, then
 * composes the PES header, checks the room and lays the parts down in order. PESHeaderCreator
 * holds what lasts between packets: the start offset and the last PTS. A codec header that then
 * writes other lengths than it announced makes the packet fail.
 */
#include "ffmpeg/packetizer.h"

#include "core/log.h"
#include "ffmpeg/codecheadercreator.h"
#include "injectors/ts/pesheader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include <cstring>
#include <optional>

namespace Kestrel {

namespace {

constexpr AVRational kPesTimeBase = {1, int(Ts::kTimestampTicksPerSecond)};

enum PesStreamId : std::uint8_t {
    PesStreamId_Video = 0xE0,
    PesStreamId_Audio = 0xC0,
    PesStreamId_PrivateStream1 = 0xBD,
    PesStreamId_Unknown = 0x00,
};

std::optional<std::int64_t> timestamp(std::int64_t value) {
    return value == AV_NOPTS_VALUE ? std::nullopt : std::optional<std::int64_t>(value);
}

} // namespace

PESHeaderCreator::PESHeaderCreator(const AVStream* stream)
    : m_mediaType(stream->codecpar->codec_type)
    , m_streamId(streamIdFor(stream->codecpar->codec_type, stream->codecpar->codec_id))
    , m_timeBase(stream->time_base)
    , m_startPts(AV_NOPTS_VALUE)
    , m_lastPts(AV_NOPTS_VALUE) {}

std::uint8_t PESHeaderCreator::streamIdFor(int mediaType, int codec) {
    // These codecs are singled out before the rule by media type, which would give them 0xC0 like
    // other sound: AC-3 gets 0xBD, AAC gets 0xC0.
    if (mediaType == AVMEDIA_TYPE_AUDIO &&
        (codec == AV_CODEC_ID_AC3 || codec == AV_CODEC_ID_EAC3 || codec == AV_CODEC_ID_DTS))
        return PesStreamId_PrivateStream1;
    return streamIdFor(mediaType);
}

std::uint8_t PESHeaderCreator::streamIdFor(int mediaType) {
    switch (mediaType) {
    case AVMEDIA_TYPE_VIDEO:
        return PesStreamId_Video;
    case AVMEDIA_TYPE_AUDIO:
        return PesStreamId_Audio;
    case AVMEDIA_TYPE_SUBTITLE:
        return PesStreamId_PrivateStream1;
    default:
        return PesStreamId_Unknown;
    }
}

std::int64_t PESHeaderCreator::to90kHz(std::int64_t value) const {
    // The marker for a missing time must pass through unscaled, or it would become an ordinary
    // number and be written as a time stamp.
    if (value == AV_NOPTS_VALUE)
        return AV_NOPTS_VALUE;
    // With a time base of 1/1000, a value of 2000 becomes 180000; a start offset of 900, already
    // in 90 kHz, is added after scaling and gives 180900.
    value = av_rescale_q(value, m_timeBase, kPesTimeBase);
    return m_startPts == AV_NOPTS_VALUE ? value : value + m_startPts;
}

int PESHeaderCreator::insertHeader(std::uint8_t* buffer, int size, int codecHeaderLength, int dataLength,
                                   AVPacket* packet) {
    // The PTS is changed in the packet itself, so the codec header's insertHeader and insertData,
    // which pack calls later, see it too; headerLength and dataLength have already run by then.
    if (m_mediaType == AVMEDIA_TYPE_VIDEO && (packet->flags & AV_PKT_FLAG_KEY) && packet->pts == AV_NOPTS_VALUE)
        packet->pts = packet->dts;
    const std::int64_t pts = to90kHz(packet->pts);
    const std::int64_t dts = to90kHz(packet->dts);

    std::uint8_t header[kMaxHeaderLength];
    const int length = int(Ts::writePesHeader(header, m_streamId, timestamp(pts), timestamp(dts)));
    if (pts != AV_NOPTS_VALUE)
        m_lastPts = pts;
    // The length can be set only now, as the header's own size depends on which time stamps it
    // carries: 14 bytes with a PTS alone, no codec header and 1000 bytes of data make 1014.
    Ts::setPesPacketLength(header, std::size_t(length) + std::size_t(codecHeaderLength) + std::size_t(dataLength));
    if (length <= size)
        std::memcpy(buffer, header, std::size_t(length));
    return length;
}

Packetizer::Packetizer(const AVStream* stream)
    : m_codec(stream->codecpar->codec_id)
    , m_mediaType(stream->codecpar->codec_type)
    , m_codecHeader(CodecHeaderCreator::createInstance(stream))
    , m_pesHeader(new PESHeaderCreator(stream)) {}

Packetizer::~Packetizer() = default;

int Packetizer::pack(std::uint8_t* buffer, int size, AVPacket* packet) {
    const int headerLength = m_codecHeader ? m_codecHeader->headerLength(packet) : 0;
    const int dataLength = m_codecHeader ? m_codecHeader->dataLength(packet) : packet->size;
    // A negative length means that the codec header cannot serve this frame. Leaving before the
    // PES header is composed keeps lastPTS() as it was.
    if (headerLength < 0)
        return -1;

    // The PES header is composed first (the last PTS follows even a dropped packet) and copied only once the whole
    // packet is known to fit.
    std::uint8_t pesHeader[PESHeaderCreator::kMaxHeaderLength];
    const int pesLength = m_pesHeader->insertHeader(pesHeader, int(sizeof pesHeader), headerLength, dataLength, packet);
    // The sum is taken in 64 bits, so large lengths cannot overflow an int and slip past the
    // check.
    if (std::int64_t(size) < std::int64_t(pesLength) + headerLength + dataLength) {
        KLOG(Warning, Ffmpeg) << "Buffer size (" << size << ") too small, need" << pesLength << "+" << headerLength
                              << "+" << dataLength << "Skipping packet";
        return -1;
    }
    std::memcpy(buffer, pesHeader, std::size_t(pesLength));
    if (!m_codecHeader) {
        // An empty packet may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (packet->size > 0)
            std::memcpy(buffer + pesLength, packet->data, std::size_t(packet->size));
        return pesLength + packet->size;
    }
    const int written = m_codecHeader->insertHeader(buffer + pesLength, size, packet);
    const int data = m_codecHeader->insertData(buffer + pesLength + written, size, packet);
    if (written != headerLength || data != dataLength) {
        // The PES length announced other bytes than these: the decoder would lose its framing.
        KLOG(Warning, Ffmpeg) << "Codec header of" << written << "bytes instead of" << headerLength
                              << "Skipping packet";
        return -1;
    }
    return pesLength + written + data;
}

std::int64_t Packetizer::lastPTS() const {
    return m_pesHeader->lastPTS();
}

// The offset acts on headers composed from now on; the last PTS already recorded is not shifted.
void Packetizer::setStartPTS(long long pts) {
    m_pesHeader->setStartPTS(pts);
}

void Packetizer::prepareCriticalSections(bool on) {
    if (m_codecHeader)
        m_codecHeader->prepareCriticalSections(on);
}

} // namespace Kestrel
