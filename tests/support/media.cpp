/*
 * Makes and inspects media for tests. Clips come from ffmpeg through runTool(), whose null result
 * means failure; makeMedia() keeps them in a cache directory under a name derived from the
 * arguments, and makePresentation() repackages such a clip without encoding it again. The other
 * helpers work on bytes and files: they pull time stamps out of PES data, damage section
 * checksums, read checksum listings and find the shared streams.
 */
#include "support/media.h"

#include "injectors/ts/pesheader.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>
#include <unistd.h>

namespace Kestrel {
namespace TestSupport {

namespace {

// Creates the directory on each call; mkpath does nothing when it is already there.
QString cacheDir() {
    const QString dir = QStringLiteral(KESTREL_BINARY_DIR "/test-media");
    QDir().mkpath(dir);
    return dir;
}

} // namespace

QByteArray runTool(const QString& program, const QStringList& arguments, int timeoutMs) {
    // Options put in front of the arguments apply to the first input, so the thread count set here
    // governs its decoder and not an encoder.
    QStringList args = arguments;
    // A reference decode runs on one thread, as the board's decoder does: of a stream with missing references,
    // libavcodec's frame threads show more or fewer pictures as the machine's load has them meet.
    if (program == QLatin1String("ffmpeg") && args.contains(QLatin1String("framemd5")))
        args = QStringList{QStringLiteral("-threads"), QStringLiteral("1")} + args;
    QProcess process;
    process.start(program, args);
    // The bound covers the run only; waiting for the start has Qt's own default limit. After a
    // kill the second wait collects the process before its QProcess is destroyed.
    if (!process.waitForStarted() || !process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        std::fprintf(stderr, "%s did not run to its end\n", qPrintable(program));
        return QByteArray();
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), process.readAllStandardError().constData());
        return QByteArray();
    }
    QByteArray out = process.readAllStandardOutput();
    // A tool that succeeds without printing must not look like a failure, as callers test
    // isNull(): ffmpeg writing to a file is such a case.
    if (out.isNull())
        out = QByteArray("");
    return out;
}

QStringList ffmpegQuiet() {
    return {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
            QStringLiteral("-nostdin"), QStringLiteral("-y")};
}

// For "160x90" and 4 seconds this describes 100 pictures. The tone is a second input, so output
// options must follow the whole list.
QStringList testSourceInputs(const QString& size, int seconds, bool tone) {
    QStringList inputs{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                       QStringLiteral("testsrc=size=%1:rate=25:duration=%2").arg(size).arg(seconds)};
    if (tone)
        inputs << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
               << QStringLiteral("sine=frequency=440:duration=%1").arg(seconds);
    return inputs;
}

// The interval is counted in pictures: key frames fall on 0, 25, 50 and so on, which is a second
// apart only at 25 pictures a second. The zero scene-cut threshold keeps a change of picture from
// adding one in between.
QStringList h264KeyFrameEachSecond() {
    return {QStringLiteral("-c:v"),
            QStringLiteral("libx264"),
            QStringLiteral("-preset"),
            QStringLiteral("ultrafast"),
            QStringLiteral("-g"),
            QStringLiteral("25"),
            QStringLiteral("-keyint_min"),
            QStringLiteral("25"),
            QStringLiteral("-sc_threshold"),
            QStringLiteral("0")};
}

// Encodes once into the cache, then copies the streams into the wanted container. Copying can cut
// segments only at existing key frames, which is why the clip has one each second. An unknown
// `kind` is treated as "ts", and `dir` is not created here.
bool makePresentation(const QString& kind, const QString& dir, int seconds) {
    const QString clip =
        makeMedia(QStringLiteral("presentation.ts"), testSourceInputs(QStringLiteral("160x90"), seconds)
                                                         << h264KeyFrameEachSecond() << "-c:a"
                                                         << "aac"
                                                         << "-f"
                                                         << "mpegts");
    if (clip.isEmpty())
        return false;
    const QDir out(dir);
    QStringList args = ffmpegQuiet() << "-i" << clip << "-c"
                                     << "copy";
    if (kind == QLatin1String("hls"))
        args << "-f"
             << "hls"
             << "-hls_time"
             << "1"
             << "-hls_playlist_type"
             << "vod" << out.filePath("index.m3u8");
    else if (kind == QLatin1String("dash"))
        args << "-tag:v"
             << "avc1"
             << "-tag:a"
             << "mp4a"
             << "-f"
             << "dash"
             << "-seg_duration"
             << "1" << out.filePath("m.mpd");
    else if (kind == QLatin1String("mp4"))
        args << "-movflags"
             << "+faststart" << out.filePath("clip.mp4");
    else
        args << out.filePath("clip.ts");
    return !runTool(QStringLiteral("ffmpeg"), args).isNull();
}

