// Subtitles during playback: the text of SSA events, the injector's packet store, the display time line, and text
// subtitles of every kind through the player, shown and hidden in time.
#include "hls/nginxserver.h"
#include "injectors/subtitlestore.h"
#include "kestrel/player.h"
#include "platform/nexusplatform.h"
#include "player/playersubtitlescompanion.h"
#include "player/playersubtitlescompanionthread.h"
#include "player/subtitletext.h"
#include "sources/scriptedserver.h"

#include "support/media.h"
#include "support/platformstate.h"
#include "support/wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <nexus_sim.h>

extern "C" {
#include <libavcodec/packet.h>
}

using namespace Kestrel;
using namespace std::chrono_literals;
using TestSupport::waitFor;

namespace {

SubtitlePacket packet(quint32 time, char tag, bool keep = false) {
    SubtitlePacket p;
    p.time = time;
    p.keep = keep;
    const std::uint8_t byte = std::uint8_t(tag);
    p.packet = makeSubtitleAVPacket(&byte, 1);
    return p;
}

QString tags(const QList<SubtitlePacket>& packets) {
    QString out;
    for (const SubtitlePacket& p : packets)
        out += QChar(p.packet->data[0]);
    return out;
}

/// Lets events run for `ms`.
void settle(int ms) {
    waitFor([] { return false; }, std::chrono::milliseconds(ms));
}

} // namespace

