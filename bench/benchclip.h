#pragma once
// The clip the file benchmarks measure: 720p H.264 at 8 Mbit/s and AAC, written by ffmpeg.

#include <QProcess>
#include <QString>
#include <QStringList>

namespace Kestrel {
namespace Bench {

/// Writes `seconds` of the clip to `path`; `muxer` names the container options before the file name ("-f mpegts"),
/// empty to let the name choose. False when ffmpeg failed.
inline bool makeClip(const QString& path, int seconds, const QStringList& muxer = {}) {
    const QString duration = QString::number(seconds);
    const QStringList arguments{"-hide_banner",
                                "-loglevel",
                                "error",
                                "-nostdin",
                                "-y",
                                "-f",
                                "lavfi",
                                "-i",
                                "testsrc2=size=1280x720:rate=25:duration=" + duration,
                                "-f",
                                "lavfi",
                                "-i",
                                "sine=duration=" + duration,
                                "-c:v",
                                "libx264",
                                "-preset",
                                "ultrafast",
                                "-b:v",
                                "8M",
                                "-c:a",
                                "aac"};
    return QProcess::execute("ffmpeg", arguments + muxer + QStringList{path}) == 0;
}

} // namespace Bench
} // namespace Kestrel
