// HLS and DASH played through a link whose rate follows a schedule: a ladder of three variants of one-second
// segments, the link fast, then slow enough for the middle variant only, then fast again. The play goes down at the
// first slow segments, before the picture stands, and what the injector says about the variant (the statistics'
// bitrate, the bandwidth event) names the one on screen.
#include "dash/injectordash.h"
#include "hls/injectorhls.h"

#include "core/timestamp33.h"
#include "support/adaptiveladder.h"
#include "support/capturingpipeline.h"
#include "support/media.h"
#include "support/paceddecoder.h"
#include "support/rudeserver.h"
#include "support/scopedsetting.h"
#include "support/screenhost.h"
#include "support/wait.h"

#include <kestrel/settings.h>
#include <kestrel/streamstatistics.h>

#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace Kestrel;
using Kestrel::TestSupport::CapturingPipeline;
using Kestrel::TestSupport::RudeServer;
using Kestrel::TestSupport::startDecoders;
using Kestrel::TestSupport::waitFor;

namespace {

using namespace Kestrel::TestSupport::AdaptiveLadder;

constexpr int kSpeed = 1; // the decoder's

/// The variant of each picture in `pes` (what a capturing pipeline took), told by its width: ffprobe reads the
/// pictures' stream from `scratch`. Empty when it cannot.
QList<int> variantsOf(const QByteArray& pes, const QString& scratch) {
    QByteArray stream;
    const QByteArray prefix("\0\0\1\xE0", 4);
    for (int at = pes.indexOf(prefix); at >= 0 && at + 9 <= pes.size();) {
        const int next = pes.indexOf(prefix, at + 4);
        const int payload = at + 9 + quint8(pes.at(at + 8));
        stream += pes.mid(payload, next < 0 ? -1 : next - payload);
        at = next;
    }
    if (!TestSupport::writeFile(scratch, stream))
        return {};
    QList<int> variants;
    const QByteArray widths = TestSupport::runTool(
        "ffprobe", {"-v", "error", "-f", "h264", "-show_entries", "frame=width", "-of", "csv=p=0", scratch});
    for (const QByteArray& line : widths.split('\n')) {
        const int width = line.split(',').first().trimmed().toInt(); // a first picture may have more fields
        if (width > 0)
            variants << int(std::find(std::begin(kWidths), std::end(kWidths), width) - std::begin(kWidths));
    }
    return variants;
}

/// What the injector told at a moment of the play, with the picture on screen then.
struct Said {
    qint64 shownPts;
    int value;
    int previous = 0; ///< events: the bandwidth they say was shown before
};

/// Runs an injector of either kind the way the player does, over capturing pipelines, with the test's screen.
template <typename Injector>
struct Session {
    explicit Session(Injector& injector, const QUrl& url)
        : injector(injector) {
        QObject::connect(&injector, &InjectorAbstract::aboutToStart, &injector, [this] { ++aboutToStart; });
        QObject::connect(&injector, &InjectorAbstract::endOfMediaReached, &injector,
                         [this](unsigned, bool reached) { ends += reached ? 1 : 0; });
        QObject::connect(&injector, &InjectorAbstract::restartAfterChunk, &injector,
                         [&injector](unsigned, bool) { injector.chunkHandled(); });
        QObject::connect(&injector, &InjectorAbstract::commandFinished, &injector,
                         [&injector](int c) { injector.commandHandled(c); });
        QObject::connect(
            &injector, &InjectorAbstract::streamEvent, &injector,
            [this](const StreamEvent& e) {
                if (e.type != StreamEvent::BandwidthChanged)
                    return;
                QMutexLocker lock(&eventsMutex);
                events.append({screen.lastPts(), e.values.value(1).toInt(), e.values.value(0).toInt()});
            },
            Qt::DirectConnection);
        // DASH hands over at a new period, as the player answers it; HLS goes on at once at a new variant.
        screen.setRestartsDecoders(std::is_same<Injector, InjectorDASH>::value);
        injector.setHost(&screen);
        EXPECT_TRUE(injector.start(url, 0.0, 0xFFFF, 0xFFFF));
    }
    /// The injector stops before the screen it looks at goes.
    ~Session() { injector.stop(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool started() {
        if (!waitFor([this] { return aboutToStart == 1; }, std::chrono::seconds(20)))
            return false;
        startDecoders(injector, &video, &audio);
        return true;
    }

    Injector& injector;
    TestSupport::ScreenHost screen;
    CapturingPipeline* video = nullptr;
    CapturingPipeline* audio = nullptr;
    int aboutToStart = 0;
    int ends = 0;
    QMutex eventsMutex;
    QList<Said> events;
};

class AdaptiveSchedule : public ::testing::TestWithParam<Kind> {};

TEST_P(AdaptiveSchedule, StepsDownBeforeThePictureStandsAndNamesTheVariantOnScreen) {
    if (paceIsTheSanitizers())
        GTEST_SKIP() << "the pace of the play under a sanitizer is not the machine's";
    const Kind kind = GetParam();
    setenv("no_proxy", "*", 1);
    CapturingPipeline::install();
    QTemporaryDir dir;
    Ladder ladder;
    ASSERT_TRUE(makeLadder(kind, dir.path(), &ladder)) << "ffmpeg could not make the ladder";

    LadderServer served(dir.path(), ladder);

    // The HLS ring holds a few seconds of the top variant, not the whole presentation.
    const TestSupport::ScopedSetting ring("injector.hls.buffer_bytes", 800000);
    Settings::instance()->setHlsBitrateForHost("127.0.0.1", ladder.bandwidths.last()); // HLS starts on the top
    std::unique_ptr<InjectorAbstract> owner;
    if (kind == Kind::Hls)
        owner = std::make_unique<InjectorHLS>(nullptr);
    else
        owner = std::make_unique<InjectorDASH>();
    auto run = [&](auto& injector) {
        Session<std::decay_t<decltype(injector)>> session(injector, served.server.url(ladder.entry.toLatin1()));
        ASSERT_TRUE(session.started());
        // A decoder input of about a second of the top variant, which shows each picture when it is due.
        session.video->setRoom(300000);
        TestSupport::PacedDecoder decoder(session.video, &session.screen, session.audio, kSpeed);
        decoder.showEachWhenDue();
        QList<Said> figures;
        QElapsedTimer sampling;
        sampling.start();
        auto playAndSample = [&] {
            decoder.play();
            if (sampling.elapsed() >= 50 && session.screen.lastPts() >= 0) {
                sampling.restart();
                StreamStatistics statistics;
                injector.acquireStreamStatistics(&statistics);
                figures.append({session.screen.lastPts(), statistics.streamBitrate});
            }
        };
        ASSERT_TRUE(waitFor(
            [&] {
                playAndSample();
                return session.ends == 1;
            },
            std::chrono::seconds(40)))
            << "no end; segment:variant@ms asked for:" << served.text() << "; shown " << session.screen.lastPts();
        // The end of the media is the injector's: the decoder still shows what it holds, as the player lets it, and
        // the injector, still running, tells what changes on screen meanwhile.
        ASSERT_TRUE(waitFor(
            [&] {
                playAndSample();
                return decoder.playedOut();
            },
            std::chrono::seconds(10)))
            << "the pictures held at the end were not shown; shown " << session.screen.lastPts();
        // Every picture once, in order, and the variant each came from, told by its size.
        const QByteArray shown = decoder.finish();
        const QList<qint64> pictures = TestSupport::pesTimestamps(shown, 0xE0);
        ASSERT_EQ(pictures.size(), kSeconds * 25);
        for (int i = 1; i < pictures.size(); ++i)
            ASSERT_EQ(Timestamp33::difference(pictures.at(i), pictures.at(i - 1)), 3600) << "picture " << i;
        const QList<int> variants = variantsOf(shown, dir.filePath("shown.h264"));
        ASSERT_EQ(variants.size(), pictures.size());
        QHash<qint64, int> pictureAt;
        for (int i = 0; i < pictures.size(); ++i)
            pictureAt.insert(pictures.at(i), i);
        EXPECT_LT(decoder.longestDryMs(), 150) << "the picture stood (ms)";

        // The variant each segment was played from: the one of most of its pictures.
        QList<int> playedFrom;
        for (int index = 0; index < kSeconds; ++index) {
            const QList<int> part = variants.mid(index * 25, 25);
            int most = 0;
            for (int v = 1; v < kVariants; ++v)
                most = part.count(v) > part.count(most) ? v : most;
            playedFrom << most;
        }
        SCOPED_TRACE("segment:variant@ms asked for:" + served.text() + "; played from: " +
                     ::testing::PrintToString(std::vector<int>(playedFrom.begin(), playedFrom.end())));
        EXPECT_TRUE(served.reachedTheTop()) << "never up to the top before the fall";
        EXPECT_LE(served.topPlayedAfterTheFall(playedFrom), 3)
            << "segments of the top played after the fall before a lower one";

        // The statistics name the variant on screen, but at the very turn, which a sample may straddle.
        auto turning = [&](int i) {
            return variants.value(qMax(0, i - 2)) != variants.value(i) ||
                   variants.value(qMin(int(variants.size()) - 1, i + 2)) != variants.value(i);
        };
        int named = 0, judged = 0;
        for (const Said& f : figures) {
            const int i = pictureAt.value(f.shownPts, -1);
            if (i < 0 || turning(i))
                continue;
            ++judged;
            named += f.value == ladder.bandwidths.value(variants.at(i)) ? 1 : 0;
        }
        EXPECT_GT(judged, 20);
        EXPECT_EQ(named, judged) << "samples naming the variant on screen";

        // HLS tells each change of the variant on screen once the picture is the new one's, within 10 pictures.
        if (kind != Kind::Hls)
            return;
        QList<int> changes;
        for (int i = 1; i < variants.size(); ++i) {
            if (variants.at(i) != variants.at(i - 1))
                changes << i;
        }
        QMutexLocker eventsLock(&session.eventsMutex);
        ASSERT_EQ(session.events.size(), changes.size());
        for (int i = 0; i < changes.size(); ++i) {
            const Said& e = session.events.at(i);
            EXPECT_EQ(e.previous, ladder.bandwidths.value(variants.at(changes[i] - 1))) << "change " << i;
            EXPECT_EQ(e.value, ladder.bandwidths.value(variants.at(changes[i]))) << "change " << i;
            const int late = pictureAt.value(e.shownPts, -1) - changes[i];
            EXPECT_GE(late, 0) << "change " << i << " told before the picture was the new variant's";
            EXPECT_LE(late, 10) << "change " << i << " told late (pictures)";
        }
    };
    if (kind == Kind::Hls)
        run(static_cast<InjectorHLS&>(*owner));
    else
        run(static_cast<InjectorDASH&>(*owner));
}

INSTANTIATE_TEST_SUITE_P(Kinds, AdaptiveSchedule, ::testing::Values(Kind::Hls, Kind::Dash),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return info.param == Kind::Hls ? std::string("Hls") : std::string("Dash");
                         });

} // namespace