TEST(SubtitleText, DialogueTextOfEvents) {
    struct Row {
        const char* line;
        const char* text;
    };
    const Row rows[] = {
        // As the decoder hands events over: eight fields, then the text with its commas.
        {"0,0,Default,,0,0,0,,Hello, world", "Hello, world"},
        {"3,0,Default,Narrator,10,10,20,fade,Yes, sir, at once", "Yes, sir, at once"},
        // A whole event line has one field more.
        {"Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Hello, world", "Hello, world"},
        {"Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\i1}Hi{\\i0}\\NThere", "Hi There"},
        // Line breaks, hard spaces, tags and stray backslashes.
        {"0,0,Default,,0,0,0,,one\r\ntwo", "one  two"},
        {"0,0,Default,,0,0,0,,left|right\\nsoft\\hspace", "left right soft space"},
        {"0,0,Default,,0,0,0,,<i>slanted</i> and \\plain", "slanted and plain"},
        {"0,0,Default,,0,0,0,,{\\pos(10,20)}placed", "placed"},
        // Fewer fields than an event has: no text.
        {"0,0,Default,,0,0,0", ""},
        {"", ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(getSSASubtitleText(QString::fromUtf8(row.line)), QString::fromUtf8(row.text)) << row.line;
}

TEST(SubtitleStore, StreamPacketsLeaveFilePacketsStay) {
    SubtitleStore store;
    // Stream packets: every one kept in arrival order, also two of one time; fetched from the first stored.
    store.push(1, packet(500, 'a'), -1);
    store.push(1, packet(500, 'b'), -1);
    store.push(1, packet(200, 'c'), -1);
    store.push(1, packet(900, 'd'), -1);
    QList<SubtitlePacket> out;
    store.fetch(1, 800, 600, out);
    EXPECT_EQ(tags(out), QStringLiteral("cab"));
    out.clear();
    store.fetch(1, 0, 600, out);
    EXPECT_TRUE(out.isEmpty()) << "fetched stream packets are gone";

    // File packets: fetched by window, both ends included, and still there for a jump back.
    store.replace(2, SubtitlePackets{{0, packet(0, 'x', true)}, {1500, packet(1500, 'y', true)}});
    store.fetch(2, 0, 1000, out);
    EXPECT_EQ(tags(out), QStringLiteral("x"));
    out.clear();
    store.fetch(2, 1001, 1500, out);
    store.fetch(2, 0, 0, out);
    EXPECT_EQ(tags(out), QStringLiteral("yx"));

    // Subtitles switched off for long: packets far behind the picture and beyond the count are dropped.
    store.push(3, packet(1000, 'o'), -1);
    store.push(3, packet(40000, 'n'), 40000);
    out.clear();
    store.fetch(3, 0, 50000, out);
    EXPECT_EQ(tags(out), QStringLiteral("n"));
    for (int i = 0; i < SubtitleStore::kMaxStreamPackets + 10; ++i)
        store.push(3, packet(quint32(i), 'p'), -1);
    EXPECT_EQ(store.peek(3).size(), SubtitleStore::kMaxStreamPackets);
    EXPECT_EQ(store.peek(3).first().time, 10u);

    store.clear(false); // a flush: the file stays
    EXPECT_EQ(store.peek(2).size(), 2);
    EXPECT_TRUE(store.peek(1).isEmpty() && store.peek(3).isEmpty());
    store.clear(true);
    EXPECT_TRUE(store.peek(2).isEmpty());
}

// Show at once, Hide after the display time; a pause moves the Hide, a new subtitle restarts the countdown, a stop
// hides at once and only once.
TEST(SubtitleTimeLine, ShowsAndHidesInTime) {
    PlayerSubtitlesCompanion companion(false, nullptr);
    QList<QPair<SubtitlesEvent::Type, qint64>> events;
    QElapsedTimer clock;
    QObject::connect(&companion, &PlayerSubtitlesCompanion::subtEvent, &companion,
                     [&](SubtitlesEvent event) { events.append(qMakePair(event.type, clock.elapsed())); });
    auto display = std::make_unique<PlayerSubtitlesCompanionThread>(&companion);
    auto count = [&](SubtitlesEvent::Type type) {
        return std::count_if(events.begin(), events.end(), [type](const auto& e) { return e.first == type; });
    };

    clock.start();
    display->newSubtitles(0, 300); // sent at once after construction: not lost
    ASSERT_TRUE(waitFor([&] { return count(SubtitlesEvent::Hide) == 1; }, 3s));
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events[0].first, SubtitlesEvent::Show);
    EXPECT_LT(events[0].second, 150);
    EXPECT_GE(events[1].second, 280);

    events.clear();
    clock.restart();
    display->newSubtitles(0, 400);
    settle(100);
    display->pauseSubtitle();
    settle(500);
    display->resumeSubtitle();
    ASSERT_TRUE(waitFor([&] { return count(SubtitlesEvent::Hide) == 1; }, 3s));
    EXPECT_GE(events.last().second, 880) << "the pause moved the hiding";

    events.clear();
    display->newSubtitles(0, 300);
    settle(150);
    display->newSubtitles(0, 300); // replaces the first: one Hide, for the second
    display->newSubtitles(0, 0);   // no automatic hide
    settle(600);
    EXPECT_EQ(count(SubtitlesEvent::Show), 3);
    EXPECT_EQ(count(SubtitlesEvent::Hide), 0);

    display->newSubtitles(0, 300);
    settle(100);
    display->stop();
    settle(500);
    EXPECT_EQ(count(SubtitlesEvent::Hide), 1) << "a stop hides once; the countdown it ended does not";
    display.reset();
    EXPECT_EQ(count(SubtitlesEvent::Hide), 2) << "the end of the thread hides once more";
}

namespace {

struct TextFormat {
    const char* name;
    const char* codec;
};

void PrintTo(const TextFormat& format, std::ostream* out) {
    *out << format.name;
}

class SubtitlePlayback : public ::testing::TestWithParam<TextFormat> {};

const QByteArray kCues = "1\n00:00:00,000 --> 00:00:00,700\nFrom the start, with a comma\n\n"
                         "2\n00:00:01,500 --> 00:00:02,000\n<i>Later</i> on\n";

} // namespace

// A film with a text subtitle stream, played in real time: each cue appears near its time with its exact text (the
// first at 0) and goes after its display time.
TEST_P(SubtitlePlayback, CuesShowAndHideWithTheirText) {
    QTemporaryDir dir;
    QFile srt(dir.filePath(QStringLiteral("cues.srt")));
    ASSERT_TRUE(srt.open(QIODevice::WriteOnly));
    srt.write(kCues);
    srt.close();
    const QString film = dir.filePath(QStringLiteral("film.mkv"));
    ASSERT_FALSE(TestSupport::runTool(QStringLiteral("ffmpeg"),
                                      {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=3",
                                       "-i", srt.fileName(), "-map", "0:v", "-map", "1:s", "-c:v", "libx264", "-c:s",
                                       GetParam().codec, "-f", "matroska", film})
                     .isNull());
    TestSupport::PlatformUp platform;
    ASSERT_TRUE(platform.isUp());
    NexusSim_SetPresentImmediately(false);
    Player* player = Player::instance();
    struct Seen {
        bool shown;
        QString text;
        qint64 at;
    };
    QList<Seen> seen;
    QElapsedTimer clock;
    QObject::connect(player, &Player::event, player, [&](PlayerTypes::Event e, int value) {
        if (e == PlayerTypes::Event_DecodingStarted && !clock.isValid())
            clock.start();
        if (e != PlayerTypes::Event_SubtitlesChanged)
            return;
        Subtitles now = player->currentSubtitles();
        seen.append({bool(value & 1), now.text ? *now.text : QString(), clock.isValid() ? clock.elapsed() : 0});
        now.free();
    });
    ASSERT_TRUE(player->play(QUrl::fromLocalFile(film)));
    ASSERT_TRUE(waitFor([&] { return !player->subtitlesTracks().isEmpty(); }, 10s));
    ASSERT_TRUE(player->setSubtitlesTrack(player->subtitlesTracks().firstKey()));
    // Until the last cue has been shown and hidden again.
    QStringList shown;
    qint64 firstAt = -1, laterAt = -1, laterHidden = -1;
    ASSERT_TRUE(waitFor(
        [&] {
            shown.clear();
            firstAt = laterAt = laterHidden = -1;
            for (const Seen& s : seen) {
                if (s.shown && !s.text.isEmpty()) {
                    shown << s.text;
                    if (s.text == QLatin1String("Later on"))
                        laterAt = s.at;
                    else if (firstAt < 0)
                        firstAt = s.at;
                } else if (!s.shown && laterAt >= 0 && laterHidden < 0) {
                    laterHidden = s.at;
                }
            }
            return laterHidden >= 0;
        },
        10s));
    player->stop();
    EXPECT_EQ(shown, (QStringList{QStringLiteral("From the start, with a comma"), QStringLiteral("Later on")}));
    EXPECT_LT(firstAt, 600);
    EXPECT_GT(laterAt, 1200);
    EXPECT_LT(laterAt, 2200);
    EXPECT_GT(laterHidden - laterAt, 350) << "shown for its display time";
    Player::destroyInstance();
}

INSTANTIATE_TEST_SUITE_P(TextFormats, SubtitlePlayback,
                         ::testing::Values(TextFormat{"srt", "srt"}, TextFormat{"ass", "ass"},
                                           TextFormat{"webvtt", "webvtt"}),
                         [](const ::testing::TestParamInfo<TextFormat>& info) { return info.param.name; });

namespace {

// A tiny PGS stream written by hand: one bitmap of an odd width shown at 0.5 s and cleared at 1.5 s.
constexpr int kVideoWidth = 320, kVideoHeight = 240;
constexpr int kBitmapX = 41, kBitmapY = 173, kBitmapWidth = 37, kBitmapHeight = 10;

bool opaqueAt(int x, int y) {
    return ((x / 4) + y) % 2 == 0;
}

void put16(QByteArray& out, int value) {
    out.append(char(value >> 8)).append(char(value & 0xFF));
}

void segment(QByteArray& out, quint32 pts, quint8 type, const QByteArray& body) {
    out.append("PG");
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(char((pts >> shift) & 0xFF));
    out.append(QByteArray(4, '\0')); // DTS
    out.append(char(type));
    put16(out, body.size());
    out.append(body);
}

QByteArray runLengths() {
    QByteArray rle;
    for (int y = 0; y < kBitmapHeight; ++y) {
        for (int x = 0; x < kBitmapWidth;) {
            const bool opaque = opaqueAt(x, y);
            int run = 0;
            while (x + run < kBitmapWidth && opaqueAt(x + run, y) == opaque)
                ++run;
            rle.append('\0');
            if (opaque)
                rle.append(char(0x80 | run)).append('\1'); // run of colour 1
            else
                rle.append(char(run)); // run of colour 0
            x += run;
        }
        rle.append('\0').append('\0');
    }
    return rle;
}

QByteArray displaySet(quint32 pts, bool withObject, int number) {
    QByteArray out, pcs, wds, pds, ods;
    put16(pcs, kVideoWidth);
    put16(pcs, kVideoHeight);
    pcs.append('\x10');
    put16(pcs, number);
    pcs.append(withObject ? '\x80' : '\0').append('\0').append('\0').append(withObject ? '\1' : '\0');
    if (withObject) {
        put16(pcs, 0);
        pcs.append('\0').append('\0');
        put16(pcs, kBitmapX);
        put16(pcs, kBitmapY);
    }
    segment(out, pts, 0x16, pcs);
    wds.append('\1').append('\0');
    put16(wds, kBitmapX);
    put16(wds, kBitmapY);
    put16(wds, kBitmapWidth);
    put16(wds, kBitmapHeight);
    segment(out, pts, 0x17, wds);
    if (withObject) {
        pds.append('\0').append('\0');
        pds.append('\1').append(char(235)).append(char(128)).append(char(128)).append(char(255)); // opaque white
        segment(out, pts, 0x14, pds);
        const QByteArray rle = runLengths();
        put16(ods, 0);
        ods.append('\0').append('\xC0');
        const int length = rle.size() + 4;
        ods.append(char(length >> 16)).append(char((length >> 8) & 0xFF)).append(char(length & 0xFF));
        put16(ods, kBitmapWidth);
        put16(ods, kBitmapHeight);
        ods.append(rle);
        segment(out, pts, 0x15, ods);
    }
    segment(out, pts, 0x80, QByteArray());
    return out;
}

struct BitmapFormat {
    const char* name;
    const char* codec;
    const char* container;
    /// ffmpeg writes the clearing at its time: its DVD subtitle encoder leaves it out, and its DVB one stamps it
    /// with the display's own time, leaving the page time-out to end it.
    bool clears;
};

void PrintTo(const BitmapFormat& format, std::ostream* out) {
    *out << format.name;
}

class BitmapPlayback : public ::testing::TestWithParam<BitmapFormat> {};

} // namespace

// The hand-made bitmap, as PGS, as DVB subtitles in a transport stream and as DVD subtitles: it appears near its
// time with its own pixels at its place on the graphics layer, and goes near its clearing time.
TEST_P(BitmapPlayback, BitmapAppearsWithItsPixelsAndGoes) {
    QTemporaryDir dir;
    QFile sup(dir.filePath(QStringLiteral("bitmap.sup")));
    ASSERT_TRUE(sup.open(QIODevice::WriteOnly));
    // An empty display set at 0 starts the stream with the film: ffmpeg counts each input from its first packet.
    sup.write(displaySet(0, false, 0) + displaySet(45000, true, 1) + displaySet(135000, false, 2));
    sup.close();
    const QString film = dir.filePath(QStringLiteral("film.") + QLatin1String(GetParam().container));
    ASSERT_FALSE(TestSupport::runTool(
                     QStringLiteral("ffmpeg"),
                     {"-v", "error", "-f", "lavfi", "-i",
                      QStringLiteral("testsrc=size=%1x%2:rate=25:duration=3").arg(kVideoWidth).arg(kVideoHeight), "-i",
                      sup.fileName(), "-map", "0:v", "-map", "1:s", "-c:v", "libx264", "-c:s", GetParam().codec, "-f",
                      GetParam().container, film})
                     .isNull());
    TestSupport::PlatformUp platform;
    ASSERT_TRUE(platform.isUp());
    NexusSim_SetPresentImmediately(false);
    Player* player = Player::instance();
    qint64 shownAt = -1, goneAt = -1;
    Subtitles::ImageList shown;
    QElapsedTimer clock;
    QObject::connect(player, &Player::event, player, [&](PlayerTypes::Event e, int) {
        if (e == PlayerTypes::Event_DecodingStarted && !clock.isValid())
            clock.start();
        if (e != PlayerTypes::Event_SubtitlesChanged || !clock.isValid())
            return;
        Subtitles now = player->currentSubtitles();
        if (shownAt < 0 && !now.images.isEmpty()) {
            shownAt = clock.elapsed();
            shown = now.images;
        } else if (shownAt >= 0 && goneAt < 0 && now.images.isEmpty()) {
            goneAt = clock.elapsed();
        }
        now.free();
    });
    ASSERT_TRUE(player->play(QUrl::fromLocalFile(film)));
    ASSERT_TRUE(waitFor([&] { return !player->subtitlesTracks().isEmpty(); }, 10s));
    ASSERT_TRUE(player->setSubtitlesTrack(player->subtitlesTracks().firstKey()));
    ASSERT_TRUE(waitFor([&] { return GetParam().clears ? goneAt >= 0 : shownAt >= 0; }, 10s)) << "shown at " << shownAt;
    const QRect window = player->getFullFrameWindow();
    player->stop();
    EXPECT_NEAR(shownAt, 500, 200);
    if (GetParam().clears) {
        EXPECT_NEAR(goneAt, 1500, 200);
    }
    ASSERT_EQ(shown.size(), 1);
    const QImage& image = shown.first().first;
    ASSERT_EQ(image.size(), QSize(kBitmapWidth, kBitmapHeight));
    int wrong = 0;
    for (int y = 0; y < kBitmapHeight; ++y)
        for (int x = 0; x < kBitmapWidth; ++x)
            wrong += (qAlpha(image.pixel(x, y)) > 128) != opaqueAt(x, y);
    EXPECT_EQ(wrong, 0);
    const double sx = double(window.width()) / kVideoWidth, sy = double(window.height()) / kVideoHeight;
    EXPECT_EQ(shown.first().second,
              scaleSubtitleRect(QRect(kBitmapX, kBitmapY, kBitmapWidth, kBitmapHeight), sx, sy, window.topLeft()));
    Player::destroyInstance();
}

INSTANTIATE_TEST_SUITE_P(BitmapFormats, BitmapPlayback,
                         ::testing::Values(BitmapFormat{"pgs", "copy", "matroska", true},
                                           BitmapFormat{"dvb", "dvbsub", "mpegts", false},
                                           BitmapFormat{"dvd", "dvdsub", "matroska", false}),
                         [](const ::testing::TestParamInfo<BitmapFormat>& info) { return info.param.name; });

namespace {

/// Appends to `shown` each subtitle text the player shows, while `player` lives.
void collectShownTexts(Player* player, QStringList* shown) {
    QObject::connect(player, &Player::event, player, [player, shown](PlayerTypes::Event e, int value) {
        if (e != PlayerTypes::Event_SubtitlesChanged || !(value & 1))
            return;
        Subtitles now = player->currentSubtitles();
        if (now.text && !now.text->isEmpty())
            *shown << *now.text;
        now.free();
    });
}

/// The player on the software platform that `platform` keeps up, its pictures shown on the clock; null when the
/// platform did not start.
Player* playerOnTheClock(const TestSupport::PlatformUp& platform) {
    if (!platform.isUp())
        return nullptr;
    NexusSim_SetPresentImmediately(false);
    return Player::instance();
}

/// Four seconds of pictures, for subtitle files beside them.
QString sideFilm() {
    return TestSupport::makeMedia("subtitles-side.mkv", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=4",
                                                         "-c:v", "libx264", "-f", "matroska"});
}

} // namespace

