#include "core/crc32.h"
#include "hls/nginxserver.h"
#include "injectors/injectorabstract.h"
#include "kestrel/kestrel.h"
#include "kestrel/outputs.h"
#include "kestrel/persistentenv.h"
#include "kestrel/player.h"
#include "kestrel/postprocessing.h"
#include "kestrel/settings.h"
#include "platform/nexusplatform.h"
#include "platform/nexusvideo.h"
#include "player/playerimpl.h"
#include "player/playervideocompanion.h"
#include "support/media.h"
#include "support/platformstate.h"
#include "support/recordedplay.h"
#include "support/wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include <nexus_sim.h>

using namespace Kestrel;
using namespace Kestrel::PlayerTypes;
using namespace std::chrono_literals;
using Kestrel::TestSupport::makeMedia;
using Kestrel::TestSupport::waitFor;

namespace {

/// The checksum column of a frame checksum listing.
QStringList md5Column(const QByteArray& listing) {
    QStringList md5s;
    for (const QByteArray& line : listing.split('\n')) {
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        md5s << QString::fromLatin1(line.split(',').last().trimmed());
    }
    return md5s;
}

class Playback : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
        ASSERT_TRUE(dir.isValid());
        NexusSim_SetPresentImmediately(true);
    }
    void TearDown() override {
        NexusSim_SetPresentImmediately(false);
        NexusPlatform::instance()->term(); // the next test opens the decoders anew, nothing shown
    }

    /// Plays `path` to its end with the pictures' checksums going to a file; returns them.
    QStringList playToTheEnd(const QString& path, bool expectPictures = true, double start = 0.0) {
        return playToTheEnd(QUrl::fromLocalFile(path), expectPictures, start);
    }
    QStringList playToTheEnd(const QUrl& url, bool expectPictures = true, double start = 0.0) {
        const QString sink = dir.filePath(QFileInfo(url.path()).fileName() + ".md5");
        NexusSim_SetVideoSink(NexusSim_VideoSink_eMd5, sink.toUtf8().constData());
        PlayerImpl engine;
        QStringList events;
        QObject::connect(&engine, &PlayerImpl::event, &engine, [&](Event e, int) { events << eventName(e); });
        bool firstPicture = false;
        QObject::connect(&engine, &PlayerImpl::firstPictureDisplayed, &engine, [&] { firstPicture = true; });
        PlayArgs args;
        args.url = url;
        args.startOffset = start;
        EXPECT_TRUE(engine.play(args));
        EXPECT_TRUE(waitFor([&] { return events.contains("EndOfMedia") || events.contains("Error"); }, 30s));
        EXPECT_FALSE(events.contains("Error"));
        EXPECT_EQ(firstPicture, expectPictures);
        EXPECT_EQ(engine.state(), Playing);
        engine.stop();
        NexusSim_SetVideoSink(NexusSim_VideoSink_eNone, nullptr);
        return md5Column(TestSupport::readFile(sink));
    }

    /// Plays `first` followed by `secondBytes` (the bytes of `second`, perhaps altered) as one file: the pictures of
    /// both are shown, but for the last of the first stream. The video decoder restarts for the new PID, and that
    /// picture, still held for reordering, is not drained first.
    void expectBothHalvesShown(const QString& first, const QString& second, const QByteArray& secondBytes) {
        const QString path = dir.filePath(QFileInfo(second).completeBaseName() + "-joined.ts");
        ASSERT_TRUE(TestSupport::writeFile(path, TestSupport::readFile(first) + secondBytes));
        QStringList expected;
        for (const QString& part : {first, second})
            expected += md5Column(
                TestSupport::runTool("ffmpeg", {"-v", "error", "-i", part, "-map", "0:v:0", "-f", "framemd5", "-"}));
        ASSERT_EQ(expected.size(), 50);
        expected.removeAt(24);
        const QStringList shown = playToTheEnd(path);
        EXPECT_EQ(shown.join(' ').toStdString(), expected.join(' ').toStdString()) << shown.size() << " pictures shown";
    }

    QTemporaryDir dir;
};

/// One second of MPEG-2 pictures and sound, to be joined to another run of the encoder.
const QStringList kOneSecondMpeg2 = {"-f",   "lavfi",      "-i",   "testsrc=size=96x64:rate=25:duration=1",
                                     "-f",   "lavfi",      "-i",   "sine=duration=1",
                                     "-c:v", "mpeg2video", "-c:a", "mp2"};

} // namespace

