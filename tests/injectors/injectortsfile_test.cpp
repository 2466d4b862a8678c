/*
 * Plays small transport stream files through the injector and compares what reaches the capturing
 * pipelines with what ffmpeg extracts from the same file. The pipelines receive whole PES packets,
 * so pesPayloads strips the headers before the comparison. play runs one file to its end: connect
 * the signals, start, wait for aboutToStart, attach both pipelines, call decodersReady and wait
 * for the end of the media. The tests that switch or inspect tracks take these steps by hand,
 * since they step in midway. Each test installs the capturing pipelines before it builds an
 * injector, because the pipelines are cast to that type.
 */
#include "injectors/injectortsfile.h"
#include "injectors/ts/pesheader.h"
#include "support/capturingpipeline.h"
#include "support/media.h"
#include "support/wait.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace Kestrel;
using Kestrel::TestSupport::CapturingPipeline;
using Kestrel::TestSupport::makeMedia;
using Kestrel::TestSupport::runTool;
using Kestrel::TestSupport::waitFor;

namespace {

// Input 0 is the picture, inputs 1 and 2 are tones of 440 and 880 Hz, so that the two sound tracks
// differ and a wrong choice shows.
const QStringList kOneSecondOfAv = {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=1",
                                    "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                                    "-f", "lavfi", "-i", "sine=frequency=880:duration=1"};

/// The elementary stream of stream `map` ("0:v:0") as the container demultiplexer reads it.
QByteArray elementaryStream(const QString& path, const QString& map) {
    return runTool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", path, "-map", map, "-c", "copy",
                              "-f", "data", "-"});
}

/// The payloads of a run of whole PES packets, in order; unbounded (video) packets end at the next start code of
/// the same stream id.
QByteArray pesPayloads(const QByteArray& pes) {
    QByteArray out;
    const auto* p = reinterpret_cast<const std::uint8_t*>(pes.constData());
    int at = 0;
    while (at + 9 <= pes.size()) {
        Ts::PesHeader header;
        if (!Ts::parsePesHeader(p + at, std::size_t(pes.size() - at), header)) {
            ADD_FAILURE() << "no PES header at" << at;
            break;
        }
        int end = pes.size();
        if (header.packetLength != 0) {
            // packetLength counts from after the first 6 bytes: with a length of 100 the packet
            // ends 106 bytes after at.
            end = at + 6 + header.packetLength;
        } else {
            const char next[] = {0, 0, 1, char(header.streamId)};
            // The search begins behind this packet's header, or it would find the packet's own
            // start code; without a further one the packet runs to the end of the data.
            const int found = pes.indexOf(QByteArray(next, 4), at + int(header.headerSize));
            if (found > 0)
                end = found;
        }
        out += pes.mid(at + int(header.headerSize), end - at - int(header.headerSize));
        at = end;
    }
    return out;
}

struct Capture {
    QByteArray video;
    QByteArray audio;
    TracksInfoMap audioTracks;
    quint16 videoPid = 0xFFFF;
    double duration = 0.0;
};

/// Plays a file through the injector the way the player does, to its end.
Capture play(const QString& path, int blockSize, quint16 audioPid = 0xFFFF) {
    Capture capture;
    InjectorTsFile injector(nullptr, blockSize);
    int aboutToStart = 0;
    bool ended = false;
    QObject::connect(&injector, &InjectorAbstract::aboutToStart, &injector, [&] { ++aboutToStart; });
    QObject::connect(&injector, &InjectorAbstract::endOfMediaReached, &injector, [&] { ended = true; });
    EXPECT_TRUE(injector.start(QUrl::fromLocalFile(path), 0.0, audioPid, 0xFFFF));
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // returns a Capture.
    EXPECT_TRUE(waitFor([&] { return aboutToStart == 1; }));
    auto* video = static_cast<CapturingPipeline*>(injector.videoPipeline());
    auto* audio = static_cast<CapturingPipeline*>(injector.audioPipeline());
    video->attach();
    audio->attach();
    injector.decodersReady();
    EXPECT_TRUE(waitFor([&] { return ended; }));
    capture.video = video->data();
    capture.audio = audio->data();
    capture.audioTracks = injector.audioTracks();
    capture.videoPid = injector.currentVideoPid();
    capture.duration = injector.duration();
    EXPECT_EQ(aboutToStart, 1);
    return capture;
}

// One picture track and two sound tracks, eng at 440 Hz and deu at 880 Hz; the map options put eng
// first, so it is 0:a:0 and deu 0:a:1.
QString h264AacTwoLanguages() {
    QStringList args = kOneSecondOfAv;
    args << "-map"
         << "0:v"
         << "-map"
         << "1:a"
         << "-map"
         << "2:a"
         << "-c:v"
         << "libx264"
         << "-g"
         << "10"
         << "-c:a"
         << "aac"
         << "-metadata:s:a:0"
         << "language=eng"
         << "-metadata:s:a:1"
         << "language=deu"
         << "-f"
         << "mpegts";
    return makeMedia("inj-h264-aac-2lang.ts", args);
}

} // namespace

