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

} // namespace nexus
