#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace Kestrel {
namespace TestSupport {

/// Makes a media file with ffmpeg, once per set of arguments: `ffmpegArgs` are everything between the global options
/// and the output file name (inputs such as "-f lavfi -i testsrc=...", codecs, "-f mpegts"). The file lands in a
/// cache shared by all test processes of the build, named after `name` and a hash of the arguments; concurrent
/// makers of the same file are safe. Returns the path, or an empty string when ffmpeg failed (its output is printed).
QString makeMedia(const QString& name, const QStringList& ffmpegArgs);

/// ffmpeg's global options for a test: quiet, reading no terminal, overwriting its output.
QStringList ffmpegQuiet();

/// ffmpeg inputs of `seconds` of 25 test pictures a second of `size` and, when `tone` is true, a 440 Hz tone.
QStringList testSourceInputs(const QString& size, int seconds, bool tone = true);

/// ffmpeg's options for H.264 of 25 pictures a second with a key frame each second and no other, as segmenters want.
QStringList h264KeyFrameEachSecond();

/// A clip of `seconds` of 160x90 H.264 with a key frame each second and AAC, cut or muxed into `dir` for `kind`:
/// "hls" (index.m3u8, segments of a second), "dash" (m.mpd, segments of a second), "mp4" (clip.mp4, index first)
/// or "ts" (clip.ts). False when ffmpeg could not make it.
bool makePresentation(const QString& kind, const QString& dir, int seconds);

/// The whole content of a file, or an empty array.
QByteArray readFile(const QString& path);

/// Writes `bytes` as the whole content of `path`, making its directory; false when that fails.
bool writeFile(const QString& path, const QByteArray& bytes);

/// Runs a program to its end with a bound; returns its standard output, or a null array when it failed.
QByteArray runTool(const QString& program, const QStringList& arguments, int timeoutMs = 60000);

/// The PTS of every PES header of `streamId` found in `pes` (what a capturing pipeline took), in order.
QList<qint64> pesTimestamps(const QByteArray& pes, std::uint8_t streamId);

/// `ts` with the CRC of every section that starts in a packet of `pid` broken (one bit flipped).
QByteArray withBrokenSectionCrcs(QByteArray ts, int pid);

/// The checksum column of a frame checksum listing (ffmpeg's framemd5, or the video sink's), in order.
QStringList md5Column(const QByteArray& listing);

/// Where the streams made by others are, when this checkout has them beside it (or "KESTREL_SHARED_MEDIA" names
/// them); empty otherwise.
QString sharedMediaDir();

} // namespace TestSupport
} // namespace Kestrel