TEST(InjectorTsFile, HandsTheChosenStreamsToTheDecodersAtAnyBlockSize) {
    // The offset of 95443.2 s in the last row lies just below 2^33 / 90000, about 95443.7 s, where
    // 33-bit time stamps at 90 kHz start again from 0.
    struct Row {
        const char* name;
        QStringList args;
        QString videoMap; ///< empty: no video
        QString audioMap; ///< empty: no audio
    } rows[] = {
        {"h264 aac", QStringList{"-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-c:a", "aac", "-f", "mpegts"},
         "0:v:0", "0:a:0"},
        {"mpeg2 mp2, first of two programs",
         QStringList{"-map", "0:v", "-map", "1:a", "-map", "0:v", "-map", "2:a", "-c:v", "mpeg2video", "-c:a", "mp2",
                     "-program", "title=one:st=0:st=1", "-program", "title=two:st=2:st=3", "-f", "mpegts"},
         "0:v:0", "0:a:0"},
        {"ac3 only", QStringList{"-map", "1:a", "-c:a", "ac3", "-f", "mpegts"}, "", "0:a:0"},
        {"video only across the pts wrap",
         QStringList{"-map", "0:v", "-c:v", "mpeg2video", "-output_ts_offset", "95443.2", "-f", "mpegts"}, "0:v:0", ""},
    };
    CapturingPipeline::install();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString path =
            makeMedia(QString("inj-%1.ts").arg(QString(row.name).replace(' ', '-')), kOneSecondOfAv + row.args);
        ASSERT_FALSE(path.isEmpty());
        const QByteArray video = row.videoMap.isEmpty() ? QByteArray() : elementaryStream(path, row.videoMap);
        const QByteArray audio = row.audioMap.isEmpty() ? QByteArray() : elementaryStream(path, row.audioMap);
        // 188 is one packet and 7 * 188 is seven. 1000 holds 5 packets and 60 bytes more, 65536
        // holds 348 and 112 more, so these blocks cut packets in two.
        for (int blockSize : {188, 1000, 7 * 188, 65536}) {
            SCOPED_TRACE(blockSize);
            const Capture capture = play(path, blockSize);
            // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not the
            // whole streams.
            EXPECT_TRUE(pesPayloads(capture.video) == video) << capture.video.size() << " " << video.size();
            EXPECT_TRUE(pesPayloads(capture.audio) == audio) << capture.audio.size() << " " << audio.size();
            EXPECT_NEAR(capture.duration, 1.0, 0.1); // first to last time stamp, across the wrap too
        }
    }
}