// A WebVTT file beside a film: its cue at 0 shows, a pause holds a cue on screen, and a seek back shows the cues
// again (a file's cues stay in the store).
TEST(SubtitleSideFile, PauseHoldsAndASeekBackShowsAgain) {
    QTemporaryDir dir;
    QFile vtt(dir.filePath(QStringLiteral("side.vtt")));
    ASSERT_TRUE(vtt.open(QIODevice::WriteOnly));
    vtt.write("WEBVTT\n\n00:00:00.000 --> 00:00:00.600\nAt zero, first\n\n"
              "00:00:01.000 --> 00:00:01.500\nSecond, a moment\n");
    vtt.close();
    const QString film = sideFilm();
    ASSERT_FALSE(film.isEmpty());
    TestSupport::PlatformUp platform;
    Player* player = playerOnTheClock(platform);
    ASSERT_TRUE(player);
    QStringList shown;
    int hides = 0;
    QObject::connect(player, &Player::event, player, [&](PlayerTypes::Event e, int value) {
        if (e != PlayerTypes::Event_SubtitlesChanged)
            return;
        Subtitles now = player->currentSubtitles();
        if (!(value & 1))
            ++hides;
        else if (now.text && !now.text->isEmpty())
            shown << *now.text;
        now.free();
    });
    ASSERT_TRUE(player->play(QUrl::fromLocalFile(film)));
    ASSERT_TRUE(waitFor([&] { return player->state() == PlayerTypes::Playing; }, 10s));
    ASSERT_TRUE(player->loadExternalSubtitles(QUrl::fromLocalFile(vtt.fileName())));
    const quint16 pid = player->subtitlesTracks().lastKey();
    ASSERT_TRUE(player->setSubtitlesTrack(pid));
    // Added while playing: the cue at 0 has gone by; a seek to the start shows it.
    ASSERT_TRUE(player->setPosition(0.0));
    ASSERT_TRUE(waitFor([&] { return shown.contains(QStringLiteral("Second, a moment")); }, 10s))
        << shown.join('|').toStdString();
    EXPECT_EQ(shown.first(), QStringLiteral("At zero, first"));
    // Paused while the second cue shows, it stays for the pause.
    ASSERT_TRUE(player->pause());
    const int hidesBefore = hides;
    settle(1000);
    EXPECT_EQ(hides, hidesBefore) << "no hiding while paused";
    ASSERT_TRUE(player->resume());
    ASSERT_TRUE(waitFor([&] { return hides > hidesBefore; }, 3s));
    shown.clear();
    ASSERT_TRUE(player->setPosition(0.0));
    ASSERT_TRUE(waitFor([&] { return shown.contains(QStringLiteral("At zero, first")); }, 5s))
        << shown.join('|').toStdString();
    player->stop();
    Player::destroyInstance();
}