QString makeMedia(const QString& name, const QStringList& ffmpegArgs) {
    // The zero character between arguments keeps their borders in the hash: "ab", "c" and "a",
    // "bc" give different keys. Only the arguments count, so a file stays cached even if ffmpeg
    // itself changes.
    const QByteArray key = QCryptographicHash::hash(ffmpegArgs.join(QChar(0)).toUtf8(), QCryptographicHash::Sha1);
    const QFileInfo info(name);
    // "presentation.ts" becomes "presentation-", twelve hex digits and ".ts".
    const QString path = cacheDir() + QLatin1Char('/') + info.completeBaseName() + QLatin1Char('-') +
                         QString::fromLatin1(key.toHex().left(12)) + QLatin1Char('.') + info.suffix();
    if (QFileInfo::exists(path))
        return path;
    // Writing under another name keeps a half-made file from being taken for a cached one, and the
    // process id keeps processes apart. The name no longer ends in the media suffix, so the
    // arguments have to name the format with "-f".
    const QString partial = path + QStringLiteral(".part%1").arg(getpid());
    const QStringList args = ffmpegQuiet() + ffmpegArgs + QStringList{partial};
    if (runTool(QStringLiteral("ffmpeg"), args, 120000).isNull()) {
        QFile::remove(partial);
        return QString();
    }
    // rename() is atomic: a concurrent maker of the same file replaces it with identical bytes.
    if (::rename(QFile::encodeName(partial).constData(), QFile::encodeName(path).constData()) != 0) {
        QFile::remove(partial);
        return QString();
    }
    return path;
}

// Looks for the start code 00 00 01 followed by the stream id, and parses a header at each match.
// Matches that do not parse or give a negative PTS are left out.
QList<qint64> pesTimestamps(const QByteArray& pes, std::uint8_t streamId) {
    QList<qint64> found;
    const char start[] = {0, 0, 1, char(streamId)};
    // The length is given because the prefix begins with zero bytes, which would end a C string.
    const QByteArray prefix(start, 4);
    for (int at = pes.indexOf(prefix); at >= 0; at = pes.indexOf(prefix, at + 4)) {
        Ts::PesHeader header;
        if (Ts::parsePesHeader(reinterpret_cast<const std::uint8_t*>(pes.constData()) + at,
                               std::size_t(pes.size() - at), header) &&
            header.pts >= 0)
            found.append(header.pts);
    }
    return found;
}

// `ts` is taken by value and data() detaches it, so the caller's bytes stay as they were. Packets
// are expected to start at byte 0 and follow each other without gaps.
QByteArray withBrokenSectionCrcs(QByteArray ts, int pid) {
    constexpr int kPacket = 188;
    for (int at = 0; at + kPacket <= ts.size(); at += kPacket) {
        auto* p = reinterpret_cast<std::uint8_t*>(ts.data()) + at;
        // The PID is 13 bits: the low five of byte 1 and all of byte 2. Bit 0x40 marks a packet in
        // which a section starts; others have no pointer field to follow.
        if (((p[1] & 0x1F) << 8 | p[2]) != pid || !(p[1] & 0x40))
            continue;
        // The adaptation field's length byte does not count itself, hence the 1.
        const int adaptation = (p[3] & 0x20) ? 1 + p[4] : 0;
        // Four header bytes, the adaptation field, the pointer byte and the bytes it skips.
        // Without adaptation and with a pointer of 0 the section starts at 5.
        const int section = 4 + adaptation + 1 + p[4 + adaptation];
        if (section + 3 > kPacket)
            continue;
        // The 12-bit section length counts what follows its own three-byte head: a section at 5
        // with length 13 ends at 21, so byte 20, the last of its CRC, gets the flipped bit. A
        // section that runs on into another packet is left alone.
        const int end = section + 3 + (((p[section + 1] & 0x0F) << 8) | p[section + 2]);
        if (end <= kPacket)
            p[end - 1] ^= 0x01;
    }
    return ts;
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // A short write counts as a failure too.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QString sharedMediaDir() {
    const QByteArray elsewhere = qgetenv("KESTREL_SHARED_MEDIA");
    const QString dir =
        elsewhere.isEmpty() ? QStringLiteral(KESTREL_SOURCE_DIR "/../shared/media") : QString::fromLocal8Bit(elsewhere);
    // A directory named by the environment replaces the default even when it does not exist, and
    // the result is then empty.
    return QFileInfo(dir).isDir() ? QDir(dir).canonicalPath() : QString();
}

// Lines starting with '#' are headers. Of "0, 0, 0, 1, 21600, ab12" the part after the last comma
// is kept, without its spaces.
QStringList md5Column(const QByteArray& listing) {
    QStringList md5s;
    for (const QByteArray& line : listing.split('\n')) {
        if (!line.isEmpty() && !line.startsWith('#'))
            md5s << QString::fromLatin1(line.split(',').last().trimmed());
    }
    return md5s;
}

} // namespace TestSupport
} // namespace Kestrel