TEST(InjectorTsFile, SkipsJunkBetweenPackets) {
    CapturingPipeline::install();
    const QString clean = h264AacTwoLanguages();
    ASSERT_FALSE(clean.isEmpty());
    QByteArray bytes = TestSupport::readFile(clean);
    QByteArray dirty;
    QRandomGenerator random(7);
    for (int at = 0; at < bytes.size(); at += 188) {
        dirty += bytes.mid(at, 188);
        // The condition holds after packets 0, 50, 100 and so on; bounded() excludes its upper
        // end, so the bytes run from 0x48 to 0xFE and miss the sync byte 0x47.
        if (at % (188 * 50) == 0) { // a few bytes of rubbish now and then, never a sync byte
            for (int i = 0; i < 13; ++i)
                dirty += char(random.bounded(0x48, 0xFF));
        }
    }
    QTemporaryDir dir;
    QFile file(dir.filePath("dirty.ts"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(dirty);
    file.close();
    const Capture capture = play(file.fileName(), 4096);
    EXPECT_TRUE(pesPayloads(capture.video) == elementaryStream(clean, "0:v:0"));
    EXPECT_TRUE(pesPayloads(capture.audio) == elementaryStream(clean, "0:a:0"));
}

TEST(InjectorTsFile, TakesTheAudioTrackAskedForAndSwitchesInPlay) {
    CapturingPipeline::install();
    const QString path = h264AacTwoLanguages();
    ASSERT_FALSE(path.isEmpty());
    const QByteArray english = elementaryStream(path, "0:a:0");
    const QByteArray german = elementaryStream(path, "0:a:1");
    ASSERT_NE(english, german);

    const Capture first = play(path, 4096);
    ASSERT_EQ(first.audioTracks.size(), 2);
    // The map is ordered by PID, so this is the higher of the two; the language check below
    // confirms that it is the German one.
    const quint16 germanPid = first.audioTracks.lastKey();
    EXPECT_EQ(first.audioTracks.value(germanPid).language, "deu");
    EXPECT_TRUE(pesPayloads(play(path, 4096, germanPid).audio) == german);

    // In play: the injector detaches the audio input, names the new track, and goes on with it once reattached.
    InjectorTsFile injector(nullptr, 188 * 20);
    int aboutToStart = 0;
    int changedTo = -1;
    bool ended = false;
    QObject::connect(&injector, &InjectorAbstract::aboutToStart, &injector, [&] { ++aboutToStart; });
    QObject::connect(&injector, &InjectorAbstract::audioTrackChanged, &injector, [&](int pid) { changedTo = pid; });
    QObject::connect(&injector, &InjectorAbstract::endOfMediaReached, &injector, [&] { ended = true; });
    ASSERT_TRUE(injector.start(QUrl::fromLocalFile(path), 0.0, 0xFFFF, 0xFFFF));
    ASSERT_TRUE(waitFor([&] { return aboutToStart == 1; }));
    auto* video = static_cast<CapturingPipeline*>(injector.videoPipeline());
    auto* audio = static_cast<CapturingPipeline*>(injector.audioPipeline());
    audio->setRoom(1); // the first audio frame does not fit: the injecting thread waits there while playing
    video->attach();
    audio->attach();
    injector.decodersReady();
    ASSERT_TRUE(waitFor([&] { return !video->data().isEmpty(); }));
    ASSERT_TRUE(injector.setAudioTrack(germanPid));
    // The room is freed only after the switch is asked for; the other way round the short file
    // could play to its end first.
    audio->setRoom(-1);
    ASSERT_TRUE(waitFor([&] { return changedTo == germanPid; }));
    // Taken before the input is attached again, so this holds the old track alone and what is read
    // at the end the new one alone.
    const QByteArray beforeSwitch = pesPayloads(audio->takeData());
    audio->attach();
    injector.decodersReady();
    ASSERT_TRUE(waitFor([&] { return ended; }));
    // The old track must have been cut at its end only, and the new one, wherever it sets in, must
    // run to the end of the file. startsWith also accepts nothing at all, so just the second part
    // is checked for being empty.
    EXPECT_TRUE(english.startsWith(beforeSwitch));
    const QByteArray afterSwitch = pesPayloads(audio->data());
    ASSERT_FALSE(afterSwitch.isEmpty());
    EXPECT_TRUE(german.endsWith(afterSwitch));
    EXPECT_EQ(injector.currentAudioPid(), germanPid);
}

TEST(InjectorTsFile, AFileWithoutStreamsFailsToStartAndAMissingOneIsRefused) {
    CapturingPipeline::install();
    QTemporaryDir dir;
    QFile file(dir.filePath("empty.ts"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Null packets, 4 header bytes and 184 of filling each, have PID 0x1FFF, so the file is well
    // formed but names no stream.
    QByteArray nullPackets;
    for (int i = 0; i < 100; ++i)
        nullPackets += QByteArray("\x47\x1f\xff\x10", 4) + QByteArray(184, '\xff');
    file.write(nullPackets);
    file.close();

    InjectorTsFile injector(nullptr);
    bool failed = false;
    QObject::connect(&injector, &InjectorAbstract::failedToStart, &injector, [&] { failed = true; });
    // start() itself succeeds, since the lack of streams shows only while the file is read;
    // failure comes as a signal. The missing file below is refused by start() at once.
    ASSERT_TRUE(injector.start(QUrl::fromLocalFile(file.fileName()), 0.0, 0xFFFF, 0xFFFF));
    EXPECT_TRUE(waitFor([&] { return failed; }));
    EXPECT_TRUE(injector.stop());

    InjectorTsFile missing(nullptr);
    EXPECT_FALSE(missing.start(QUrl::fromLocalFile(dir.filePath("none.ts")), 0.0, 0xFFFF, 0xFFFF));
    EXPECT_EQ(missing.injectorLastError(), 2);
}

TEST(InjectorTsFile, InspectsEveryAudioTrack) {
    CapturingPipeline::install();
    const QString path = h264AacTwoLanguages();
    ASSERT_FALSE(path.isEmpty());
    InjectorTsFile injector(nullptr, 4096);
    int aboutToStart = 0;
    int updates = 0;
    QObject::connect(&injector, &InjectorAbstract::aboutToStart, &injector, [&] { ++aboutToStart; });
    QObject::connect(&injector, &InjectorAbstract::tracksUpdated, &injector, [&] { ++updates; });
    ASSERT_TRUE(injector.start(QUrl::fromLocalFile(path), 0.0, 0xFFFF, 0xFFFF));
    ASSERT_TRUE(waitFor([&] { return aboutToStart == 1; }));
    injector.videoPipeline()->resetBuffer();
    static_cast<CapturingPipeline*>(injector.audioPipeline())->attach();
    injector.decodersReady();
    // Two updates for two tracks: the one that is not playing must be inspected too.
    ASSERT_TRUE(waitFor([&] { return updates == 2; }));
    for (const TrackInfo& track : injector.audioTracks()) {
        SCOPED_TRACE(track.pid);
        // The sine source gives mono sound at 44100 Hz unless told otherwise.
        EXPECT_EQ(track.channels, 1);
        EXPECT_EQ(track.sampleRate, 44100);
    }
}