namespace {

/// Plays `film`, adds the subtitle file `side` and shows its track from the start; the texts shown until `last`.
QStringList textsShownBeside(const QString& film, const QString& side, const QString& last) {
    QStringList shown;
    TestSupport::PlatformUp platform;
    Player* player = playerOnTheClock(platform);
    EXPECT_TRUE(player);
    if (!player)
        return shown;
    collectShownTexts(player, &shown);
    EXPECT_TRUE(player->play(QUrl::fromLocalFile(film)));
    EXPECT_TRUE(waitFor([&] { return player->state() == PlayerTypes::Playing; }, 10s));
    EXPECT_TRUE(player->loadExternalSubtitles(QUrl::fromLocalFile(side)));
    EXPECT_FALSE(player->loadExternalSubtitles(QUrl::fromLocalFile(side))) << "a file is added once";
    EXPECT_TRUE(player->setSubtitlesTrack(player->subtitlesTracks().lastKey()));
    EXPECT_TRUE(player->setPosition(0.0));
    EXPECT_TRUE(waitFor([&] { return shown.contains(last); }, 10s)) << shown.join('|').toStdString();
    player->stop();
    Player::destroyInstance();
    return shown;
}

} // namespace

// An SSA script whose events have fewer fields than the full format: their text is shown, not an empty line.
TEST(SubtitleSideFile, AnSsaScriptOfFewFieldsShowsItsText) {
    const QByteArray header = "[Script Info]\nTitle: Short\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize\n"
                              "Style: Default,Sans,36\n\n[Events]\nFormat: Layer, Start, End, Style, Name, Text\n";
    EXPECT_EQ(ssaFieldsBeforeText(header), 4);
    EXPECT_EQ(ssaFieldsBeforeText("[Script Info]\n"), kSsaFieldsBeforeText);
    QTemporaryDir dir;
    const QString ssa = dir.filePath(QStringLiteral("side.ssa"));
    ASSERT_TRUE(TestSupport::writeFile(ssa, header + "Dialogue: 0,0:00:00.00,0:00:00.60,Default,Olly,At zero, first\n"
                                                     "Dialogue: 0,0:00:01.00,0:00:01.50,Default,Olly,Second{x}\n"));
    const QString film = sideFilm();
    ASSERT_FALSE(film.isEmpty());
    const QStringList shown = textsShownBeside(film, ssa, QStringLiteral("Second"));
    EXPECT_EQ(shown.value(0), QStringLiteral("At zero, first"));
}