TEST_F(Playback, PicturesMatchTheReferenceDecoder) {
    const QStringList source = {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=1",
                                "-f", "lavfi", "-i", "sine=duration=1"};
    const QStringList twoLanguages = {"-f",
                                      "lavfi",
                                      "-i",
                                      "sine=frequency=880:duration=1",
                                      "-map",
                                      "0:v",
                                      "-map",
                                      "1:a",
                                      "-map",
                                      "2:a",
                                      "-metadata:s:a:0",
                                      "language=fra",
                                      "-metadata:s:a:1",
                                      "language=eng"};
    const QStringList twoPrograms = {"-map",     "0:v",
                                     "-map",     "1:a",
                                     "-map",     "0:v",
                                     "-map",     "1:a",
                                     "-program", "title=one:st=0:st=1",
                                     "-program", "title=two:st=2:st=3"};
    struct Row {
        const char* name;
        QStringList args;
    } rows[] = {
        {"play-h264-aac.ts", {"-c:v", "libx264", "-g", "12", "-c:a", "aac", "-f", "mpegts"}},
        {"play-mpeg2-mp2.ts", {"-c:v", "mpeg2video", "-c:a", "mp2", "-f", "mpegts"}},
        {"play-h264-ac3.ts", {"-c:v", "libx264", "-g", "12", "-c:a", "ac3", "-f", "mpegts"}},
        {"play-two-languages.ts", twoLanguages + QStringList{"-c:v", "libx264", "-c:a", "aac", "-f", "mpegts"}},
        {"play-two-programs.ts", twoPrograms + QStringList{"-c:v", "mpeg2video", "-c:a", "mp2", "-f", "mpegts"}},
        // 0.6 s before the 33-bit clock wraps (2^33 / 90 kHz = 95443.7 s).
        {"play-pts-wrap.ts", {"-c:v", "mpeg2video", "-c:a", "mp2", "-output_ts_offset", "95443.1", "-f", "mpegts"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = makeMedia(row.name, source + row.args);
        ASSERT_FALSE(path.isEmpty());
        const QStringList expected = md5Column(
            TestSupport::runTool("ffmpeg", {"-v", "error", "-i", path, "-map", "0:v:0", "-f", "framemd5", "-"}));
        ASSERT_EQ(expected.size(), 25);
        const QStringList shown = playToTheEnd(path);
        EXPECT_EQ(shown.join(' ').toStdString(), expected.join(' ').toStdString()) << shown.size() << " pictures shown";
    }
}

// A new PMT version mid-stream moves the video to another PID: the pictures of both halves are shown.
TEST_F(Playback, PmtChangeMidStreamMovesToTheNewStreams) {
    const QString first = makeMedia("play-pmt-first.ts", kOneSecondMpeg2 + QStringList{"-f", "mpegts"});
    const QString second =
        makeMedia("play-pmt-second.ts", kOneSecondMpeg2 + QStringList{"-mpegts_start_pid", "0x300", "-output_ts_offset",
                                                                      "1.0", "-f", "mpegts"});
    ASSERT_FALSE(first.isEmpty());
    ASSERT_FALSE(second.isEmpty());
    QByteArray later = TestSupport::readFile(second);
    constexpr int kPmtPid = 0x1000;
    for (int at = 0; at + 188 <= later.size(); at += 188) {
        auto* p = reinterpret_cast<unsigned char*>(later.data()) + at;
        if (((p[1] & 0x1F) << 8 | p[2]) != kPmtPid || !(p[1] & 0x40))
            continue;
        unsigned char* section = p + 5 + p[4];
        const int length = 3 + (((section[1] & 0x0F) << 8) | section[2]);
        section[5] = static_cast<unsigned char>((section[5] & ~0x3E) | (1 << 1)); // version 1
        const std::uint32_t crc = crc32Mpeg2(section, std::size_t(length - 4));
        for (int i = 0; i < 4; ++i)
            section[length - 4 + i] = static_cast<unsigned char>(crc >> (24 - 8 * i));
    }
    expectBothHalvesShown(first, second, later);
}

// An encoder that goes from H.264 and AAC to MPEG-2 and MPEG audio, announced by a PMT of version 1, on the same PIDs
// or on new ones: the decoders restart with the new codecs, every picture of both runs is shown and the sound goes
// on.
TEST_F(Playback, ACodecChangeInTheProgramMapRestartsTheDecodersWithTheNewCodecs) {
    const QString first =
        makeMedia("play-codec-first.ts", TestSupport::testSourceInputs("96x64", 1) +
                                             QStringList{"-c:v", "libx264", "-c:a", "aac", "-f", "mpegts"});
    ASSERT_FALSE(first.isEmpty());
    for (const bool samePids : {true, false}) {
        SCOPED_TRACE(samePids ? "on the same PIDs" : "on new PIDs");
        QStringList args = kOneSecondMpeg2 + QStringList{"-output_ts_offset", "1.0", "-tables_version", "1"};
        if (!samePids)
            args << "-mpegts_start_pid"
                 << "0x300";
        const QString second =
            makeMedia(QStringLiteral("play-codec-second-%1.ts").arg(samePids), args + QStringList{"-f", "mpegts"});
        ASSERT_FALSE(second.isEmpty());
        const QString path = dir.filePath(QStringLiteral("codec-change-%1.ts").arg(samePids));
        ASSERT_TRUE(TestSupport::writeFile(path, TestSupport::readFile(first) + TestSupport::readFile(second)));
        QStringList expected;
        for (const QString& part : {first, second})
            expected += md5Column(
                TestSupport::runTool("ffmpeg", {"-v", "error", "-i", part, "-map", "0:v:0", "-f", "framemd5", "-"}));
        ASSERT_EQ(expected.size(), 50);
        const QString wav = dir.filePath(QStringLiteral("sound-%1.wav").arg(samePids));
        NexusSim_SetAudioSink(NexusSim_Part_eAudioDac, wav.toUtf8().constData());
        const QStringList shown = playToTheEnd(path);
        NexusSim_SetAudioSink(NexusSim_Part_eAudioDac, nullptr);
        EXPECT_EQ(shown.join(' ').toStdString(), expected.join(' ').toStdString()) << shown.size() << " pictures shown";
        // Two seconds of 48 kHz stereo 16-bit sound, less what the decoders' restart may cost.
        EXPECT_GT(QFileInfo(wav).size(), qint64(1.7 * 48000 * 4)) << "the sound stopped";
    }
}

// A restarted encoder writes its PAT at version 0 again, now naming another program on another PMT PID with other
// stream PIDs: the new tables are new content, and the player follows the new program.
TEST_F(Playback, AnEncoderRestartWithANewProgramIsFollowed) {
    const QString first = makeMedia("play-pmt-first.ts", kOneSecondMpeg2 + QStringList{"-f", "mpegts"});
    const QString restarted = makeMedia(
        "play-restarted-program.ts",
        kOneSecondMpeg2 + QStringList{"-mpegts_service_id", "7", "-mpegts_pmt_start_pid", "0x1200", "-mpegts_start_pid",
                                      "0x400", "-output_ts_offset", "1.0", "-f", "mpegts"});
    ASSERT_FALSE(first.isEmpty());
    ASSERT_FALSE(restarted.isEmpty());
    expectBothHalvesShown(first, restarted, TestSupport::readFile(restarted));
}

// A capture of eight programs in which the first two list PIDs that carry nothing and the third has lost its
// pictures: the first program whose pictures come is played, with ffmpeg's pictures.
TEST_F(Playback, AmongProgramsThatCarryNothingTheOneWithPicturesIsPlayed) {
    QStringList programs;
    for (int i = 0; i < 8; ++i)
        programs << "-map"
                 << "0:v"
                 << "-map"
                 << "1:a"
                 << "-program" << QString("program_num=%1:st=%2:st=%3").arg(i + 1).arg(2 * i).arg(2 * i + 1);
    const QString path = makeMedia("play-eight-programs.ts", kOneSecondMpeg2 + programs + QStringList{"-f", "mpegts"});
    ASSERT_FALSE(path.isEmpty());
    // ffmpeg numbers the streams' PIDs from 0x100 in the order they were mapped.
    const QList<int> missing = {0x100, 0x101, 0x102, 0x103, 0x104};
    const QByteArray whole = TestSupport::readFile(path);
    QByteArray capture;
    for (int at = 0; at + 188 <= whole.size(); at += 188) {
        const int pid = (whole[at + 1] & 0x1F) << 8 | quint8(whole[at + 2]);
        if (!missing.contains(pid))
            capture += whole.mid(at, 188);
    }
    const QString captured = dir.filePath("eight-programs-captured.ts");
    ASSERT_TRUE(TestSupport::writeFile(captured, capture));
    const QStringList expected =
        md5Column(TestSupport::runTool("ffmpeg", {"-v", "error", "-i", path, "-map", "0:v:0", "-f", "framemd5", "-"}));
    ASSERT_EQ(expected.size(), 25);
    const QStringList shown = playToTheEnd(captured);
    EXPECT_EQ(shown.join(' ').toStdString(), expected.join(' ').toStdString()) << shown.size() << " pictures shown";
}

/// One PAT packet listing `programs` (program number, PMT PID), its continuity counter `continuity`.
QByteArray patPacket(const QVector<QPair<int, int>>& programs, int continuity) {
    QByteArray section("\x00\xB0\x00\x00\x01\xC1\x00\x00", 8);
    for (const auto& program : programs) {
        section += char(program.first >> 8);
        section += char(program.first);
        section += char(0xE0 | (program.second >> 8));
        section += char(program.second);
    }
    section[2] = char(section.size() - 3 + 4);
    const std::uint32_t crc = crc32Mpeg2(reinterpret_cast<const std::uint8_t*>(section.constData()), section.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        section += char(crc >> shift);
    QByteArray packet("\x47\x40\x00", 3);
    packet += char(0x10 | (continuity & 0x0F));
    packet += '\0'; // pointer field
    packet += section;
    return packet + QByteArray(188 - packet.size(), char(0xFF));
}

/// The two programmes of a multiplex, each made alone, 3 s of pictures with a key frame each second and sound: the
/// second's clock runs ten hours ahead of the first's.
QStringList twoProgrammes() {
    const QStringList common = {"-c:v", "libx264", "-g", "25", "-c:a", "aac"};
    return {makeMedia("multiplex-first.ts",
                      TestSupport::testSourceInputs("160x120", 3) + common + QStringList{"-f", "mpegts"}),
            makeMedia("multiplex-second.ts",
                      TestSupport::testSourceInputs("128x96", 3) + common +
                          QStringList{"-mpegts_service_id", "2", "-mpegts_pmt_start_pid", "0x1100", "-mpegts_start_pid",
                                      "0x200", "-output_ts_offset", "36000", "-f", "mpegts"})};
}

/// The PID of the pictures of `twoProgrammes()` entry `index`.
int programmeVideoPid(int index) {
    return index == 0 ? 0x100 : 0x200;
}

/// The packets of the transport stream file at `path` but its PATs. With `renumber`, its PES are numbered as a
/// broadcast multiplex numbers the streams of its later programmes: pictures 0xE2, sound 0xC3.
QList<QByteArray> packetsWithoutPat(const QString& path, bool renumber) {
    const QByteArray bytes = TestSupport::readFile(path);
    QList<QByteArray> packets;
    for (int at = 0; at + 188 <= bytes.size(); at += 188) {
        QByteArray packet = bytes.mid(at, 188);
        if (((packet[1] & 0x1F) << 8 | quint8(packet[2])) == 0)
            continue;
        const bool unitStart = packet[1] & 0x40;
        const int payload = (packet[3] & 0x20) ? 5 + quint8(packet[4]) : 4;
        if (renumber && unitStart && payload + 4 <= 188 && packet.mid(payload, 3) == QByteArray("\0\0\1", 3)) {
            const quint8 id = quint8(packet[payload + 3]);
            if (id == 0xE0 || id == 0xC0)
                packet[payload + 3] = char(id == 0xE0 ? 0xE2 : 0xC3);
        }
        packets << packet;
    }
    return packets;
}

/// A multiplex of `twoProgrammes()` joined under one PAT, the packets of entry `ahead` ahead of the other's (so a
/// play chooses it), the second's streams numbered as a broadcast multiplex numbers them.
QByteArray programmeMultiplex(const QStringList& programmes, int ahead) {
    const QList<QByteArray> a = packetsWithoutPat(programmes[ahead], ahead == 1),
                            b = packetsWithoutPat(programmes[1 - ahead], ahead == 0);
    constexpr int kAhead = 100; // packets of one programme before any of the other
    constexpr int kPatEvery = 40;
    QByteArray multiplex;
    for (int i = 0, j = 0, written = 0; i < a.size() || j < b.size(); ++written) {
        if (written % kPatEvery == 0)
            multiplex += patPacket({{1, 0x1000}, {2, 0x1100}}, written / kPatEvery);
        const bool fromA =
            i < a.size() && (i < kAhead || j >= b.size() || qint64(i - kAhead) * b.size() <= qint64(j) * a.size());
        multiplex += fromA ? a.at(i++) : b.at(j++);
    }
    return multiplex;
}

/// Writes `ts` into `dir` as an on-demand HLS list "index.m3u8" of a segment a second, each after the first cut at
/// the packet that starts a key frame of the pictures on `videoPid` (a key frame each second, the first in the first
/// segment).
bool writeSegmentedAtKeyFrames(const QString& dir, const QByteArray& ts, int videoPid) {
    QList<int> cuts = {0};
    bool first = true;
    for (int at = 188; at + 188 <= ts.size(); at += 188) {
        const bool unitStart = ts[at + 1] & 0x40;
        const bool randomAccess = (ts[at + 3] & 0x20) && quint8(ts[at + 4]) > 0 && (ts[at + 5] & 0x40);
        if (((ts[at + 1] & 0x1F) << 8 | quint8(ts[at + 2])) == videoPid && unitStart && randomAccess &&
            !std::exchange(first, false))
            cuts << at;
    }
    cuts << int(ts.size());
    QByteArray list = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:VOD\n";
    for (int i = 0; i + 1 < cuts.size(); ++i) {
        const QString name = QStringLiteral("segment%1.ts").arg(i);
        if (!TestSupport::writeFile(dir + '/' + name, ts.mid(cuts[i], cuts[i + 1] - cuts[i])))
            return false;
        list += "#EXTINF:1.0,\n" + name.toLatin1() + '\n';
    }
    return TestSupport::writeFile(dir + "/index.m3u8", list + "#EXT-X-ENDLIST\n");
}

// A multiplex of two programmes on their own clocks ten hours apart, joined under one PAT, one programme's packets
// ahead of the other's: that one is played, and its start, duration and position come from its own clock (not ten
// hours from one programme's first stamp to the other's last), with ffmpeg's pictures.
TEST_F(Playback, AMultiplexOfProgrammesOnTheirOwnClocksKeepsThePlayedOnesTime) {
    const QStringList programmes = twoProgrammes();
    ASSERT_FALSE(programmes[0].isEmpty());
    ASSERT_FALSE(programmes[1].isEmpty());
    for (const int ahead : {0, 1}) {
        SCOPED_TRACE(ahead == 0 ? "the earlier clock's programme ahead" : "the later clock's programme ahead");
        const QString path = dir.filePath(QStringLiteral("multiplex-%1.ts").arg(ahead));
        ASSERT_TRUE(TestSupport::writeFile(path, programmeMultiplex(programmes, ahead)));
        const QStringList expected = md5Column(TestSupport::runTool(
            "ffmpeg", {"-v", "error", "-i", programmes[ahead], "-map", "0:v:0", "-f", "framemd5", "-"}));
        ASSERT_EQ(expected.size(), 75);

        const QString sink = dir.filePath("multiplex.md5");
        NexusSim_SetVideoSink(NexusSim_VideoSink_eMd5, sink.toUtf8().constData());
        TestSupport::RecordingEngine player;
        PlayArgs args;
        args.url = QUrl::fromLocalFile(path);
        ASSERT_TRUE(player.engine.play(args));
        double duration = 0.0, highest = 0.0;
        waitFor(
            [&] {
                duration = qMax(duration, player.engine.duration());
                highest = qMax(highest, player.engine.position());
                return player.ended();
            },
            30s);
        EXPECT_TRUE(player.saw(Event_EndOfMedia));
        player.engine.stop();
        NexusSim_SetVideoSink(NexusSim_VideoSink_eNone, nullptr);
        const QStringList shown = md5Column(TestSupport::readFile(sink));
        EXPECT_EQ(shown.join(' ').toStdString(), expected.join(' ').toStdString()) << shown.size() << " pictures shown";
        EXPECT_NEAR(duration, 3.0, 0.3);
        EXPECT_NEAR(highest, 3.0, 0.4);
    }
}

// The same multiplexes: a start at 2 s, a seek to 2 s, and a seek back to 1 s after a start at 2 s, in the file and
// in an HLS list of a segment a second, show the programme a play from the start shows, from its key frame at the
// time asked to its end, whichever programme's pictures come first there and whichever clock is ahead, and the play
// ends at the played programme's end.
TEST_F(Playback, AStartOrSeekInAMultiplexFollowsThePlayedProgramme) {
    const QStringList programmes = twoProgrammes();
    ASSERT_FALSE(programmes[0].isEmpty());
    ASSERT_FALSE(programmes[1].isEmpty());
    struct Row {
        const char* kind; ///< "file" or "hls"
        int ahead;        ///< the programme played
        int start;        ///< seconds
        int seekTo;       ///< seconds, once the first picture showed; -1 for none
    } rows[] = {{"file", 0, 2, -1}, {"file", 1, 2, -1}, {"file", 0, 0, 2}, {"file", 1, 0, 2}, {"hls", 0, 2, -1},
                {"hls", 1, 2, -1},  {"hls", 0, 0, 2},   {"hls", 1, 0, 2},  {"hls", 0, 2, 1},  {"hls", 1, 2, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(QString("%1, programme %2, a start at %3 s, a seek to %4 s")
                         .arg(row.kind)
                         .arg(row.ahead + 1)
                         .arg(row.start)
                         .arg(row.seekTo)
                         .toStdString());
        const QString where = dir.filePath(QStringLiteral("%1-%2").arg(row.kind).arg(row.ahead));
        const QByteArray multiplex = programmeMultiplex(programmes, row.ahead);
        PlayArgs args;
        if (QByteArray(row.kind) == "hls") {
            ASSERT_TRUE(writeSegmentedAtKeyFrames(where, multiplex, programmeVideoPid(row.ahead)));
            args.url = QUrl::fromLocalFile(where + "/index.m3u8");
        } else {
            ASSERT_TRUE(TestSupport::writeFile(where + "/multiplex.ts", multiplex));
            args.url = QUrl::fromLocalFile(where + "/multiplex.ts");
        }
        const QStringList expected = md5Column(TestSupport::runTool(
            "ffmpeg", {"-v", "error", "-i", programmes[row.ahead], "-map", "0:v:0", "-f", "framemd5", "-"}));
        ASSERT_EQ(expected.size(), 75);
        constexpr int kPicturesASecond = 25; // a key frame each second
        const bool seeks = row.seekTo >= 0;

        // A seek is asked on the clock, while the play is at its start.
        NexusSim_SetPresentImmediately(!seeks);
        TestSupport::ShownPictures pictures;
        TestSupport::RecordingEngine player;
        args.startOffset = row.start;
        ASSERT_TRUE(player.engine.play(args));
        if (seeks) {
            ASSERT_TRUE(
                waitFor([&] { return player.engine.state() == Playing && NexusSim_PicturesPresented() > 0; }, 10s));
            ASSERT_TRUE(player.engine.setPosition(row.seekTo));
            ASSERT_TRUE(waitFor([&] { return player.saw(Event_PositionAdjusted) || player.ended(); }, 10s));
        }
        double lowest = 1e9, highest = -1e9;
        waitFor(
            [&] {
                if (player.engine.state() == Playing && player.engine.lastPts() >= 0) {
                    lowest = qMin(lowest, player.engine.position());
                    highest = qMax(highest, player.engine.position());
                }
                return player.ended();
            },
            20s);
        EXPECT_TRUE(player.saw(Event_EndOfMedia));
        EXPECT_FALSE(player.saw(Event_Error));
        EXPECT_NEAR(player.engine.duration(), 3.0, 0.3);
        player.engine.stop();
        const QStringList shown = pictures.take();
        // What showed before a seek is the programme from the start asked; from the seek on, its pictures from there.
        const int startAt = row.start * kPicturesASecond,
                  lastFrom = (seeks ? row.seekTo : row.start) * kPicturesASecond;
        const int before = int(shown.size()) - (int(expected.size()) - lastFrom);
        ASSERT_GE(before, 0) << shown.size() << " pictures shown";
        EXPECT_EQ(shown.mid(before).join(' ').toStdString(), expected.mid(lastFrom).join(' ').toStdString());
        EXPECT_EQ(shown.mid(0, before).join(' ').toStdString(), expected.mid(startAt, before).join(' ').toStdString());
        if (!seeks) {
            EXPECT_EQ(before, 0);
        }
        EXPECT_GE(lowest, qMax(0.0, qMin(row.start, seeks ? row.seekTo : row.start) - 0.1));
        EXPECT_NEAR(highest, 3.0, 0.4);
    }
    NexusSim_SetPresentImmediately(true);
}

// A radio program listed first whose sound comes before the pictures of the program beside it: the program with
// pictures is played, as long as pictures may come, from a file and over HTTP (which FFmpeg reads).
TEST_F(Playback, ARadioProgramWhoseSoundComesFirstDoesNotWinOverPictures) {
    const QString path = makeMedia("play-radio-first.ts", {"-f",         "lavfi",
                                                           "-i",         "sine=frequency=660:duration=1",
                                                           "-itsoffset", "0.5",
                                                           "-f",         "lavfi",
                                                           "-i",         "testsrc=size=96x64:rate=25:duration=1",
                                                           "-f",         "lavfi",
                                                           "-i",         "sine=duration=1.5",
                                                           "-map",       "0:a",
                                                           "-map",       "1:v",
                                                           "-map",       "2:a",
                                                           "-c:v",       "mpeg2video",
                                                           "-c:a",       "mp2",
                                                           "-program",   "program_num=1:st=0",
                                                           "-program",   "program_num=2:st=1:st=2",
                                                           "-f",         "mpegts"});
    ASSERT_FALSE(path.isEmpty());
    const QStringList expected =
        md5Column(TestSupport::runTool("ffmpeg", {"-v", "error", "-i", path, "-map", "0:v:0", "-f", "framemd5", "-"}));
    ASSERT_EQ(expected.size(), 25);
    TestSupport::Nginx nginx(QFileInfo(path).absolutePath());
    ASSERT_TRUE(nginx.ready);
    for (const QUrl& url : {QUrl::fromLocalFile(path), nginx.url(QFileInfo(path).fileName())}) {
        SCOPED_TRACE(url.scheme().toStdString());
        const QStringList shown = playToTheEnd(url);
        EXPECT_EQ(shown.join(' ').toStdString(), expected.join(' ').toStdString()) << shown.size() << " pictures shown";
    }
}

TEST_F(Playback, JunkBetweenPacketsChangesNoPicture) {
    const QString clean = makeMedia("play-h264-aac.ts",
                                    {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=1", "-f", "lavfi", "-i",
                                     "sine=duration=1", "-c:v", "libx264", "-g", "12", "-c:a", "aac", "-f", "mpegts"});
    ASSERT_FALSE(clean.isEmpty());
    const QByteArray ts = TestSupport::readFile(clean);
    QByteArray dirty;
    quint32 seed = 12345;
    for (int at = 0; at < ts.size(); at += 188) {
        dirty += ts.mid(at, 188);
        if ((at / 188) % 5 == 4) {
            seed = seed * 1103515245u + 12345u;
            QByteArray junk(int(seed >> 24), '\0');
            for (char& c : junk) {
                seed = seed * 1103515245u + 12345u;
                c = char(seed >> 16);
            }
            dirty += junk;
        }
    }
    const QString path = dir.filePath("junk.ts");
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(dirty);
    out.close();
    const QStringList expected =
        md5Column(TestSupport::runTool("ffmpeg", {"-v", "error", "-i", clean, "-map", "0:v:0", "-f", "framemd5", "-"}));
    const QStringList shown = playToTheEnd(path);
    EXPECT_EQ(shown.join(' ').toStdString(), expected.join(' ').toStdString()) << shown.size() << " pictures shown";
}

// The program lists an audio track whose packets never come: the pictures still play to the end of the media.
TEST_F(Playback, ASilentAudioTrackDoesNotHoldBackTheEnd) {
    const QString clean = makeMedia("play-h264-aac.ts",
                                    {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=1", "-f", "lavfi", "-i",
                                     "sine=duration=1", "-c:v", "libx264", "-g", "12", "-c:a", "aac", "-f", "mpegts"});
    ASSERT_FALSE(clean.isEmpty());
    const QByteArray ts = TestSupport::readFile(clean);
    QByteArray silent;
    for (int at = 0; at + 188 <= ts.size(); at += 188) {
        const int pid = (uchar(ts[at + 1]) & 0x1F) << 8 | uchar(ts[at + 2]);
        if (pid != 0x101) // ffmpeg's second elementary stream: the sound
            silent += ts.mid(at, 188);
    }
    ASSERT_LT(silent.size(), ts.size());
    const QString path = dir.filePath("silent.ts");
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(silent);
    out.close();
    const QStringList expected =
        md5Column(TestSupport::runTool("ffmpeg", {"-v", "error", "-i", clean, "-map", "0:v:0", "-f", "framemd5", "-"}));
    EXPECT_EQ(playToTheEnd(path).size(), expected.size());
}

TEST_F(Playback, PauseHoldsThePictureAndResumeGoesOn) {
    NexusSim_SetPresentImmediately(false); // paced by the clock, which the pause stops
    const QString path = makeMedia("play-pause-h264.ts", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=2",
                                                          "-c:v", "libx264", "-f", "mpegts"});
    ASSERT_FALSE(path.isEmpty());
    PlayerImpl engine;
    QStringList events;
    QObject::connect(&engine, &PlayerImpl::event, &engine, [&](Event e, int) { events << eventName(e); });
    PlayArgs args;
    args.url = QUrl::fromLocalFile(path);
    ASSERT_TRUE(engine.play(args));
    ASSERT_TRUE(waitFor([&] { return engine.state() == Playing && NexusSim_PicturesPresented() > 3; }, 10s));
    ASSERT_TRUE(engine.pause());
    ASSERT_TRUE(waitFor([&] { return engine.state() == Paused; }));
    const unsigned held = NexusSim_PicturesPresented();
    EXPECT_FALSE(waitFor([&] { return NexusSim_PicturesPresented() > held + 1; }, 300ms));
    ASSERT_TRUE(engine.resume());
    ASSERT_TRUE(waitFor([&] { return engine.state() == Playing; }));
    EXPECT_TRUE(waitFor([&] { return events.contains("EndOfMedia"); }, 10s));
    EXPECT_GT(NexusSim_PicturesPresented(), held + 1);
}

TEST_F(Playback, StreamsMadeByOthersShowTheReferencePictures) {
    const QString dir = TestSupport::sharedMediaDir();
    if (dir.isEmpty())
        GTEST_SKIP() << "no shared media beside this checkout";
    const QStringList files = QDir(dir + "/ts").entryList({"*.ts"}, QDir::Files);
    ASSERT_FALSE(files.isEmpty());
    for (const QString& name : files) {
        SCOPED_TRACE(name.toStdString());
        const QString path = dir + "/ts/" + name;
        const QStringList expected = md5Column(TestSupport::runTool(
            "ffmpeg", {"-v", "error", "-f", "mpegts", "-i", path, "-map", "0:v:0?", "-f", "framemd5", "-"}));
        const bool hasVideo = TestSupport::runTool("ffprobe", {"-v", "error", "-f", "mpegts", "-select_streams", "v",
                                                               "-show_entries", "stream=index", "-of", "csv=p=0", path})
                                  .trimmed()
                                  .size() > 0;
        const QStringList shown = playToTheEnd(path, hasVideo);
        if (hasVideo)
            EXPECT_EQ(shown.join(' ').toStdString(), expected.join(' ').toStdString());
        else
            EXPECT_TRUE(shown.isEmpty());
    }
}

TEST_F(Playback, AStreamWithNothingToDecodeEndsInTheErrorEvent) {
    const QString dir = TestSupport::sharedMediaDir();
    if (dir.isEmpty() || !QFileInfo::exists(dir + "/broadcast/test-012.ts"))
        GTEST_SKIP() << "no shared media beside this checkout";
    PlayerImpl engine;
    QStringList events;
    QObject::connect(&engine, &PlayerImpl::event, &engine, [&](Event e, int) { events << eventName(e); });
    PlayArgs args;
    args.url = QUrl::fromLocalFile(dir + "/broadcast/test-012.ts"); // its A/V PIDs carry no packet, only teletext
    ASSERT_TRUE(engine.play(args));
    EXPECT_TRUE(waitFor([&] { return events.contains("Error"); }, 10s));
    EXPECT_EQ(engine.state(), Idle);
}

TEST_F(Playback, PositioningJumpsAndPlaysOnToTheEnd) {
    NexusSim_SetPresentImmediately(false);
    const QString path = makeMedia("play-seek-h264.ts", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=4",
                                                         "-c:v", "libx264", "-g", "10", "-f", "mpegts"});
    ASSERT_FALSE(path.isEmpty());
    QStringList log; // outlives the engine, which reports Idle when it goes
    PlayerImpl engine;
    QObject::connect(&engine, &PlayerImpl::event, &engine, [&](Event e, int) { log << eventName(e); });
    QObject::connect(&engine, &PlayerImpl::stateChanged, &engine, [&](State s) { log << stateName(s); });
    PlayArgs args;
    args.url = QUrl::fromLocalFile(path);
    ASSERT_TRUE(engine.play(args));
    ASSERT_TRUE(waitFor([&] { return engine.state() == Playing; }, 10s));
    EXPECT_NEAR(engine.duration(), 4.0, 0.2);
    EXPECT_FALSE(engine.setPosition(-1.0));
    ASSERT_TRUE(engine.setPosition(3.0));
    EXPECT_EQ(engine.state(), Positioning);
    ASSERT_TRUE(waitFor([&] { return log.contains("PositionAdjusted"); }, 5s));
    ASSERT_TRUE(waitFor([&] { return engine.state() == Playing && engine.position() > 3.0; }, 5s));
    const QElapsedTimer started = [] {
        QElapsedTimer clock;
        clock.start();
        return clock;
    }();
    ASSERT_TRUE(waitFor([&] { return log.contains("EndOfMedia"); }, 5s));
    EXPECT_LT(started.elapsed(), 2500) << "the second before the end played, not the four from the start";
    EXPECT_EQ(log.mid(log.indexOf("Positioning")).join(' ').toStdString(),
              "Positioning Playing PositionAdjusted EndOfMedia");
}

TEST_F(Playback, AStartOffsetSkipsTheBeginning) {
    NexusSim_SetPresentImmediately(false);
    const QString path = makeMedia("play-seek-h264.ts", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=4",
                                                         "-c:v", "libx264", "-g", "10", "-f", "mpegts"});
    ASSERT_FALSE(path.isEmpty());
    QStringList events;
    PlayerImpl engine;
    QObject::connect(&engine, &PlayerImpl::event, &engine, [&](Event e, int) { events << eventName(e); });
    PlayArgs args;
    args.url = QUrl::fromLocalFile(path);
    args.startOffset = 3.0;
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(engine.play(args));
    ASSERT_TRUE(waitFor([&] { return engine.state() == Playing && engine.lastPts() >= 0; }, 5s));
    EXPECT_GE(engine.position(), 2.79) << "from the key frame at or before 3 s, at 2.8 s";
    ASSERT_TRUE(waitFor([&] { return events.contains("EndOfMedia"); }, 5s));
    EXPECT_LT(clock.elapsed(), 2500);
}

// A start begins with the key frame at or before it and shows nothing from before that key frame, also in the
// last group of pictures.
TEST_F(Playback, AStartBeginsWithTheKeyFrameAtOrBeforeIt) {
    const QStringList fiveSeconds = {"-f",   "lavfi",   "-i", "testsrc=size=96x64:rate=25:duration=5",
                                     "-f",   "lavfi",   "-i", "sine=duration=5",
                                     "-c:v", "libx264", "-g", "25",
                                     "-c:a", "aac"};
    const QString ts = makeMedia("play-start-h264.ts", fiveSeconds + QStringList{"-f", "mpegts"});
    const QString mp4 = makeMedia("play-start-h264.mp4", fiveSeconds + QStringList{"-f", "mp4"});
    ASSERT_FALSE(ts.isEmpty());
    ASSERT_FALSE(mp4.isEmpty());
    struct Row {
        QString path;
        double start;
        int firstPicture; ///< of ffmpeg's, counted from 0; a key frame each second
        bool paced;       ///< on the clock, as on a box: a first picture is shown as soon as it is decoded
    } rows[] = {{ts, 1.0, 25, false},  {ts, 2.5, 50, false},  {ts, 4.5, 100, false},
                {ts, 4.9, 100, false}, {mp4, 4.0, 100, true}, {mp4, 4.5, 100, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(QString("%1 from %2 s").arg(QFileInfo(row.path).fileName()).arg(row.start).toStdString());
        NexusSim_SetPresentImmediately(!row.paced);
        const QStringList expected = md5Column(
            TestSupport::runTool("ffmpeg", {"-v", "error", "-i", row.path, "-map", "0:v:0", "-f", "framemd5", "-"}));
        ASSERT_EQ(expected.size(), 125);
        const QStringList shown = playToTheEnd(row.path, true, row.start);
        EXPECT_EQ(shown.join(' ').toStdString(), expected.mid(row.firstPicture).join(' ').toStdString())
            << shown.size() << " pictures shown";
    }
}

// A capture that begins at the tables in front of a key frame that opens a group with leading pictures (stamped
// before it, sent after it): those that decode are shown first, in the order of their time stamps, and those whose
// references were never captured are not shown. The reference is every picture ffmpeg decodes, in its order.
TEST_F(Playback, ACaptureThatBeginsOnAGroupWithLeadingPicturesFollowsTheTimeStamps) {
    const QStringList source = {"-f", "lavfi", "-i", "testsrc2=size=128x96:rate=25:duration=2"};
    struct Row {
        const char* name;
        QStringList codec;
    } rows[] = {
        // Leading pictures that refer only to the key frame and what follows it.
        {"h265-leading.ts",
         {"-c:v", "libx265", "-x265-params",
          "log-level=error:keyint=31:min-keyint=31:scenecut=0:bframes=3:b-adapt=0:radl=2:open-gop=0"}},
        // An open group: its leading pictures also refer to the group before it.
        {"h264-open-gop.ts",
         {"-c:v", "libx264", "-x264-params", "open_gop=1:bframes=3:b-adapt=0:keyint=31:scenecut=0"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = makeMedia(row.name, source + row.codec + QStringList{"-f", "mpegts"});
        ASSERT_FALSE(path.isEmpty());
        const QByteArray ts = TestSupport::readFile(path);
        // The second key frame's position, then back to the programme association table that precedes it.
        int key = -1;
        int keys = 0;
        for (const QByteArray& line :
             TestSupport::runTool("ffprobe", {"-v", "error", "-select_streams", "v", "-show_entries",
                                              "packet=pos,flags", "-of", "csv=p=0", path})
                 .split('\n'))
            if (line.contains(",K") && ++keys == 2) {
                key = line.split(',').at(0).toInt();
                break;
            }
        ASSERT_GT(key, 0);
        int from = key;
        while (from > 0 && ((ts.at(from + 1) & 0x1F) != 0 || ts.at(from + 2) != 0))
            from -= 188;
        ASSERT_GT(from, 0);
        const QString capture = dir.filePath(row.name);
        ASSERT_TRUE(TestSupport::writeFile(capture, ts.mid(from)));
        const QStringList expected =
            md5Column(TestSupport::runTool("ffmpeg", {"-v", "error", "-i", capture, "-map", "0:v:0", "-fps_mode",
                                                      "passthrough", "-f", "framemd5", "-"}));
        ASSERT_GT(expected.size(), 10);
        const QStringList shown = playToTheEnd(capture);
        EXPECT_EQ(shown.join(' ').toStdString(), expected.join(' ').toStdString()) << shown.size() << " pictures shown";
    }
}

TEST_F(Playback, ACapturedFrameIsTheLastPictureShown) {
    EXPECT_EQ(Player::instance()->captureVideoFrame(QSize(96, 64)), nullptr) << "nothing shown yet";
    const QString path = makeMedia("capture.ts", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=0.4",
                                                  "-c:v", "mpeg2video", "-f", "mpegts"});
    ASSERT_FALSE(path.isEmpty());
    const QByteArray frames =
        TestSupport::runTool("ffmpeg", {"-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "bgra", "-"});
    constexpr int kFrameBytes = 96 * 64 * 4;
    ASSERT_GE(frames.size(), kFrameBytes);
    const QByteArray last = frames.right(kFrameBytes);

    PlayerImpl engine;
    bool ended = false;
    QObject::connect(&engine, &PlayerImpl::event, &engine, [&](Event e, int) { ended |= e == Event_EndOfMedia; });
    PlayArgs args;
    args.url = QUrl::fromLocalFile(path);
    ASSERT_TRUE(engine.play(args));
    ASSERT_TRUE(waitFor([&] { return ended; }, 30s));

    std::unique_ptr<NexusSurfaceImage> image(Player::instance()->captureVideoFrame(QSize(96, 64)));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->format(), QImage::Format_ARGB32);
    EXPECT_EQ(image->bytesPerLine(), 96 * 4);
    int worst = 0;
    for (int i = 0; i < kFrameBytes; ++i)
        worst = std::max(worst, std::abs(int(uchar(image->constBits()[i])) - int(uchar(last[i]))));
    EXPECT_LE(worst, 2) << "the captured pixels differ from the last decoded picture";

    // Without a size the capture covers the HD display; a size the 2D engine cannot take is refused.
    std::unique_ptr<NexusSurfaceImage> screen(Player::instance()->captureVideoFrame(QSize()));
    ASSERT_TRUE(screen);
    EXPECT_GE(screen->width(), 720);
    EXPECT_EQ(screen->bytesPerLine(), screen->width() * 4);
    EXPECT_EQ(Player::instance()->captureVideoFrame(QSize(100000, 10)), nullptr);
    engine.stop();
}

TEST(PictureGeometry, EachModeFitsThePictureIntoTheWindow) {
    using G = PlayerVideoCompanion::PictureGeometry;
    const QRect window(0, 0, 1280, 720);
    struct Row {
        AspectRatioMode mode;
        QSize picture;
        double aspect;
        QRect position;
        QMargins clip;
    } rows[] = {
        {Aspect_Full, {720, 576}, 4.0 / 3, window, {}},
        {Aspect_Auto, {720, 576}, 4.0 / 3, {160, 0, 960, 720}, {}},     // pillar box
        {Aspect_Auto, {1920, 800}, 2.4, {0, 93, 1280, 533}, {}},        // letter box
        {Aspect_Auto, {96, 64}, 0, window, {}},                         // aspect not known yet
        {Aspect_Zoom, {720, 576}, 4.0 / 3, window, {0, 72, 0, 72}},     // top and bottom cut
        {Aspect_Zoom, {1920, 800}, 2.4, window, {249, 0, 249, 0}},      // sides cut
        {Aspect_4x3Safe, {720, 576}, 4.0 / 3, {64, 36, 1152, 648}, {}}, // 0.9 of each side, centred
    };
    for (const Row& row : rows) {
        const G g = PlayerVideoCompanion::pictureGeometry(row.mode, window, row.picture, row.aspect, 0.9, 0.9);
        EXPECT_EQ(g.position, row.position) << int(row.mode) << " " << row.aspect;
        EXPECT_EQ(g.sourceClip, row.clip) << int(row.mode) << " " << row.aspect;
    }
    const QRect small(100, 50, 640, 360);
    EXPECT_EQ(PlayerVideoCompanion::pictureGeometry(Aspect_4x3Safe, small, {}, 0, 0.5, 0.8).position,
              QRect(260, 86, 320, 288));
}

TEST_F(Playback, TheAspectModeReachesTheVideoWindowAndIsKept) {
    NexusPlatform* platform = NexusPlatform::instance();
    const QSize display = NexusVideo::displaySize(platform->displayHandleHD());
    auto position = [&] {
        NEXUS_VideoWindowSettings settings;
        NEXUS_VideoWindow_GetSettings(platform->videoWindowHandleHD(), &settings);
        return QRect(settings.position.x, settings.position.y, settings.position.width, settings.position.height);
    };
    Settings::instance()->setValue("output.aspect_ratio.4x3safe.scale.x", 0.5);
    {
        PlayerImpl engine;
        EXPECT_EQ(engine.aspectRatioMode(), Aspect_Auto);
        ASSERT_TRUE(engine.setAspectRatioMode(Aspect_4x3Safe));
        const QSize safe(qRound(display.width() * 0.5), qRound(display.height() * 0.9));
        EXPECT_EQ(position().size(), safe);
        EXPECT_EQ(position().center(), QRect(QPoint(), display).center());

        ASSERT_TRUE(engine.setVideoWindow(QRect(100, 50, 640, 360)));
        EXPECT_EQ(position(), QRect(260, 68, 320, 324));
        EXPECT_FALSE(engine.setVideoWindow(QRect(0, 0, -5, 10)));
        EXPECT_FALSE(engine.setAspectRatioMode(AspectRatioMode(7)));
        EXPECT_EQ(engine.aspectRatioMode(), Aspect_4x3Safe);
        ASSERT_TRUE(engine.setVideoWindow(QRect()));
        ASSERT_TRUE(engine.setAspectRatioMode(Aspect_Full));
        EXPECT_EQ(position(), QRect(QPoint(), display));
        ASSERT_TRUE(engine.setAspectRatioMode(Aspect_Zoom));
    }
    EXPECT_EQ(get_persistent_env("player.video.aspect_ratio"), "2");
    PlayerImpl restarted;
    EXPECT_EQ(restarted.aspectRatioMode(), Aspect_Zoom);
}

/// Plays `path` through the application's player to its end and stops it; the pictures shown. The stop returns at
/// once.
unsigned picturesOfAPlay(const QString& path) {
    Player* player = Player::instance();
    const unsigned before = NexusSim_PicturesPresented();
    QObject context; // ends the connection with the play: the player outlives it
    QStringList events;
    QObject::connect(player, &Player::event, &context, [&](Event e, int) { events << eventName(e); });
    EXPECT_TRUE(player->play(QUrl::fromLocalFile(path)));
    EXPECT_TRUE(waitFor([&] { return events.contains("EndOfMedia") || events.contains("Error"); }, 10s));
    EXPECT_FALSE(events.contains("Error")) << events.join(' ').toStdString();
    QElapsedTimer stopping;
    stopping.start();
    player->stop();
    EXPECT_LT(stopping.elapsed(), 2000);
    return NexusSim_PicturesPresented() - before;
}

// What needs the platform is refused until the application's init, and works after it: nothing made too early
// stays broken.
TEST(PlaybackBeforeInit, IsRefusedThenWorksAfterInit) {
    const QString path = makeMedia("before-init-h264.ts", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=1",
                                                           "-c:v", "libx264", "-f", "mpegts"});
    ASSERT_FALSE(path.isEmpty());
    NexusSim_SetPresentImmediately(true);
    Player* player = Player::instance();
    Outputs* outputs = Outputs::instance();
    EXPECT_FALSE(player->play(QUrl::fromLocalFile(path)));
    EXPECT_EQ(player->state(), Idle);
    EXPECT_FALSE(outputs->setOutputsEnabled(Hdmi, true));

    ASSERT_TRUE(Kestrel::init(Gfx720));
    EXPECT_TRUE(NexusSim_DisplayHasOutput(0, NexusSim_Part_eHdmiOutput)); // the outputs came on by themselves
    QObject context;
    QList<OutputsTypes::HdmiStatus> plugs;
    QObject::connect(outputs, qOverload<OutputsTypes::HdmiStatus>(&Outputs::hdmiEvent), &context,
                     [&](OutputsTypes::HdmiStatus status) { plugs << status; });
    NexusSim_SetHdmiConnected(false, false);
    EXPECT_TRUE(waitFor([&] { return !plugs.isEmpty(); }));
    EXPECT_TRUE(outputs->setOutputsEnabled(Hdmi, false));

    EXPECT_EQ(picturesOfAPlay(path), 25u);
    TestSupport::endApplication();
    NexusSim_SetPresentImmediately(false);
}

// An application may run the library more than once in its process: clean it up and initialise it again, or end
// one core and start the next (the platform goes down and comes up again). The decoders follow the platform, and
// the next run shows its pictures and plays its sound as the first did.
TEST(PlaybackAfterARestart, ShowsPicturesAndPlaysSoundAgain) {
    const QString path =
        makeMedia("restart-h264-aac.ts", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=1", "-f", "lavfi",
                                          "-i", "sine=duration=1", "-c:v", "libx264", "-c:a", "aac", "-f", "mpegts"});
    ASSERT_FALSE(path.isEmpty());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    NexusSim_SetPresentImmediately(true);
    int plays = 0;
    const auto showsAndSounds = [&] {
        const QString sound = dir.filePath(QString("play-%1.wav").arg(++plays));
        NexusSim_SetAudioSink(NexusSim_Part_eAudioDac, sound.toUtf8().constData());
        EXPECT_EQ(picturesOfAPlay(path), 25u);
        NexusSim_SetAudioSink(NexusSim_Part_eAudioDac, nullptr);
        EXPECT_GT(QFileInfo(sound).size(), 100000) << "most of a second of sound";
    };
    const struct {
        const char* name;
        std::function<void()> restart;
    } rows[] = {
        {"cleanup and init",
         [] {
             Kestrel::cleanup();
             EXPECT_TRUE(Kestrel::init(Gfx720));
         }},
        {"a new core on a platform brought up again",
         [] {
             TestSupport::endApplication();
             EXPECT_FALSE(NexusPlatform::instance()->isInitialized());
             EXPECT_TRUE(Kestrel::init(Gfx720));
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(Kestrel::init(Gfx720));
        showsAndSounds();
        row.restart();
        showsAndSounds();
        TestSupport::endApplication();
    }
    NexusSim_SetPresentImmediately(false);
}

namespace {

/// `ts` with the bitstream restriction of every H.264 sequence parameter set cleared, as many broadcast encoders write
/// them: the decoder is not told how deep pictures are reordered. `bit` is the flag's place in the set, counted from
/// its NAL header; the bits after it stay, unread.
QByteArray withoutReorderDepth(QByteArray ts, int bit) {
    int changed = 0;
    for (int at = ts.indexOf(QByteArray("\0\0\1\x67", 4)); at >= 0;
         at = ts.indexOf(QByteArray("\0\0\1\x67", 4), at + 4)) {
        // The byte holding the flag, past the emulation prevention bytes before it.
        int raw = at + 3;
        int zeros = 0;
        for (int rbsp = 0; raw < ts.size(); ++raw) {
            if (zeros >= 2 && ts.at(raw) == 3) {
                zeros = 0;
                continue;
            }
            if (rbsp++ == bit / 8)
                break;
            zeros = ts.at(raw) == 0 ? zeros + 1 : 0;
        }
        const char mask = char(0x80 >> (bit % 8));
        if (raw >= ts.size() || !(ts.at(raw) & mask))
            return QByteArray();
        ts[raw] = char(ts.at(raw) & ~mask);
        ++changed;
    }
    return changed ? ts : QByteArray();
}

/// The checksums of the pictures ffmpeg decodes from `path`, from its first intra picture on.
QStringList referenceFromFirstKeyFrame(const QString& path) {
    const QStringList md5s = md5Column(TestSupport::runTool(
        "ffmpeg", {"-v", "quiet", "-i", path, "-map", "0:v:0", "-fps_mode", "passthrough", "-f", "framemd5", "-"}));
    QList<QByteArray> types;
    for (const QByteArray& line :
         TestSupport::runTool("ffprobe", {"-v", "quiet", "-select_streams", "v:0", "-show_entries", "frame=pict_type",
                                          "-of", "csv=p=0", path})
             .split('\n'))
        if (!line.trimmed().isEmpty()) // a picture's side data follows it on a line of its own
            types << line.trimmed();
    if (types.size() != md5s.size())
        return {};
    for (int i = 0; i < types.size(); ++i)
        if (types.at(i).startsWith('I'))
            return md5s.mid(i);
    return {};
}

} // namespace

// A capture cut in the middle of a group of pictures, its reference pictures lost: no picture is shown before the
// next key frame, nor one after it that still refers to what was lost, and none from the key frame on is lost. The
// reference is ffmpeg's decode of the same capture from its first intra picture on (ffmpeg takes the parameter sets
// from further on, and decodes the pictures before the key frame against references it makes up). A stream taken
// whole, from its refresh, is the case beside it: every picture shown, none lost where the pictures reorder.
TEST_F(Playback, ACaptureCutInMidGroupShowsOnlyWholePictures) {
    const QStringList source = {"-f", "lavfi", "-i", "testsrc2=size=128x96:rate=25:duration=3"};
    struct Row {
        const char* name;
        QStringList codec;
        bool whole = false; ///< played from its start, not cut
    } rows[] = {
        // Open groups whose key frames are no refresh and declare no recovery point, and a reordering the sequence
        // does not declare (the restriction is cleared below), as broadcast encoders write them.
        {"h264-mid-group.ts",
         {"-c:v", "libx264", "-x264-params", "keyint=25:min-keyint=25:scenecut=0:bframes=3:b-adapt=0:ref=1:open_gop=1",
          "-bsf:v", "filter_units=remove_types=6"}},
        // The same without reordering: from its first key frame on, every picture is whole.
        {"h264-mid-group-no-reorder.ts",
         {"-c:v", "libx264", "-x264-params", "keyint=25:min-keyint=25:scenecut=0:bframes=0:ref=1:open_gop=1", "-bsf:v",
          "filter_units=remove_types=6"}},
        // From a refresh, with B pictures and a reordering it does not declare: the first B picture was lost.
        {"h264-whole-undeclared-reorder.ts",
         {"-c:v", "libx264", "-x264-params", "keyint=25:min-keyint=25:scenecut=0:bframes=3:b-adapt=0", "-bsf:v",
          "filter_units=remove_types=6"},
         true},
        {"h265-mid-group.ts",
         {"-c:v", "libx265", "-x265-params",
          "log-level=error:keyint=25:min-keyint=25:scenecut=0:bframes=3:b-adapt=0:open-gop=1"}},
        {"mpeg2-mid-group.ts", {"-c:v", "mpeg2video", "-g", "12", "-bf", "2"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = makeMedia(row.name, source + row.codec + QStringList{"-f", "mpegts"});
        ASSERT_FALSE(path.isEmpty());
        QByteArray ts = TestSupport::readFile(path);
        if (QByteArray(row.name).startsWith("h264")) {
            const QByteArray trace = TestSupport::runTool(
                "sh", {"-c",
                       "ffmpeg -v trace -nostdin -i \"$0\" -map 0:v:0 -frames:v 1 -c copy -bsf:v trace_headers "
                       "-f null - 2>&1",
                       path});
            const QRegularExpressionMatch flag =
                QRegularExpression(R"((\d+)\s+bitstream_restriction_flag\s+1 = 1)").match(QString::fromLatin1(trace));
            ASSERT_TRUE(flag.hasMatch());
            ts = withoutReorderDepth(ts, flag.captured(1).toInt());
            ASSERT_FALSE(ts.isEmpty());
        }
        // Cut a sixth of the way in, halfway to the second key frame, on a packet boundary.
        const QString capture = dir.filePath(row.name);
        ASSERT_TRUE(TestSupport::writeFile(capture, row.whole ? ts : ts.mid(ts.size() / 188 / 6 * 188)));
        const QStringList expected = referenceFromFirstKeyFrame(capture);
        ASSERT_GT(expected.size(), 40);
        const QStringList shown = playToTheEnd(capture);
        EXPECT_EQ(shown.join(' ').toStdString(), expected.join(' ').toStdString()) << shown.size() << " pictures shown";
    }
}

// A broadcast capture that begins in the middle of a group of pictures: only the pictures the decoder has every
// reference for are shown, those ffmpeg shows.
TEST_F(Playback, ABroadcastCaptureFromMidGroupShowsOnlyWholePictures) {
    const QString dir = TestSupport::sharedMediaDir();
    const QString path = dir + "/broadcast/test-026.ts";
    if (dir.isEmpty() || !QFileInfo::exists(path))
        GTEST_SKIP() << "no shared media beside this checkout";
    const QStringList expected = md5Column(TestSupport::runTool(
        "ffmpeg", {"-v", "error", "-i", path, "-map", "0:v:0", "-fps_mode", "passthrough", "-f", "framemd5", "-"}));
    ASSERT_FALSE(expected.isEmpty());
    const QStringList shown = playToTheEnd(path);
    EXPECT_EQ(shown.join(' ').toStdString(), expected.join(' ').toStdString()) << shown.size() << " pictures shown";
}
