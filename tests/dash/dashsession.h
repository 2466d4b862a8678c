#pragma once
// What the DASH injector tests share: presentations from ffmpeg's DASH muxer and a session that runs the injector
// the way the player does, over capturing pipelines.

#include "dash/injectordash.h"
#include "injectors/injectorhost.h"
#include "support/capturingpipeline.h"
#include "support/media.h"
#include "support/screenhost.h"
#include "support/wait.h"

#include <QDir>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <vector>

namespace Kestrel::TestSupport {

/// `seconds` of 25 pictures a second of `size` and a tone through ffmpeg's DASH muxer into `dir`/m.mpd, in
/// one-second segments with a key frame each, with the extra muxer `options`.
inline bool makeDash(const QString& dir, int seconds, const QStringList& options = {},
                     const QString& size = QStringLiteral("96x64")) {
    QStringList args = TestSupport::ffmpegQuiet() + TestSupport::testSourceInputs(size, seconds);
    args << TestSupport::h264KeyFrameEachSecond()
         << QStringList{"-c:a", "aac", "-b:a", "64k", "-f", "dash", "-seg_duration", "1"};
    args << options << QDir(dir).filePath("m.mpd");
    return !runTool("ffmpeg", args).isNull();
}

/// makeDash options for a second sound track of the same tone: English, then French at 24 kHz (a frame of 1024
/// samples is 3840 ticks), each in an adaptation set of its own.
inline QStringList twoLanguages() {
    return {"-map",
            "0:v",
            "-map",
            "1:a",
            "-map",
            "1:a",
            "-ar:a:1",
            "24000",
            "-metadata:s:a:0",
            "language=eng",
            "-metadata:s:a:1",
            "language=fra",
            "-adaptation_sets",
            "id=0,streams=v id=1,streams=1 id=2,streams=2"};
}

/// One period of a presentation of periods: what ffmpeg makes of it (extra muxer options, picture size) and which of
/// its adaptation sets the period keeps, with a WebVTT set added when `subtitles` is set.
struct PeriodShape {
    QStringList options;
    bool pictures = true;
    bool sound = true;
    bool subtitles = false;
    /// Its sets name codecs that no decoder here takes.
    bool unknownCodecs = false;
    QString size = QStringLiteral("96x64");
};

constexpr int kPeriodSeconds = 2;

/// The periods, each of `kPeriodSeconds` one-second segments made by ffmpeg into p0/, p1/ ... of `dir`, in one
/// static m.mpd. `expected` (may be null) receives ffmpeg's decode of the pictures of the periods that keep them, in
/// order.
inline bool makePeriods(const QString& dir, const std::vector<PeriodShape>& shapes, QStringList* expected) {
    QByteArray periods;
    for (size_t i = 0; i < shapes.size(); ++i) {
        const PeriodShape& shape = shapes[i];
        const QByteArray name = "p" + QByteArray::number(int(i));
        const QString part = QDir(dir).filePath(QString::fromLatin1(name));
        if (!QDir().mkpath(part) ||
            !makeDash(part, kPeriodSeconds, QStringList{"-bf", "0"} + shape.options, shape.size))
            return false;
        const QByteArray mpd = readFile(QDir(part).filePath("m.mpd"));
        QByteArray sets;
        for (int at = mpd.indexOf("<AdaptationSet"); at >= 0; at = mpd.indexOf("<AdaptationSet", at + 1)) {
            const int end = mpd.indexOf("</AdaptationSet>", at) + int(strlen("</AdaptationSet>"));
            const QByteArray set = mpd.mid(at, end - at);
            const bool video = set.left(set.indexOf('>')).contains("video");
            if (video ? shape.pictures : shape.sound)
                sets += shape.unknownCodecs ? QByteArray(set).replace("avc1.", "vp09.").replace("mp4a.", "opus.") : set;
        }
        if (shape.subtitles) {
            if (!writeFile(QDir(part).filePath("sub.vtt"), "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nIn the period\n"))
                return false;
            sets += "<AdaptationSet contentType=\"text\" mimeType=\"text/vtt\" lang=\"eng\"><Representation "
                    "id=\"vtt\" bandwidth=\"256\" mimeType=\"text/vtt\"><BaseURL>sub.vtt</BaseURL>"
                    "</Representation></AdaptationSet>";
        }
        periods += "<Period id=\"" + name + "\" start=\"PT" + QByteArray::number(kPeriodSeconds * int(i)) +
                   "S\" duration=\"PT" + QByteArray::number(kPeriodSeconds) + "S\"><BaseURL>" + name + "/</BaseURL>" +
                   sets + "</Period>\n";
        if (!shape.pictures || !expected)
            continue;
        QByteArray whole = readFile(QDir(part).filePath("init-stream0.m4s"));
        for (int n = 1; n <= kPeriodSeconds; ++n)
            whole +=
                readFile(QDir(part).filePath(QStringLiteral("chunk-stream0-%1.m4s").arg(n, 5, 10, QLatin1Char('0'))));
        const QString joined = QDir(part).filePath("whole-video.mp4");
        if (!writeFile(joined, whole))
            return false;
        *expected += md5Column(runTool("ffmpeg", {"-v", "error", "-i", joined, "-map", "0:v", "-f", "framemd5", "-"}));
    }
    const QByteArray length = QByteArray::number(kPeriodSeconds * int(shapes.size()));
    return writeFile(QDir(dir).filePath("m.mpd"),
                     "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
                     "type=\"static\" mediaPresentationDuration=\"PT" +
                         length + "S\" minBufferTime=\"PT2S\">\n" + periods + "</MPD>\n");
}

/// The bytes of an initialization segment cut in half, or with its movie header turned to noise: it comes whole
/// from its server but cannot be read.
inline QByteArray cutInHalf(const QByteArray& body) {
    return body.left(body.size() / 2);
}
inline QByteArray scrambledMovieHeader(QByteArray body) {
    const int at = body.indexOf("moov");
    for (int i = at + 4; at >= 4 && i < body.size(); ++i)
        body[i] = char(body[i] ^ 0x5A);
    return body;
}

/// ffmpeg's static MPD made live: each timeline cut to its first `listed` segments, refreshed every 200 ms; the
/// whole presentation, static again, once `listed` reaches `segments`.
inline QByteArray liveMpd(QString mpd, int listed, int segments,
                          const QString& availabilityStart = QStringLiteral("1970-01-01T00:00:00Z")) {
    if (listed >= segments)
        return mpd.toUtf8();
    static const QRegularExpression timeline("<SegmentTimeline>(.*?)</SegmentTimeline>",
                                             QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression entry("<S (?:t=\"(\\d+)\" )?d=\"(\\d+)\"(?: r=\"(\\d+)\")? */>");
    QString out;
    int from = 0;
    auto it = timeline.globalMatch(mpd);
    while (it.hasNext()) {
        const auto match = it.next();
        out += mpd.mid(from, match.capturedStart() - from);
        QString entries;
        qint64 t = 0;
        int count = 0;
        auto s = entry.globalMatch(match.captured(1));
        while (s.hasNext() && count < listed) {
            const auto e = s.next();
            if (!e.captured(1).isEmpty())
                t = e.captured(1).toLongLong();
            const qint64 d = e.captured(2).toLongLong();
            for (int r = 0; r <= e.captured(3).toInt() && count < listed; ++r, ++count, t += d)
                entries += QStringLiteral("<S t=\"%1\" d=\"%2\"/>").arg(t).arg(d);
        }
        out += "<SegmentTimeline>" + entries + "</SegmentTimeline>";
        from = match.capturedEnd();
    }
    out += mpd.mid(from);
    out.replace(QRegularExpression("type=\"static\"\\s*mediaPresentationDuration=\"[^\"]*\""),
                "type=\"dynamic\" availabilityStartTime=\"" + availabilityStart + "\" minimumUpdatePeriod=\"PT0.2S\"");
    return out.toUtf8();
}

using TestSupport::ScreenHost;

/// Starts the injector on `url` (after `before`, for settings); `started()` waits for aboutToStart and starts the
/// decoders. Commands are handled as the player handles them.
struct DashSession {
    explicit DashSession(const QUrl& url, const std::function<void(InjectorDASH&)>& before = {}, double offset = 0.0) {
        if (before)
            before(injector);
        QObject::connect(&injector, &InjectorAbstract::aboutToStart, &injector, [this] { ++aboutToStart; });
        QObject::connect(&injector, &InjectorAbstract::failedToStart, &injector, [this] { ++failed; });
        QObject::connect(&injector, &InjectorAbstract::connectionTerminated, &injector, [this] { ++terminated; });
        QObject::connect(&injector, &InjectorAbstract::endOfMediaReached, &injector,
                         [this](unsigned, bool reached) { ends += reached ? 1 : 0; });
        // The decoders restart at once for the streams of a new period.
        QObject::connect(&injector, &InjectorAbstract::restartAfterChunk, &injector, [this](unsigned, bool) {
            ++restarts;
            injector.chunkHandled();
        });
        QObject::connect(&injector, &InjectorAbstract::commandFinished, &injector, [this](int c) {
            finished.append(c);
            injector.commandHandled(c);
        });
        screen.setRestartsDecoders(true);
        injector.setHost(&screen);
        EXPECT_TRUE(injector.start(url, offset, 0xFFFF, 0xFFFF));
    }
    bool started() {
        if (!waitFor([this] { return aboutToStart == 1 || failed > 0; }, std::chrono::seconds(20)) || aboutToStart != 1)
            return false;
        startDecoders(injector, &video, &audio);
        return true;
    }
    /// Waits for the end of the media or an error; true for the end.
    bool playedToTheEnd(int endings = 1) {
        return waitFor([&] { return ends >= endings || terminated > 0; }, std::chrono::seconds(30)) && terminated == 0;
    }

    ScreenHost screen;
    InjectorDASH injector;
    CapturingPipeline* video = nullptr;
    CapturingPipeline* audio = nullptr;
    int aboutToStart = 0;
    int failed = 0;
    int terminated = 0;
    int ends = 0;
    int restarts = 0;
    QList<int> finished;
};

} // namespace Kestrel::TestSupport