// A subtitle file beside a transport-stream file: its track joins the film's tracks and its cues show in time.
TEST(SubtitleSideFile, ATransportStreamFileTakesASubtitleFile) {
    QTemporaryDir dir;
    const QString srt = dir.filePath(QStringLiteral("side.srt"));
    ASSERT_TRUE(TestSupport::writeFile(
        srt, "1\n00:00:00,000 --> 00:00:00,600\nAt zero, first\n\n2\n00:00:01,000 --> 00:00:01,500\nSecond\n"));
    const QString film =
        TestSupport::makeMedia("subtitles-side.ts", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=4",
                                                     "-c:v", "libx264", "-g", "25", "-f", "mpegts"});
    ASSERT_FALSE(film.isEmpty());
    const QStringList shown = textsShownBeside(film, srt, QStringLiteral("Second"));
    EXPECT_EQ(shown.value(0), QStringLiteral("At zero, first"));
}

namespace {

/// A DASH presentation made by ffmpeg, with a WebVTT adaptation set whose file is `subtitles` (a URL or a name
/// beside the manifest); returns the manifest's path.
QString dashWithSubtitles(const QTemporaryDir& dir, const QString& subtitles) {
    const QString manifest = dir.filePath(QStringLiteral("show.mpd"));
    if (TestSupport::runTool(QStringLiteral("ffmpeg"),
                             {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=4", "-c:v",
                              "libx264", "-g", "25", "-f", "dash", manifest})
            .isNull())
        return {};
    QByteArray mpd = TestSupport::readFile(manifest);
    const QByteArray set = "<AdaptationSet id=\"9\" contentType=\"text\" mimeType=\"text/vtt\" lang=\"eng\">"
                           "<Representation id=\"vtt\" bandwidth=\"256\" mimeType=\"text/vtt\"><BaseURL>" +
                           subtitles.toUtf8() + "</BaseURL></Representation></AdaptationSet>\n";
    mpd.replace("</Period>", set + "</Period>");
    QFile file(manifest);
    if (!file.open(QIODevice::WriteOnly) || file.write(mpd) != mpd.size())
        return {};
    return manifest;
}

} // namespace

