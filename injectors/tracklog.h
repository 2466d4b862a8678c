#pragma once

#include "core/log.h"
#include "kestrel/codectype.h"
#include "kestrel/trackinfo.h"

namespace Kestrel {

/// "pid 0x44 codec <text> lang <language>", then the subtitle kind and the teletext pages where they apply.
LogMessage operator<<(LogMessage message, const TrackInfo& track);
/// The codec's descriptive text and its number in hexadecimal.
LogMessage operator<<(LogMessage message, CodecType type);
/// Every track of the map, one after the other.
LogMessage operator<<(LogMessage message, const TracksInfoMap& tracks);

} // namespace Kestrel
