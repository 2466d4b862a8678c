// Bad values at the public entry points: one body over a table of calls, each refused (or taken as its row says)
// with a line that says why, without waiting on what it was given, and with the library sound afterwards: the play
// goes on, later values are stored, nothing crashes.
#include "kestrel/persistentenv.h"
#include "kestrel/player.h"
#include "kestrel/recorder.h"
#include "kestrel/stb.h"
#include "settings/persistentsettings.h"
#include "support/media.h"
#include "support/platformstate.h"
#include "support/wait.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <nexus_sim.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Kestrel;
using namespace Kestrel::PlayerTypes;
using namespace std::chrono_literals;
using TestSupport::waitFor;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// A FIFO nobody writes. Whoever waits in open() on it is found out: a writer that comes only after a deadline lets
/// the opener go on (so that a fault fails the test instead of hanging it) and is counted.
class UnwrittenFifo {
public:
    explicit UnwrittenFifo(const QString& path)
        : m_path(path) {
        m_made = ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
        m_watcher = std::thread([this] { watch(); });
    }
    ~UnwrittenFifo() {
        m_done = true;
        m_watcher.join();
    }
    bool made() const { return m_made; }
    const QString& path() const { return m_path; }
    /// How many openers were still waiting for a writer at the deadline.
    int waitedOn() const { return m_waitedOn; }

private:
    void watch() {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!m_done) {
            std::this_thread::sleep_for(20ms);
            if (std::chrono::steady_clock::now() < deadline)
                continue;
            // Succeeds only while someone has the FIFO open for reading: here, someone stuck in open().
            const int writer = ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) {
                ++m_waitedOn;
                ::close(writer);
            }
        }
    }

    QString m_path;
    bool m_made = false;
    std::atomic<bool> m_done{false};
    std::atomic<int> m_waitedOn{0};
    std::thread m_watcher;
};

/// What a row needs before its call.
enum Setting {
    Nothing,         ///< no platform, no play
    IdlePlayer,      ///< the platform up, nothing playing
    FilmPlaying,     ///< a file with picture and sound playing
    TeletextStarting ///< a broadcast recording with teletext alone asked to play, no page chosen yet
};

struct Fixture;

struct Row {
    const char* name;
    Setting setting;
    std::function<int(Fixture&)> call;             ///< the public call with its bad value; its result as a number
    int result;                                    ///< what it must give
    const char* line;                              ///< text of the line it must log; null for calls that log nothing
    std::function<void(Fixture&)> afterwards = {}; ///< what must hold after it (gtest expectations)
    const char* unlogged = nullptr;                ///< text its lines must not hold
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<UnwrittenFifo> fifo;
    QStringList events;

    Player* player() { return Player::instance(); }
    QUrl fifoUrl() const { return QUrl::fromLocalFile(fifo->path()); }
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }

    int record(const QUrl& source, const QString& output, int flags = 0) {
        Recorder::StartArguments args;
        args.sourceUrl = source;
        args.outputFilename = output;
        args.flags = flags;
        return Recorder::instance()->start(args);
    }

    /// The play goes on where it was.
    void keepsPlaying() {
        waitFor([] { return false; }, 300ms); // what a wrongly taken value would have set off
        EXPECT_EQ(player()->state(), Playing);
        EXPECT_FALSE(events.contains("EndOfMedia") || events.contains("Error")) << events.join(' ').toStdString();
    }
};

QString film() {
    return TestSupport::makeMedia("badvalues.mp4",
                                  {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=6", "-f", "lavfi", "-i",
                                   "sine=duration=6", "-c:v", "libx264", "-g", "25", "-c:a", "aac", "-f", "mp4"});
}

QString teletextRecording() {
    return TestSupport::sharedMediaDir() + QStringLiteral("/broadcast/test-012.ts");
}