// The WebVTT track of a DASH presentation from nginx: its file is read whole when the track is chosen and its cues
// show in time; with a subtitle server that never answers, stop returns at once.
TEST(SubtitleDash, AWebVttTrackFromTheServerShowsAndAStalledOneDoesNotHoldStop) {
    QTemporaryDir dir;
    QFile vtt(dir.filePath(QStringLiteral("sub.vtt")));
    ASSERT_TRUE(vtt.open(QIODevice::WriteOnly));
    vtt.write("WEBVTT\n\n00:00:00.000 --> 00:00:00.500\nAt zero\n\n00:00:02.000 --> 00:00:02.800\nLater, here\n");
    vtt.close();
    const QString manifest = dashWithSubtitles(dir, QStringLiteral("sub.vtt"));
    ASSERT_FALSE(manifest.isEmpty());
    auto nginx = std::make_unique<TestSupport::Nginx>(dir.path());
    ASSERT_TRUE(nginx->ready);
    TestSupport::PlatformUp platform;
    ASSERT_TRUE(platform.isUp());
    NexusSim_SetPresentImmediately(false);
    Player* player = Player::instance();
    QStringList shown;
    collectShownTexts(player, &shown);
    ASSERT_TRUE(player->play(nginx->url(QStringLiteral("show.mpd"))));
    ASSERT_TRUE(waitFor([&] { return !player->subtitlesTracks().isEmpty(); }, 10s));
    ASSERT_TRUE(player->setSubtitlesTrack(player->subtitlesTracks().firstKey()));
    ASSERT_TRUE(waitFor([&] { return shown.contains(QStringLiteral("Later, here")); }, 10s))
        << shown.join('|').toStdString();
    player->stop();
    bool asked = false;
    for (const QStringList& line : nginx->log())
        asked = asked || line.value(2) == QLatin1String("/sub.vtt");
    EXPECT_TRUE(asked);
    nginx.reset(); // the next one takes its port

    // A subtitle server that takes the request and never answers.
    TestSupport::ScriptedServer silent([](TestSupport::ScriptedServer::Connection& connection, const QByteArray&,
                                          int) { connection.waitForPeerClose(20000); },
                                       "127.0.0.3");
    QTemporaryDir stalled;
    ASSERT_FALSE(dashWithSubtitles(stalled, QString::fromLatin1(silent.url("/sub.vtt"))).isEmpty());
    for (const QString& name : QDir(dir.path()).entryList({"*.m4s", "init-*"}, QDir::Files))
        QFile::copy(dir.filePath(name), stalled.filePath(name));
    TestSupport::Nginx second(stalled.path());
    ASSERT_TRUE(second.ready);
    ASSERT_TRUE(player->play(second.url(QStringLiteral("show.mpd"))));
    ASSERT_TRUE(waitFor([&] { return !player->subtitlesTracks().isEmpty(); }, 10s));
    ASSERT_TRUE(player->setSubtitlesTrack(player->subtitlesTracks().firstKey()));
    ASSERT_TRUE(waitFor([&] { return !silent.requests().isEmpty(); }, 10s));
    QElapsedTimer clock;
    clock.start();
    player->stop();
    EXPECT_LT(clock.elapsed(), 1000) << "stop waited for the subtitle server";
    Player::destroyInstance();
}

