/*
 * Rewrites H.264 and HEVC packets from length-prefixed containers into start-code form through
 * FFmpeg's bitstream filters. `createInstance` picks and opens a filter, and each packet then goes
 * through `apply`, which works in place by way of `filterPacket`. `prepareCriticalSections` arms
 * the filter after a seek; for H.264 the next filtered packet is then checked for parameter sets,
 * taken from the open filter's output parameters. A filter that failed to open has a null
 * `m_context`, and packets pass through it unchanged.
 */
#include "ffmpeg/filter.h"

#include "core/log.h"
#include "ffmpeg/ffmpegglue.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstring>

namespace Kestrel {

namespace {

enum H264NalType { H264Nal_Sps = 7, H264Nal_Pps = 8 };

const char* const kLengthPrefixedContainers[] = {"flv", "matroska,webm", "mov,mp4,m4a,3gp,3g2,mj2"};

/// Replaces the packet's payload by `size` bytes of `data`, keeping its time stamps and flags.
bool replacePayload(AVPacket* packet, const std::uint8_t* data, int size) {
    // The replacement is built completely before the packet is touched, so a failed allocation
    // leaves the packet as it was.
    AVPacket* replacement = av_packet_alloc();
    if (!replacement || av_new_packet(replacement, size) < 0 || av_packet_copy_props(replacement, packet) < 0) {
        av_packet_free(&replacement);
        return false;
    }
    if (size > 0)
        std::memcpy(replacement->data, data, std::size_t(size));
    // `av_packet_move_ref` overwrites its target without releasing it, so the old payload has to
    // be released first or it would leak.
    av_packet_unref(packet);
    av_packet_move_ref(packet, replacement);
    av_packet_free(&replacement);
    return true;
}

} // namespace

// `stream` and its `codecpar` must not be null, while a null `format` just gives no filter. The
// caller owns the returned object.
Filter* Filter::createInstance(const AVFormatContext* format, const AVStream* stream) {
    const AVCodecID codec = stream->codecpar->codec_id;
    if ((codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_HEVC) || !format || !format->iformat)
        return nullptr;
    const char* name = format->iformat->name;
    const bool lengthPrefixed =
        std::any_of(std::begin(kLengthPrefixedContainers), std::end(kLengthPrefixedContainers),
                    [name](const char* container) { return name && std::strcmp(name, container) == 0; });
    if (!lengthPrefixed)
        return nullptr;
    Filter* filter = codec == AV_CODEC_ID_H264 ? static_cast<Filter*>(new H264Filter) : new HEVCFilter;
    filter->initialize(stream);
    return filter;
}

Filter::~Filter() {
    av_bsf_free(&m_context);
}

int Filter::initialize(const AVStream*) {
    return 0;
}

int Filter::apply(AVPacket*) {
    return 0;
}

void Filter::prepareCriticalSections(bool on) {
    // After a seek the filter must not carry state over from the packets before it.
    if (on && m_context)
        av_bsf_flush(m_context);
    m_armed = on;
}

int Filter::openBitstreamFilter(const char* name, const AVStream* stream) {
    const AVBitStreamFilter* annexB = av_bsf_get_by_name(name);
    int result = annexB ? av_bsf_alloc(annexB, &m_context) : AVERROR_BSF_NOT_FOUND;
    // The input parameters and time base have to be set before `av_bsf_init`, which derives
    // `par_out` from them. The `extradata` there is the parameter-set block that
    // `H264Filter::parameterSetParse` uses later.
    if (result >= 0)
        result = avcodec_parameters_copy(m_context->par_in, stream->codecpar);
    if (result >= 0) {
        m_context->time_base_in = stream->time_base;
        result = av_bsf_init(m_context);
    }
    if (result < 0) {
        KLOG(Warning, Ffmpeg) << name << "not available for stream" << stream->index << ":"
                              << ffmpegErrorToString(result) << "- packets go out unfiltered";
        // This also sets `m_context` to null, which is how `filterPacket` and `H264Filter::apply`
        // know to let packets through.
        av_bsf_free(&m_context);
    }
    return 0;
}

int Filter::filterPacket(AVPacket* packet) {
    if (!m_context || packet->size <= 0)
        return 0;
    // Sending consumes a reference; the packet itself is replaced only by a successful result.
    AVPacket* input = av_packet_alloc();
    AVPacket* output = av_packet_alloc();
    int result = input && output ? av_packet_ref(input, packet) : AVERROR(ENOMEM);
    if (result >= 0)
        result = av_bsf_send_packet(m_context, input);
    // One packet in is expected to give one packet out; if the filter has no output ready, that
    // counts as a failure too.
    if (result >= 0)
        result = av_bsf_receive_packet(m_context, output);
    if (result >= 0) {
        av_packet_unref(packet);
        av_packet_move_ref(packet, output);
    }
    av_packet_free(&input);
    av_packet_free(&output);
    if (result < 0) {
        KLOG(Warning, Ffmpeg) << "av_bitstream_filter_filter() failed";
        // Clears what the failed packet may have left inside, so that the next send starts afresh.
        // The caller's packet is still unfiltered at this point.
        av_bsf_flush(m_context);
        return -1;
    }
    return 0;
}

int H264Filter::initialize(const AVStream* stream) {
    return openBitstreamFilter("h264_mp4toannexb", stream);
}

int HEVCFilter::initialize(const AVStream* stream) {
    return openBitstreamFilter("hevc_mp4toannexb", stream);
}

int HEVCFilter::apply(AVPacket* packet) {
    // The filter puts the parameter sets in front of every random-access picture, where a start or a seek lands.
    m_armed = false;
    return filterPacket(packet);
}

int H264Filter::apply(AVPacket* packet) {
    if (!m_context)
        return 0;
    // A failed packet leaves `m_armed` set, so the next packet that gets through is the one
    // checked for parameter sets.
    if (filterPacket(packet) < 0)
        return -1;
    if (m_armed) {
        std::uint8_t* data = nullptr;
        int size = 0;
        parameterSetParse(&data, &size, packet->data, packet->size);
        if (data) {
            // The payload is copied into a new packet, so the parsed buffer is freed here either
            // way.
            replacePayload(packet, data, size);
            av_free(data);
        }
    }
    m_armed = false;
    return 0;
}

int H264Filter::countNalUnits(const std::uint8_t* data, int size, int type) {
    constexpr std::uint32_t kNalRefIdcAndForbiddenBit = 0xE0;
    std::uint32_t shift = 0xFFFFFFFF;
    int count = 0;
    // `shift` holds the last four bytes, and the mask clears the top three bits of the newest. For
    // 00 00 01 67 it is 0x00000167, masked to 0x00000107, which matches type 7. A four-byte start
    // code counts once as well, since its first zero has been shifted out by then.
    for (int i = 0; i < size; ++i) {
        shift = shift << 8 | data[i];
        if ((shift & ~kNalRefIdcAndForbiddenBit) == (0x00000100u | std::uint32_t(type)))
            ++count;
    }
    return count;
}

void H264Filter::parameterSetParse(std::uint8_t** outData, int* outSize, const std::uint8_t* data, int size) const {
    *outData = nullptr;
    *outSize = 0;
    if (!m_context || !m_context->par_out)
        return;
    parameterSetParse(outData, outSize, data, size, m_context->par_out->extradata, m_context->par_out->extradata_size);
}

void H264Filter::parameterSetParse(std::uint8_t** outData, int* outSize, const std::uint8_t* data, int size,
                                   const std::uint8_t* block, int blockSize) {
    *outData = nullptr;
    *outSize = 0;
    if (!data && size > 0)
        return;
    if (!block || blockSize <= 0)
        return;
    // No sequence parameter set puts the block in front: a 30-byte block and a 1000-byte packet
    // give 1030 bytes. Exactly one leaves the packet alone, and only two or more lead to the
    // search for a repeated block.
    const int spsCount = size > 0 ? countNalUnits(data, size, H264Nal_Sps) : 0;
    if (spsCount == 0) {
        const int total = std::max(size, 0) + blockSize;
        auto* out = static_cast<std::uint8_t*>(av_malloc(std::size_t(total)));
        if (!out)
            return;
        std::memcpy(out, block, std::size_t(blockSize));
        if (size > 0)
            std::memcpy(out + blockSize, data, std::size_t(size));
        *outData = out;
        *outSize = total;
        return;
    }
    if (spsCount == 1 || size == blockSize)
        return;

    // Several sequence parameter sets: a repeated copy of the block goes, unless the decoder would then be left
    // without a sequence or a picture parameter set.
    const QByteArray packet = QByteArray::fromRawData(reinterpret_cast<const char*>(data), size);
    // `fromRawData` wraps both buffers without copying them. Only the first exact occurrence of
    // the block is cut out.
    const int at = packet.indexOf(QByteArray::fromRawData(reinterpret_cast<const char*>(block), blockSize));
    if (at < 0)
        return;
    QByteArray rest = packet.left(at);
    rest.append(packet.mid(at + blockSize));
    const auto* restData = reinterpret_cast<const std::uint8_t*>(rest.constData());
    if (countNalUnits(restData, rest.size(), H264Nal_Sps) == 0 ||
        countNalUnits(restData, rest.size(), H264Nal_Pps) == 0)
        return;
    auto* out = static_cast<std::uint8_t*>(av_malloc(std::size_t(std::max(rest.size(), 1))));
    if (!out)
        return;
    std::memcpy(out, rest.constData(), std::size_t(rest.size()));
    *outData = out;
    *outSize = rest.size();
}

} // namespace Kestrel