/// The first subtitle of the teletext recording, as its page 889 shows it on one line.
QString teletextPageText(Player* player) {
    const QSharedPointer<TeletextPage> shown = player->teletextPage(8, 0x89);
    if (!shown)
        return QString();
    QString all;
    for (int row = 1; row < shown->totalRows(); ++row) {
        QString line;
        for (int column = 0; column < shown->totalColumns(); ++column)
            if (const int unicode = shown->at(row, column).unicode())
                line += QChar(unicode);
        all += line.simplified() + QLatin1Char(' ');
    }
    return all.simplified();
}

/// A call that returns nothing, as a row's call: 0 once it has returned.
std::function<int(Fixture&)> returnsNothing(std::function<void(Fixture&)> call) {
    return [call](Fixture& f) {
        call(f);
        return 0;
    };
}

int boardText(int (*get)(char*, unsigned*), char* buffer, unsigned* size) {
    return get(buffer, size);
}

const Row kRows[] = {
    // Files that would hold the application's thread in open(), or never end.
    {"PlayAFifo", IdlePlayer, [](Fixture& f) { return int(f.player()->play(f.fifoUrl())); }, 0, "it is a FIFO"},
    {"PlayACharacterDevice", IdlePlayer,
     [](Fixture& f) { return int(f.player()->play(QUrl::fromLocalFile("/dev/zero"))); }, 0, "it is a character device"},
    {"PlayADirectory", IdlePlayer, [](Fixture& f) { return int(f.player()->play(QUrl::fromLocalFile(f.dir.path()))); },
     0, "it is a directory"},
    {"SubtitlesFromAFifo", FilmPlaying, [](Fixture& f) { return int(f.player()->loadExternalSubtitles(f.fifoUrl())); },
     0, "it is a FIFO", &Fixture::keepsPlaying},
    {"SoundFromAFifo", FilmPlaying, [](Fixture& f) { return int(f.player()->loadExternalAudio(f.fifoUrl())); }, 0,
     "it is a FIFO", &Fixture::keepsPlaying},
    {"RecordAFifo", Nothing, [](Fixture& f) { return f.record(f.fifoUrl(), f.path("show.ts")); }, -1, "it is a FIFO",
     [](Fixture& f) { EXPECT_FALSE(QFile::exists(f.path("show.ts"))); }},
    {"RecordIntoAFifo", Nothing,
     [](Fixture& f) { return f.record(QUrl::fromLocalFile(film()), f.fifo->path(), Recorder::RemoveAtStart); }, -1,
     "is a FIFO", [](Fixture& f) { EXPECT_TRUE(QFileInfo(f.fifo->path()).exists()); }},
    // Positions, speeds and levels that are no number, or no place in the media.
    {"PositionNaN", FilmPlaying, [](Fixture& f) { return int(f.player()->setPosition(kNaN)); }, 0,
     "refusing to position at", &Fixture::keepsPlaying},
    {"PositionPlusInfinityIsPastTheEnd", FilmPlaying, [](Fixture& f) { return int(f.player()->setPosition(kInf)); }, 1,
     nullptr,
     [](Fixture& f) {
         EXPECT_TRUE(waitFor([&] { return f.events.contains("EndOfMedia") || f.events.contains("Error"); }, 10s));
         EXPECT_FALSE(f.events.contains("Error")) << f.events.join(' ').toStdString();
     }},
    {"SpeedNaN", FilmPlaying, [](Fixture& f) { return int(f.player()->setSpeed(kNaN)); }, 0, "does not play speed",
     &Fixture::keepsPlaying},
    {"VolumeNaN", FilmPlaying, [](Fixture& f) { return int(f.player()->setVolume(float(kNaN))); }, 0, nullptr,
     &Fixture::keepsPlaying},
    // Infinite, negative and out-of-range values for the other controls: refused, or taken as the header says (a
    // negative subtitle track is none), the play going on.
    {"SpeedInfinity", FilmPlaying, [](Fixture& f) { return int(f.player()->setSpeed(kInf)); }, 0, nullptr,
     &Fixture::keepsPlaying},
    {"VolumeInfinity", FilmPlaying, [](Fixture& f) { return int(f.player()->setVolume(float(kInf))); }, 0, nullptr,
     &Fixture::keepsPlaying},
    {"VolumeNegative", FilmPlaying, [](Fixture& f) { return int(f.player()->setVolume(-1.0f)); }, 0, nullptr,
     &Fixture::keepsPlaying},
    {"AudioTrackNotThere", FilmPlaying, [](Fixture& f) { return int(f.player()->setAudioTrack(0x1FFE)); }, 0, nullptr,
     &Fixture::keepsPlaying},
    {"SubtitlesTrackIntMin", FilmPlaying,
     [](Fixture& f) { return int(f.player()->setSubtitlesTrack(std::numeric_limits<int>::min())); }, 1, nullptr,
     &Fixture::keepsPlaying},
    {"SubtitlesOffsetNaN", FilmPlaying, returnsNothing([](Fixture& f) { f.player()->setSubtitlesOffset(kNaN); }), 0,
     nullptr, &Fixture::keepsPlaying},
    {"TeletextPageOutOfRange", FilmPlaying, returnsNothing([](Fixture& f) {
         f.player()->setTeletextPage(std::numeric_limits<int>::max(), std::numeric_limits<int>::min());
     }),
     0, nullptr, &Fixture::keepsPlaying},
    {"VideoWindowNegative", FilmPlaying,
     [](Fixture& f) { return int(f.player()->setVideoWindow(QRect(std::numeric_limits<int>::min() / 2, 0, -5, -5))); },
     0, nullptr, &Fixture::keepsPlaying},
    {"AspectRatioOutOfRange", FilmPlaying,
     [](Fixture& f) { return int(f.player()->setAspectRatioMode(AspectRatioMode(std::numeric_limits<int>::max()))); },
     0, nullptr, &Fixture::keepsPlaying},
    {"BitrateLimitsInverted", FilmPlaying, returnsNothing([](Fixture& f) {
         f.player()->limitAdaptiveStreamingBitrates(std::numeric_limits<int>::max(), std::numeric_limits<int>::min());
     }),
     0, nullptr, &Fixture::keepsPlaying},
    // A teletext page that is not broadcast leaves the play alone, and a later one that is comes up.
    {"TeletextPageNotBroadcast", TeletextStarting,
     returnsNothing([](Fixture& f) { f.player()->setTeletextPage(8, 0x99); }), 0, nullptr,
     [](Fixture& f) {
         ASSERT_TRUE(waitFor([&] { return f.player()->state() == Started; }, 10s));
         waitFor([] { return false; }, 1s);
         f.player()->setTeletextPage(8, 0x89);
         QString text;
         EXPECT_TRUE(waitFor(
             [&] {
                 text = teletextPageText(f.player());
                 return text.startsWith(QStringLiteral("Un train met dix secondes"));
             },
             15s))
             << text.toStdString();
         EXPECT_FALSE(f.events.contains("EndOfMedia") || f.events.contains("Error"))
             << f.events.join(' ').toStdString();
     }},
    // The box's environment: one bad name costs no other value.
    {"PersistentEmptyName", Nothing,
     returnsNothing([](Fixture&) { set_persistent_env(QString(), QStringLiteral("v")); }), 0,
     "without a name is not permitted",
     [](Fixture&) {
         set_persistent_env(QStringLiteral("app.good"), QStringLiteral("1"));
         flush_persistent_env();
         PersistentSettings::destroyInstance(); // as after a restart: read from the file again
         EXPECT_EQ(get_persistent_env(QStringLiteral("app.good")), QStringLiteral("1"));
     }},
    // The board's C functions with pointers that point nowhere.
    {"BoardNameIntoNull", Nothing,
     [](Fixture&) {
         unsigned size = 64;
         return boardText(&stb_get_board_name, nullptr, &size);
     },
     -5, nullptr},
    {"BoardFamilyWithoutSize", Nothing,
     [](Fixture&) {
         char buffer[64];
         return boardText(&stb_get_board_family, buffer, nullptr);
     },
     -5, nullptr},
    {"MacAddressWithoutSize", Nothing,
     [](Fixture&) {
         char buffer[64];
         return boardText(&stb_get_mac_address, buffer, nullptr);
     },
     -5, nullptr},
    {"SerialNumberIntoNull", Nothing,
     [](Fixture&) {
         unsigned size = 64;
         return boardText(&stb_get_serial_number, nullptr, &size);
     },
     -5, nullptr},
    {"ModelNameIntoNothing", Nothing, [](Fixture&) { return boardText(&stb_get_model_name, nullptr, nullptr); }, -5,
     nullptr},
    // A refusal's line names what it refused, also a URL that did not parse.
    {"RecordAPortOutOfRange", Nothing,
     [](Fixture& f) { return f.record(QUrl(QStringLiteral("udp://239.1.1.1:99999")), f.path("show.ts")); }, -1,
     "udp://239.1.1.1:99999"},
    {"RecordAPortOutOfRangeWithAPassword",
     Nothing,
     [](Fixture& f) { return f.record(QUrl(QStringLiteral("udp://me:se/cr@t@239.1.1.1:99999")), f.path("show.ts")); },
     -1,
     "239.1.1.1:99999",
     {},
     "se/cr"},
};

