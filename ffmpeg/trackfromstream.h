#pragma once

#include "kestrel/trackinfo.h"

struct AVStream;

namespace Kestrel {

/// The description of one FFmpeg stream: PID = its index, codec, language, audio or video parameters, subtitle kind,
/// FFmpeg's identifiers and the extradata.
TrackInfo trackInfoFromAVStream(const AVStream* stream);

} // namespace Kestrel
