#pragma once

#include <QByteArray>

extern "C" {
#include <libavutil/rational.h>
}

#include <cstdint>

namespace Kestrel {

/// The sequence parameter set NAL unit (header byte included) of H.264 extradata, in either form: an 'avcC' record
/// (first byte 1) or start-code form. Empty when there is none or it does not lie wholly inside the data.
QByteArray spsFromExtradata(const std::uint8_t* data, int size);

/// The frame rate the decoders must be told for an H.264 stream whose SPS has VUI but no fixed frame rate (also
/// when the VUI has no timing information): the stream's average rate, else its base rate, else the SPS's own. -1
/// when none is forced; `*result` is 0, or -1 when the SPS cannot be read.
float h264ForcedFrameRate(const std::uint8_t* extradata, int size, AVRational averageRate, AVRational baseRate,
                          int* result);

} // namespace Kestrel