namespace {

struct CueSource {
    const char* name;
    const char* codec;     ///< ffmpeg's subtitle encoder
    const char* container; ///< ffmpeg's muxer
    bool bitmap;           ///< from the hand-made bitmap cue; else from a text cue
    bool overHttp;         ///< served by nginx, not read as a file
};

void PrintTo(const CueSource& source, std::ostream* out) {
    *out << source.name;
}

class CueAroundControls : public ::testing::TestWithParam<CueSource> {};

// One cue from 5 s to 12 s over 20 s of pictures.
constexpr quint32 kCueStart = 5 * 90000, kCueEnd = 12 * 90000;

QString filmWithOneCue(const QTemporaryDir& dir, const CueSource& source) {
    QString cues;
    if (source.bitmap) {
        cues = dir.filePath(QStringLiteral("cue.sup"));
        TestSupport::writeFile(cues, displaySet(0, false, 0) + displaySet(kCueStart, true, 1) +
                                         displaySet(kCueEnd, false, 2));
    } else {
        cues = dir.filePath(QStringLiteral("cue.srt"));
        TestSupport::writeFile(cues, "1\n00:00:05,000 --> 00:00:12,000\nThe one cue\n");
    }
    const QString film = dir.filePath(QStringLiteral("film.") + QLatin1String(source.container));
    if (TestSupport::runTool(
            QStringLiteral("ffmpeg"),
            {"-v",      "error",
             "-f",      "lavfi",
             "-i",      QStringLiteral("testsrc=size=%1x%2:rate=25:duration=20").arg(kVideoWidth).arg(kVideoHeight),
             "-i",      cues,
             "-map",    "0:v",
             "-map",    "1:s",
             "-c:v",    "libx264",
             "-preset", "ultrafast",
             "-g",      "25",
             "-c:s",    source.codec,
             "-f",      source.container,
             film})
            .isNull())
        return {};
    return film;
}

} // namespace

// What the application shows of a cue follows the controls at once: turned off and on during the cue, it comes back;
// a seek out of it hides it within a moment, not when its own time runs out 5 s later, and it is not shown again.
TEST_P(CueAroundControls, TheCueOnScreenFollowsVisibilityAndSeeks) {
    QTemporaryDir dir;
    const QString film = filmWithOneCue(dir, GetParam());
    ASSERT_FALSE(film.isEmpty());
    std::unique_ptr<TestSupport::Nginx> nginx;
    QUrl url = QUrl::fromLocalFile(film);
    if (GetParam().overHttp) {
        nginx = std::make_unique<TestSupport::Nginx>(dir.path());
        ASSERT_TRUE(nginx->ready);
        url = nginx->url(QFileInfo(film).fileName());
    }
    TestSupport::PlatformUp platform;
    Player* player = playerOnTheClock(platform);
    ASSERT_TRUE(player);
    struct Change {
        bool shown;
        bool content;
        double position; ///< s, read at the change
    };
    QList<Change> changes;
    QObject::connect(player, &Player::event, player, [&](PlayerTypes::Event e, int value) {
        if (e != PlayerTypes::Event_SubtitlesChanged)
            return;
        Subtitles now = player->currentSubtitles();
        changes.append(
            {bool(value & 1), (now.text && !now.text->isEmpty()) || !now.images.isEmpty(), player->position()});
        now.free();
    });
    auto showing = [&] { return !changes.isEmpty() && changes.last().shown && changes.last().content; };
    ASSERT_TRUE(player->play(url));
    ASSERT_TRUE(waitFor([&] { return !player->subtitlesTracks().isEmpty(); }, 10s));
    ASSERT_TRUE(player->setSubtitlesTrack(player->subtitlesTracks().firstKey()));
    ASSERT_TRUE(waitFor(showing, 15s)) << "the cue at 5 s never showed";

    player->setSubtitlesVisible(false);
    EXPECT_FALSE(changes.last().shown);
    player->setSubtitlesVisible(true);
    ASSERT_TRUE(waitFor(showing, 2s)) << "turned on again during its time, the cue comes back";

    ASSERT_TRUE(waitFor([&] { return player->position() > 6.5; }, 5s));
    const int before = changes.size();
    ASSERT_TRUE(player->setPosition(16.0));
    ASSERT_TRUE(waitFor([&] { return player->position() > 18.5; }, 10s));
    const QList<Change> seen = changes; // a stop hides too
    player->stop();
    // Judged on the media's time line, which a busy machine does not stretch.
    ASSERT_GT(seen.size(), before) << "nothing told after the seek";
    EXPECT_FALSE(seen[before].content);
    EXPECT_LT(seen[before].position, 16.5) << "hidden when its own time ran out, not at the seek";
    for (int i = before; i < seen.size(); ++i)
        EXPECT_FALSE(seen[i].content) << "the cue of before came back after the seek, change " << i;
    Player::destroyInstance();
}

INSTANTIATE_TEST_SUITE_P(Sources, CueAroundControls,
                         ::testing::Values(CueSource{"srt_in_mkv", "srt", "matroska", false, false},
                                           CueSource{"dvb_in_ts", "dvbsub", "mpegts", true, false},
                                           CueSource{"dvb_in_ts_over_http", "dvbsub", "mpegts", true, true}),
                         [](const ::testing::TestParamInfo<CueSource>& info) { return info.param.name; });
