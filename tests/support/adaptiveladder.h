// A ladder of three variants of one-second segments, each variant in a picture size of its own, made by ffmpeg for
// HLS or DASH; and the link that plays it: fast, then slow enough for the middle variant only, then fast again.
#pragma once

#include "support/media.h"
#include "support/rudeserver.h"

#include <QDir>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <string>

namespace Kestrel {
namespace TestSupport {
namespace AdaptiveLadder {

/// A play through the scheduled link measures the link's pace against the decoders' own on this machine: a
/// sanitizer slows the decoding and the reading unequally, and the figures would be of the sanitizer.
constexpr bool paceIsTheSanitizers() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

/// The presentation's length, unless a test asks for another.
constexpr int kSeconds = 12;
constexpr int kVariants = 3;
constexpr int kKbits[kVariants] = {250, 800, 2500}; // what each variant's pictures are made at
constexpr int kWidths[kVariants] = {160, 320, 640};
// The link: fast enough for every variant, then from the fall to the rise between the middle and the top one.
constexpr qint64 kFast = 40000000;
constexpr qint64 kSlow = 2000000;

/// When the link falls and rises again, in ms from the first request.
struct Fall {
    int fallMs = 3000;
    int riseMs = 7000;
};

enum class Kind { Hls, Dash };

/// The ladder made by ffmpeg into a directory: its entry, the bandwidth each variant declares (what its segments
/// hold, in bit/s) and how a segment's path names its variant and index.
struct Ladder {
    QString entry;
    QList<int> bandwidths;
    QRegularExpression segment;
    int firstIndex = 0;
};

inline bool makeLadder(Kind kind, const QString& dir, Ladder* ladder, int seconds = kSeconds) {
    // Noisy pictures, so that each variant's segments hold about the rate it is made at, in a size of each
    // variant's own, so that each picture shown tells where it came from.
    QStringList args = ffmpegQuiet() + testSourceInputs("640x360", seconds);
    args[args.indexOf("-i") + 1] += ",noise=alls=40:allf=t+u";
    QString split = QString("[0:v]split=%1").arg(kVariants);
    QString scaled;
    for (int v = 0; v < kVariants; ++v) {
        split += QString("[s%1]").arg(v);
        scaled += QString(";[s%1]scale=%2:%3[v%1]").arg(v).arg(kWidths[v]).arg(kWidths[v] * 9 / 16);
    }
    args << "-filter_complex" << split + scaled;
    for (int v = 0; v < kVariants; ++v)
        args << "-map" << QString("[v%1]").arg(v);
    // HLS muxes the sound into each variant; DASH has it in a set of its own.
    for (int a = 0; a < (kind == Kind::Hls ? kVariants : 1); ++a)
        args << "-map"
             << "1:a";
    // No B pictures: the decoding order is the order on screen, and the newest picture taken is the one shown.
    args << h264KeyFrameEachSecond() << "-bf"
         << "0";
    for (int v = 0; v < kVariants; ++v) {
        const QString rate = QString::number(kKbits[v]) + "k";
        args << QString("-b:v:%1").arg(v) << rate << QString("-maxrate:v:%1").arg(v) << rate
             << QString("-bufsize:v:%1").arg(v) << rate;
    }
    args << "-c:a"
         << "aac"
         << "-b:a"
         << "64k";
    if (kind == Kind::Hls) {
        args << "-f"
             << "hls"
             << "-hls_time"
             << "1"
             << "-hls_playlist_type"
             << "vod"
             << "-var_stream_map"
             << "v:0,a:0 v:1,a:1 v:2,a:2"
             << "-master_pl_name"
             << "m.m3u8"
             << "-hls_segment_filename" << QDir(dir).filePath("v%v_%d.ts") << QDir(dir).filePath("v%v.m3u8");
        ladder->entry = "/m.m3u8";
        ladder->segment = QRegularExpression("^/v(\\d)_(\\d+)\\.ts$");
    } else {
        args << "-f"
             << "dash"
             << "-seg_duration"
             << "1"
             << "-adaptation_sets"
             << "id=0,streams=v id=1,streams=a" << QDir(dir).filePath("m.mpd");
        ladder->entry = "/m.mpd";
        ladder->segment = QRegularExpression("^/chunk-stream(\\d)-(\\d+)\\.m4s$");
        ladder->firstIndex = 1;
    }
    if (runTool("ffmpeg", args).isNull())
        return false;
    // The bandwidth the entry declares for each variant, in the order of the ladder.
    const QByteArray entry = readFile(QDir(dir).filePath(ladder->entry.mid(1)));
    const QRegularExpression declared(kind == Kind::Hls ? "BANDWIDTH=(\\d+)[^\\n]*\\n(?:#[^\\n]*\\n)*v(\\d)\\.m3u8"
                                                        : "<Representation id=\"(\\d)\"[^>]*bandwidth=\"(\\d+)\"");
    QMap<int, int> byVariant;
    for (auto it = declared.globalMatch(QString::fromLatin1(entry)); it.hasNext();) {
        const auto m = it.next();
        if (kind == Kind::Hls)
            byVariant[m.captured(2).toInt()] = m.captured(1).toInt();
        else
            byVariant[m.captured(1).toInt()] = m.captured(2).toInt();
    }
    // A DASH play counts the sound's bandwidth in with the pictures'.
    const int sound = kind == Kind::Dash ? byVariant.take(kVariants) : 0;
    for (int bandwidth : byVariant)
        ladder->bandwidths << bandwidth + sound;
    return ladder->bandwidths.size() == kVariants;
}

/// A video segment asked for: its variant and index, and when (ms of the link's schedule).
struct Asked {
    int variant;
    int index;
    qint64 atMs;
};

/// A server of a ladder's files through the scheduled link, that notes each video segment asked for.
class LadderServer {
public:
    LadderServer(const QString& dir, const Ladder& ladder, Fall fall = Fall())
        : fall(fall) {
        for (const QString& name : QDir(dir).entryList(QDir::Files)) {
            const QByteArray path = "/" + name.toUtf8();
            const QByteArray body = readFile(QDir(dir).filePath(name));
            const auto match = ladder.segment.match(QString::fromLatin1(path));
            const bool video = match.hasMatch() && match.captured(1).toInt() < kVariants;
            const int firstIndex = ladder.firstIndex;
            // The types a web server gives these files, by which a player knows a list from the media.
            const QByteArray type = name.endsWith(".m3u8")  ? "application/vnd.apple.mpegurl"
                                    : name.endsWith(".mpd") ? "application/dash+xml"
                                    : name.endsWith(".ts")  ? "video/mp2t"
                                                            : "video/iso.segment";
            const QByteArray headers = "Content-Type: " + type + "\r\n";
            server.set(path, [this, body, headers, video, match, firstIndex]() {
                if (video) {
                    QMutexLocker lock(&mutex);
                    asked.append(
                        {match.captured(1).toInt(), match.captured(2).toInt() - firstIndex, server.scheduleMs()});
                }
                return RudeServer::Reply{200, body, headers};
            });
        }
        server.setRateSchedule({{0, kFast}, {fall.fallMs, kSlow}, {fall.riseMs, kFast}});
    }