class BadValues : public ::testing::TestWithParam<Row> {};

} // namespace

TEST_P(BadValues, AreRefusedWithALineAndLeaveTheLibrarySound) {
    const Row& row = GetParam();
    Fixture f;
    // The player outlives the test: what it tells after the test reaches nobody.
    QObject listening;
    ASSERT_TRUE(f.dir.isValid());
    f.fifo = std::make_unique<UnwrittenFifo>(f.path("fifo"));
    ASSERT_TRUE(f.fifo->made());
    std::unique_ptr<TestSupport::PlatformUp> platform;
    if (row.setting != Nothing) {
        platform = std::make_unique<TestSupport::PlatformUp>();
        ASSERT_TRUE(platform->isUp());
        NexusSim_SetPresentImmediately(false);
        QObject::connect(f.player(), &Player::event, &listening,
                         [&f](Event e, int) { f.events << QString::fromLatin1(eventName(e)); });
    }
    if (row.setting == FilmPlaying || row.setting == TeletextStarting) {
        const QString media = row.setting == FilmPlaying ? film() : teletextRecording();
        if (row.setting == TeletextStarting && !QFile::exists(media))
            GTEST_SKIP() << "no broadcast recording at hand";
        ASSERT_FALSE(media.isEmpty());
        ASSERT_TRUE(f.player()->play(QUrl::fromLocalFile(media)));
        // Teletext alone plays only while a page is watched: the page goes in before the play has started.
        if (row.setting == FilmPlaying) {
            ASSERT_TRUE(waitFor([&] { return f.player()->state() == Playing; }, 10s));
        }
    }

    testing::internal::CaptureStderr();
    const int result = row.call(f);
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, row.result);
    if (row.line) {
        EXPECT_NE(logged.find(row.line), std::string::npos) << logged;
    }
    if (row.unlogged) {
        EXPECT_EQ(logged.find(row.unlogged), std::string::npos) << logged;
    }
    if (row.afterwards)
        row.afterwards(f);
    EXPECT_EQ(f.fifo->waitedOn(), 0) << "a call waited in open() for a writer of the FIFO";

    if (row.setting != Nothing) {
        f.player()->stop();
        Player::destroyInstance();
    }
    Recorder::destroyInstance();
}

INSTANTIATE_TEST_SUITE_P(PublicCalls, BadValues, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });
