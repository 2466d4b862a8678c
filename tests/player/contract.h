#pragma once
// The sources of the player's contract and the fixture that plays them: the same media everywhere (numbered test
// pictures, one key frame a second), so the picture on screen tells its own time, and one row for each kind of source
// with the controls it takes. The contract table and the random sequence of controls both play these rows.
#include "hls/nginxserver.h"
#include "platform/nexusplatform.h"
#include "player/playerimpl.h"
#include "rtsp/rtspmediaserver.h"
#include "support/board.h"
#include "support/media.h"
#include "support/privatenetwork.h"
#include "support/realtimesender.h"
#include "support/recordedplay.h"
#include "support/wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>

#include <signal.h>

#include <nexus_sim.h>
namespace Kestrel::ContractTest {

using namespace Kestrel::PlayerTypes;
using namespace std::chrono_literals;
using Kestrel::TestSupport::makeMedia;
using Kestrel::TestSupport::readFile;
using Kestrel::TestSupport::runTool;
using Kestrel::TestSupport::waitFor;

inline constexpr int kMediaSeconds = 40;
inline constexpr double kPicturesPerSecond = 25.0;
inline const char* const kGroup = "239.255.35.1";
inline constexpr quint16 kPort = 5035;
// How far the position may be from the picture on screen: the engine looks at the decoders every 20 ms.
inline constexpr double kPositionSlack = 0.25;

enum Kind {
    TsFile,
    Mp4File,
    MkvFile,
    HttpMedia,
    HlsOnDemand,
    HlsLive,
    DashOnDemand,
    DashLive,
    Multicast,
    MulticastTimeShift,
    Rtsp,
    Recording,
    HttpTs, ///< a transport stream from the box itself, played live (the random sequences' seeds go by the order)
    Nfs,    ///< a file on an NFS export, which the play mounts
};

struct Row {
    const char* name;
    Kind kind;
    bool pauses;         ///< pause() is taken and resume() plays on
    bool seeks;          ///< setPosition() is taken
    bool mediaTime;      ///< position() is the media's time, which the picture on screen shows
    QList<double> trick; ///< trick speeds played
    QList<double> refused;
    bool stalls;       ///< its head end can fall silent
    int silenceMs = 0; ///< how long its head end falls silent, in the cases that make it
};

inline void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

/// The media, with its pictures told apart by their checksums, and the servers that carry it.
class Sources {
public:
    bool make(Kind kind) {
        // One encoding for every container: the same bytes of pictures everywhere, so the same checksums.
        mp4 = makeMedia("contract.mp4",
                        TestSupport::testSourceInputs("96x64", kMediaSeconds) + TestSupport::h264KeyFrameEachSecond() +
                            QStringList{"-bf", "0", "-c:a", "aac", "-movflags", "+faststart", "-f", "mp4"});
        if (mp4.isEmpty())
            return false;
        ts = makeMedia("contract.ts", {"-i", mp4, "-c", "copy", "-f", "mpegts"});
        const QStringList md5s = TestSupport::md5Column(
            runTool("ffmpeg", {"-v", "error", "-i", mp4, "-map", "0:v:0", "-f", "framemd5", "-"}));
        for (int i = 0; i < md5s.size(); ++i)
            pictureOf.insert(md5s[i], i);
        if (ts.isEmpty() || pictureOf.size() != int(kMediaSeconds * kPicturesPerSecond))
            return false;
        web = dir.filePath("web");
        QDir().mkpath(web);
        switch (kind) {
        case TsFile:
            url = QUrl::fromLocalFile(ts);
            return true;
        case Mp4File:
            url = QUrl::fromLocalFile(mp4);
            return true;
        case MkvFile:
            url = QUrl::fromLocalFile(makeMedia("contract.mkv", {"-i", mp4, "-c", "copy", "-f", "matroska"}));
            return !url.path().isEmpty();
        case HttpMedia:
            return QFile::copy(mp4, web + "/media.mp4") && serve("media.mp4");
        case HttpTs:
            return QFile::copy(ts, web + "/media.ts") && serve("media.ts", QStringLiteral("127.0.0.1"));
        case HlsOnDemand:
            return segment({"-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod", web + "/index.m3u8"}) &&
                   serve("index.m3u8");
        case DashOnDemand:
            return segment({"-f", "dash", "-seg_duration", "2", web + "/index.mpd"}) && serve("index.mpd");
        case HlsLive:
            return encodeLive({"-f", "hls", "-hls_time", "1", "-hls_list_size", "8", web + "/live.m3u8"}, "live*.ts") &&
                   serve("live.m3u8");
        case DashLive:
            return encodeLive({"-f", "dash", "-seg_duration", "1", "-window_size", "8", "-update_period", "1",
                               web + "/live.mpd"},
                              "chunk-stream0-*.m4s") &&
                   serve("live.mpd");
        case Multicast:
        case MulticastTimeShift: {
            const QByteArray bytes = readFile(ts);
            sender.reset(new TestSupport::RealTimeSender(bytes, kGroup, kPort, bytes.size() * 8 / kMediaSeconds));
            url = QUrl(QStringLiteral("igmp://%1:%2").arg(QLatin1String(kGroup)).arg(kPort));
            return true;
        }
        case Rtsp:
            rtsp.reset(new TestSupport::RtspMediaServer(readFile(ts), kMediaSeconds));
            url = QUrl(QString::fromLatin1(rtsp->url("/media.ts")));
            return true;
        case Recording:
            url = QUrl::fromLocalFile(dir.filePath("recording.ts"));
            return TestSupport::recordFile(ts, url.toLocalFile());
        case Nfs: {
            // The board's mount serves the export "server:/contract" from this folder.
            const QString exported = TestSupport::BoardRoot::current()->file("srv/nfs/server/contract");
            QFile::remove(exported + "/media.mp4");
            url = QUrl(QStringLiteral("nfs://server/contract/media.mp4"));
            return QDir().mkpath(exported) && QFile::copy(mp4, exported + "/media.mp4");
        }
        }
        return false;
    }

    /// The media's time of the picture on screen, from the checksums the platform writes; -1 before the first.
    double shownSeconds() const {
        const QByteArray listing = readFile(sink);
        const int end = listing.lastIndexOf('\n', listing.size() - 2);
        const QStringList last = TestSupport::md5Column(listing.mid(end + 1));
        return last.isEmpty() ? -1.0 : pictureOf.value(last.last(), -1) / kPicturesPerSecond;
    }
    unsigned shownCount() const { return NexusSim_PicturesPresented(); }

    /// Makes the head end send nothing for `ms` and then go on: the multicast sender from where it stood, the live
    /// encoder stopped and let go again (it then writes what it owes at once), the RTSP server answering nothing.
    void fallSilent(int ms) {
        if (sender) {
            sender->fallSilent(ms);
        } else if (rtsp) {
            rtsp->goSilent(true);
            QTimer::singleShot(ms, &m_silences, [server = rtsp.get()] { server->goSilent(false); });
        } else if (live.state() == QProcess::Running) {
            const pid_t pid = pid_t(live.processId());
            ::kill(pid, SIGSTOP);
            QTimer::singleShot(ms, &live, [pid] { ::kill(pid, SIGCONT); });
        }
    }

    QTemporaryDir dir;
    QString sink = dir.filePath("shown.md5");
    QUrl url;
    std::unique_ptr<TestSupport::RealTimeSender> sender;

private:
    bool segment(const QStringList& output) {
        return !runTool("ffmpeg", TestSupport::ffmpegQuiet() + QStringList{"-i", mp4, "-c", "copy"} + output).isNull();
    }
    /// Starts the live encoder and waits until three media segments of `segments` (the video's, without the
    /// initialisation segments) are whole and a fourth is being written: the player joins three segments before the
    /// newest, so it starts with those in hand rather than at the encoder's heels.
    bool encodeLive(const QStringList& output, const QString& segments) {
        live.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        live.start("ffmpeg", TestSupport::ffmpegQuiet() + QStringList{"-re", "-i", mp4, "-c", "copy"} + output);
        return live.waitForStarted() &&
               waitFor([&] { return QDir(web).entryList({segments}, QDir::Files).size() >= 4; }, 20s);
    }
    bool serve(const QString& path, const QString& host = QStringLiteral("127.0.0.2")) {
        nginx.reset(new TestSupport::Nginx(web, "location / { expires -1; }", host));
        url = nginx->url(path);
        return nginx->ready;
    }