    /// The video segments asked for so far.
    QList<Asked> segments() const {
        QMutexLocker lock(&mutex);
        return asked;
    }
    /// The video segments asked for, as segment:variant@ms of the schedule.
    std::string text() const {
        std::string out;
        for (const Asked& a : segments())
            out += QString(" %1:%2@%3").arg(a.index).arg(a.variant).arg(a.atMs).toStdString();
        return out;
    }
    /// How many segments of the top variant were played after the fall before one of a lower variant, given the
    /// variant each segment was played from. The first slow one, the one asked for as it ended, before its rate was
    /// judged, and one more when a full decoder held the reader back while the first came, which makes its rate look
    /// faster than the link, are what a player that steps down at the first slow segment still plays.
    int topPlayedAfterTheFall(const QList<int>& playedFrom) const {
        int top = 0;
        for (const Asked& a : segments()) {
            if (a.atMs < fall.fallMs || playedFrom.value(a.index) != a.variant)
                continue;
            if (a.variant < kVariants - 1)
                break;
            ++top;
        }
        return top;
    }
    /// Whether the top variant was asked for before the fall.
    bool reachedTheTop() const {
        for (const Asked& a : segments()) {
            if (a.variant == kVariants - 1 && a.atMs < fall.fallMs)
                return true;
        }
        return false;
    }

    const Fall fall;
    RudeServer server;

private:
    mutable QMutex mutex;
    QList<Asked> asked;
};

} // namespace AdaptiveLadder
} // namespace TestSupport
} // namespace Kestrel
