#pragma once

#include "injectors/subtitlepacket.h"
#include "kestrel/trackinfo.h"

#include <QString>

#include <atomic>

struct AVFormatContext;

namespace Kestrel {

/// Reads the cues of stream `index` of an open input to its end, or until `*stop` (when given) is set, into `cues`
/// by start time in milliseconds, with the keep flag; their packets count in milliseconds too.
void readSubtitleCues(AVFormatContext* input, int index, const std::atomic<bool>* stop, SubtitlePackets& cues);

/// Reads a whole local text subtitle file ("file:" only, subtitle formats only) into `packets` and describes its
/// stream in `track`. False, with a warning, when the file does not open, has no subtitle stream or holds bitmaps;
/// then `packets` and `track` are left as they were.
bool parseSubtitleFile(const QString& path, SubtitlePackets& packets, TrackInfo& track);

} // namespace Kestrel