    QString mp4;
    QString ts;
    QString web;
    QHash<QString, int> pictureOf;
    QProcess live;
    std::unique_ptr<TestSupport::Nginx> nginx;
    std::unique_ptr<TestSupport::RtspMediaServer> rtsp;

public:
    ~Sources() {
        if (live.state() != QProcess::NotRunning) {
            live.kill();
            live.waitForFinished();
        }
    }

private:
    QObject m_silences; // the silences' ends, gone before the servers they end
};

/// An event as the application saw it, with the position read in its handler.
struct Seen {
    Event event;
    double position;
    double shown; ///< the media's time of the picture on screen
};

class ContractPlay : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        if (!TestSupport::inPrivateNetwork())
            GTEST_SKIP() << "no private network";
        setenv("no_proxy", "*", 1);
        ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
        NexusSim_SetPresentImmediately(false); // pictures at their time, on the clock the controls act on
        ASSERT_TRUE(sources.dir.isValid());
        oldTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(sources.dir.path())); // the time-shift buffer's place
        ASSERT_TRUE(sources.make(GetParam().kind)) << "the source could not be made";
        NexusSim_SetVideoSink(NexusSim_VideoSink_eMd5, sources.sink.toUtf8().constData());
        QObject::connect(&engine, &PlayerImpl::event, &engine, [this](Event e, int) {
            seen.append({e, engine.position(), sources.shownSeconds()});
        });
    }
    void TearDown() override {
        engine.stop();
        NexusSim_SetVideoSink(NexusSim_VideoSink_eNone, nullptr);
        qputenv("TMPDIR", oldTmp);
        NexusPlatform::instance()->term();
    }

    int count(Event e) const {
        int n = 0;
        for (const Seen& s : seen)
            n += s.event == e;
        return n;
    }
    /// The position read at the last `e`, or NaN without one.
    double positionAtLast(Event e) const {
        for (int i = seen.size() - 1; i >= 0; --i) {
            if (seen[i].event == e)
                return seen[i].position;
        }
        return std::numeric_limits<double>::quiet_NaN();
    }
    /// Waits `ms` with the event loop running.
    static void pass(int ms) {
        waitFor([] { return false; }, std::chrono::milliseconds(ms));
    }

    /// Runs the event loop until `condition` holds, looking after each event, so that the test acts at once on what
    /// the player just did; false after `timeout`.
    template <typename Condition>
    static bool atOnceWhen(Condition condition, std::chrono::milliseconds timeout) {
        QElapsedTimer clock;
        clock.start();
        while (!condition()) {
            if (clock.elapsed() > timeout.count())
                return false;
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        return true;
    }

    /// The share of real time by which the picture on screen moved over `ms`.
    double paceOver(int ms) {
        const double from = sources.shownSeconds();
        QElapsedTimer clock;
        clock.start();
        pass(ms);
        return (sources.shownSeconds() - from) * 1000.0 / double(clock.elapsed());
    }
    /// Whether the position told is the picture on screen, for a source whose position is the media's time.
    ::testing::AssertionResult positionFollowsThePicture() {
        if (!GetParam().mediaTime)
            return ::testing::AssertionSuccess();
        const double shown = sources.shownSeconds();
        const double told = engine.position();
        if (qAbs(told - shown) <= kPositionSlack)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "position " << told << " with the picture of " << shown << " s";
    }
    /// Whether a pause stops looking at the decoders: `ms` in a row pass without a look, within 10 s. The picture
    /// stands, and only a control or a decoder's word moves it.
    static bool stopsLookingAtTheDecoders(int ms) {
        const auto looks = [] {
            return NexusSim_CallCount("NEXUS_VideoDecoder_GetStatus") +
                   NexusSim_CallCount("NEXUS_AudioDecoder_GetStatus");
        };
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 10000) {
            const unsigned before = looks();
            pass(ms);
            if (looks() == before)
                return true;
        }
        return false;
    }
    /// Positions to `target` while paused: the play stays paused on a picture of the target.
    void seekWhilePaused(double target) {
        const int adjusted = count(Event_PositionAdjusted);
        ASSERT_TRUE(engine.setPosition(target));
        ASSERT_TRUE(waitFor([&] { return count(Event_PositionAdjusted) > adjusted; }, 15s));
        EXPECT_NEAR(positionAtLast(Event_PositionAdjusted), target, 0.05) << "the position read at the event";
        // One key frame a second: the play lands on the one at or before the target, or a sender on the next.
        EXPECT_TRUE(waitFor([&] { return qAbs(sources.shownSeconds() - target) <= 1.0; }, 10s))
            << "the picture of " << sources.shownSeconds() << " s";
        pass(600);
        const unsigned held = sources.shownCount();
        pass(600);
        EXPECT_EQ(engine.state(), Paused);
        EXPECT_LE(sources.shownCount(), held + 1) << "pictures ran on after a seek while paused";
        EXPECT_TRUE(positionFollowsThePicture());
    }

    /// Plays the row's source, probed, with time-shift where the row asks for it.
    bool startPlay() {
        PlayArgs args;
        args.url = sources.url;
        args.probe = true;
        args.pauseLive = GetParam().kind == MulticastTimeShift;
        return engine.play(args);
    }
    /// Each BufferingStarted has its BufferingFinished, and nothing failed or ended. With `finishMovesThePicture`
    /// the finish is told only once the pictures run again: the picture at the finish is not the one at the start.
    void expectEventsInOrder(bool finishMovesThePicture) {
        int buffering = 0;
        double shownAtBuffering = -1.0;
        for (const Seen& s : seen) {
            EXPECT_NE(s.event, Event_Error);
            EXPECT_NE(s.event, Event_EndOfMedia);
            if (s.event == Event_BufferingStarted) {
                EXPECT_EQ(buffering++, 0) << "BufferingStarted twice in a row";
                shownAtBuffering = s.shown;
            } else if (s.event == Event_BufferingFinished) {
                EXPECT_EQ(buffering--, 1) << "BufferingFinished without BufferingStarted";
                if (finishMovesThePicture && shownAtBuffering >= 0) {
                    EXPECT_NE(s.shown, shownAtBuffering) << "BufferingFinished with the picture still standing";
                }
            }
        }
        EXPECT_EQ(buffering, 0) << "a BufferingStarted never finished";
    }

    Sources sources;
    PlayerImpl engine;
    QList<Seen> seen;
    QByteArray oldTmp;
};

/// Every kind of source, with the controls each takes and refuses.
inline const std::vector<Row>& everyKindOfSource() {
    static const std::vector<Row> rows{
        Row{"TsFile", TsFile, true, true, true, {}, {4, 2, -2}, false},
        Row{"Mp4File", Mp4File, true, true, true, {}, {4, 2, -2}, false},
        Row{"MkvFile", MkvFile, true, true, true, {}, {4, 2, -2}, false},
        Row{"HttpMedia", HttpMedia, true, true, true, {}, {4, 2, -2}, false},
        Row{"HlsOnDemand", HlsOnDemand, true, true, true, {}, {4, 2, -2}, false},
        Row{"HlsLive", HlsLive, true, false, false, {}, {4, 2, -2}, true},
        Row{"DashOnDemand", DashOnDemand, true, true, true, {2}, {4, 8, -4}, false},
        Row{"DashLive", DashLive, true, false, false, {}, {2, 4, 8, -4}, true},
        Row{"Multicast", Multicast, false, false, false, {}, {4, 2, -2}, true},
        Row{"MulticastTimeShift", MulticastTimeShift, true, false, false, {}, {4, 2, -2}, true},
        Row{"Rtsp", Rtsp, true, true, true, {4, 2}, {}, true},
        Row{"Recording", Recording, true, true, true, {4}, {}, false},
        Row{"HttpTs", HttpTs, false, false, false, {}, {4, 2, -2}, false},
        Row{"Nfs", Nfs, true, true, true, {}, {4, 2, -2}, false}};
    return rows;
}

} // namespace Kestrel::ContractTest
