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
#include <functional>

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
        QObject::connect(&injector, &InjectorAbstract::commandFinished, &injector, [this](int c) {
            finished.append(c);
            injector.commandHandled(c);
        });
        injector.setHost(&screen);
        EXPECT_TRUE(injector.start(url, offset, 0xFFFF, 0xFFFF));
    }
    bool started() {
        if (!waitFor([this] { return aboutToStart == 1 || failed > 0; }, std::chrono::seconds(20)) || aboutToStart != 1)
            return false;
        video = static_cast<CapturingPipeline*>(injector.videoPipeline());
        audio = static_cast<CapturingPipeline*>(injector.audioPipeline());
        video->attach();
        audio->attach();
        injector.decodersReady();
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
    QList<int> finished;
};

} // namespace Kestrel::TestSupport
