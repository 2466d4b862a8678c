// What the host's injectors put before the codecs that have no framing of their own, taken off again before
// libavcodec sees the bytes. Every function works on one PES payload.
#pragma once

#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace nexus {

// Video: "BCMV", size + 10 and two zero bytes before Sorenson H.263 (which arrives as platform codec H.263, so the
// header tells the two apart: `id` becomes FLV1). VC-1: a leading end-of-sequence code is dropped, the sequence and
// entry-point units before the frame become `extradata` (`changed` tells that the decoder must reopen), and a doubled
// frame start code is tolerated.
void unwrapVideo(AVCodecID* id, std::vector<uint8_t>& data, std::vector<uint8_t>& extradata, bool* changed);

// FLAC: "fLaC" and metadata blocks up to the last-block flag before every frame; STREAMINFO becomes `extradata`.
// False when the blocks run past the payload.
bool unwrapFlac(std::vector<uint8_t>& data, std::vector<uint8_t>& extradata, bool* changed);

// Vorbis: after a start or a seek, the stream's three header packets before the frame, each after its length as four
// big-endian bytes; they become `extradata` in Xiph lacing. False when the headers run past the payload.
bool unwrapVorbis(std::vector<uint8_t>& data, std::vector<uint8_t>& extradata, bool* changed);

// WMA: "ASF" and a byte telling the length that follows before every frame; after a start or a seek the 52 bytes
// hold the stream's format (version, rate, bytes per second, block size, channels and the encoder's set-up bytes),
// which become `format`. False for a payload without the header.
struct WmaFormat {
    AVCodecID id = AV_CODEC_ID_NONE;
    int sampleRate = 0;
    int channels = 0;
    int64_t bitRate = 0;
    int blockAlign = 0;
    int bitsPerCodedSample = 0;
    std::vector<uint8_t> extradata;

    bool operator==(const WmaFormat& other) const;
};
bool unwrapWma(std::vector<uint8_t>& data, WmaFormat& format, bool* changed);

} // namespace nexus
