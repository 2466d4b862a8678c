#pragma once

#include <QString>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include <cstdint>

namespace Kestrel {

/// Process-wide FFmpeg set-up, called by the core's first initialisation: routes FFmpeg's log lines into the Qt
/// message log. FFmpeg needs no codec registration or lock manager any more, so it always succeeds.
bool ffmpegInit();
/// The counterpart of `ffmpegInit`, called when the core's last initialisation is undone. Returns 0.
int ffmpegDestroy();

/// FFmpeg's level for its own log lines; "FFMPEG_LOG_LEVEL" ("DEBUG", "WARNING" or "ERROR", any case and blanks)
/// overrides `level` when set.
void setFFMPEGLogLevel(int level);

/// FFmpeg's text for an error code, or "ffmpeg error #<hex>" when it has none.
QString ffmpegErrorToString(int code);

/// The channel-layout value of a track (1 mono ... 15 stereo downmix) for an exact FFmpeg layout mask; 0 otherwise.
int fromFfmpegChannelsLayout(std::uint64_t layout);
/// The sample-format value of a track: FFmpeg's value plus one for the packed formats, 0 for all others.
int fromFfmpegSampleFmt(AVSampleFormat format);

} // namespace Kestrel
