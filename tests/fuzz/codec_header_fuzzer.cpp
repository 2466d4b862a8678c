// The codec header creators and the packetizer fed made-up streams: the first byte chooses the codec, the next ones
// the stream's parameters and the split between extradata and packet. Whatever the input, a packet is written
// wholly inside the capacity given, and its PES length counts exactly the bytes written.
#include "ffmpeg/packetizer.h"
#include "injectors/ts/pesheader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const AVCodecID kCodecs[] = {AV_CODEC_ID_AAC,       AV_CODEC_ID_AAC_LATM,  AV_CODEC_ID_FLV1,   AV_CODEC_ID_FLAC,
                             AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_PCM_U16BE, AV_CODEC_ID_PCM_S8, AV_CODEC_ID_VC1,
                             AV_CODEC_ID_WMAV1,     AV_CODEC_ID_WMAV2,     AV_CODEC_ID_WMAPRO, AV_CODEC_ID_DVB_SUBTITLE,
                             AV_CODEC_ID_MPEG4,     AV_CODEC_ID_H264,      AV_CODEC_ID_MP3};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6)
        return 0;
    const AVCodecID codec = kCodecs[data[0] % (sizeof kCodecs / sizeof kCodecs[0])];
    const int sampleRates[] = {0, 7350, 16000, 22050, 44100, 48000, 96000, 44000};
    const std::size_t split = data[3] % (size - 5);
    const std::uint8_t* extradata = data + 5;
    const std::uint8_t* payload = extradata + split;
    const std::size_t payloadSize = size - 5 - split;

    AVFormatContext* format = avformat_alloc_context();
    AVStream* stream = avformat_new_stream(format, nullptr);
    AVCodecParameters* par = stream->codecpar;
    par->codec_id = codec;
    par->codec_type = avcodec_get_type(codec);
    par->sample_rate = sampleRates[data[1] % 8];
    av_channel_layout_default(&par->ch_layout, data[2] % 9);
    par->profile = data[4] & 1 ? FF_PROFILE_AAC_HE : FF_PROFILE_UNKNOWN;
    par->bits_per_coded_sample = data[4];
    stream->time_base = {1, 90000};
    if (split > 0) {
        par->extradata = static_cast<std::uint8_t*>(av_mallocz(split + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(par->extradata, extradata, split);
        par->extradata_size = int(split);
    }

    Kestrel::Packetizer packetizer(stream);
    packetizer.prepareCriticalSections(data[4] & 2);
    AVPacket* packet = av_packet_alloc();
    av_new_packet(packet, int(payloadSize));
    if (payloadSize > 0)
        std::memcpy(packet->data, payload, payloadSize);
    packet->pts = data[1] * 1000;

    // The capacity is cut to the input's choice; every byte after it must stay untouched.
    const int capacity = int(data[2]) * 4;
    std::vector<std::uint8_t> buffer(std::size_t(capacity) + 64, 0x5A);
    const int written = packetizer.pack(buffer.data(), capacity, packet);
    if (written > capacity)
        std::abort();
    for (std::size_t i = std::size_t(capacity); i < buffer.size(); ++i) {
        if (buffer[i] != 0x5A)
            std::abort();
    }
    Kestrel::Ts::PesHeader header;
    if (written > 0 && (!Kestrel::Ts::parsePesHeader(buffer.data(), std::size_t(written), header) ||
                        (header.packetLength != 0 && header.packetLength + 6 != written)))
        std::abort();

    av_packet_free(&packet);
    avformat_free_context(format);
    return 0;
}
