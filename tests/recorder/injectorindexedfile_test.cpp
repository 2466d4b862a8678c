#include "injectors/ts/keyframes.h"
#include "kestrel/settings.h"
#include "kestrel/streamstatistics.h"
#include "outputprobe.h"
#include "player/injectorchoice.h"
#include "recorder/injectorindexedfile.h"
#include "recorder/mpegtsindex.h"
#include "recorder/recorderfileoutput.h"
#include "recorder/recorderloopedfileoutput.h"
#include "support/capturingpipeline.h"
#include "support/media.h"
#include "support/scopedsetting.h"
#include "support/wait.h"
#include "tsfixture.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

namespace {

constexpr qint64 kSecond = 90000;

/// Installs the capturing pipelines; a base of its own so that it comes before the injector makes its pipelines.
struct CapturingPipelines {
    CapturingPipelines() { CapturingPipeline::install(); }
};

/// The injector with what it hands to the demultiplexer kept.
class Player : private CapturingPipelines, public InjectorIndexedFile {
public:
    Player() {
        // As the player engine does: a finished seek is handled, then the loop goes on.
        connect(this, &InjectorAbstract::commandFinished, this, [this](int command) {
            ++finished;
            if (autoHandle)
                commandHandled(command);
        });
        connect(this, &InjectorAbstract::commandFailed, this, [this] { ++failed; });
        connect(this, &InjectorAbstract::endOfMediaReached, this, [this] { ++ended; });
        connect(this, &InjectorAbstract::aboutToStart, this, [this] {
            static_cast<CapturingPipeline*>(videoPipeline())->attach();
            static_cast<CapturingPipeline*>(audioPipeline())->attach();
            decodersReady();
        });
    }
    ~Player() override { stop(); }

    QByteArray taken() const {
        std::lock_guard<std::mutex> lock(mutex);
        return QByteArray(bytes.constData(), bytes.size()); // a copy of its own: no sharing between threads
    }
    void forget() {
        std::lock_guard<std::mutex> lock(mutex);
        bytes.clear();
    }

    /// Holds the injecting thread (as a stalled decoder would) until `hold(false)`.
    void hold(bool held) {
        std::lock_guard<std::mutex> lock(mutex);
        holding = held;
        released.notify_all();
    }

    int finished = 0;
    int failed = 0;
    int ended = 0;
    bool autoHandle = true;

protected:
    bool processData(unsigned char* data, unsigned int size) override {
        {
            std::unique_lock<std::mutex> lock(mutex);
            released.wait(lock, [&] { return !holding; });
            bytes.append(reinterpret_cast<const char*>(data), int(size));
        }
        return InjectorIndexedFile::processData(data, size);
    }

private:
    mutable std::mutex mutex;
    std::condition_variable released;
    bool holding = false;
    QByteArray bytes;
};

/// Records `stream` whole into a single file with its index, as the recorder does.
void record(const QString& path, const QByteArray& stream) {
    RecorderFileOutput output(path);
    OutputEvents events(&output);
    ASSERT_TRUE(output.start());
    ASSERT_TRUE(feed(output.buffer(), stream));
    output.buffer()->setEof();
    ASSERT_TRUE(waitFor([&] { return events.stopped == 1; }));
}

/// Two seconds of testsrc and a tone, H.264 and AAC in a transport stream.
QByteArray audioVideo() {
    const QString path = makeMedia("rec-av.ts", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=2", "-f",
                                                 "lavfi", "-i", "sine=frequency=440:duration=2", "-c:v", "libx264",
                                                 "-g", "25", "-c:a", "aac", "-f", "mpegts"});
    return readFile(path);
}

/// A finished segment as the looped output leaves it: `stream` and an index entry for every packet, 40 ms apart
/// from `firstTime` on.
void writeSegment(const QString& path, const QByteArray& stream, double firstTime, bool withIndex = true) {
    QFile media(path);
    ASSERT_TRUE(media.open(QIODevice::WriteOnly));
    ASSERT_EQ(media.write(stream), stream.size());
    if (!withIndex)
        return;
    MpegTSIndexWriter index;
    ASSERT_TRUE(index.open(path + ".idx"));
    for (int i = 0; i * 188 < stream.size(); ++i)
        ASSERT_EQ(index.write(i * 188, firstTime + i * 0.04), MpegTSIndexWriter::NoError);
    index.close();
}

/// Three finished segments of a looped recording show.ts, `packets` packets (40 ms each) apiece.
QList<QByteArray> writeSegments(const QString& dir, int packets = 2000, bool secondIndexed = true) {
    QList<QByteArray> segments;
    for (int n = 1; n <= 3; ++n) {
        segments << tsStream(packets, 1, (n - 1) * packets * 3600, 3600, quint16(0x100 + n));
        writeSegment(QString("%1/show.%2.ts").arg(dir).arg(n), segments.last(), (n - 1) * packets * 0.04,
                     secondIndexed || n != 2);
    }
    return segments;
}

int mediaCount(const QString& dir) {
    int count = 0;
    for (const QString& name : filesIn(dir))
        count += name.endsWith(".idx") ? 0 : 1;
    return count;
}

void touch(const QString& path) {
    QFile file(path);
    file.open(QIODevice::WriteOnly);
}

} // namespace

TEST(InjectorIndexedFile, RecognisesExactlyTheRecordersNames) {
    QTemporaryDir dir;
    touch(dir.filePath("single.ts.idx"));
    touch(dir.filePath("~loop.3.ts.idx"));
    touch(dir.filePath("media.1.ts"));
    touch(dir.filePath("myshow.2.ts.idx"));
    touch(dir.filePath("Show.2.ts.idx"));
    touch(dir.filePath("show [1].4.ts.idx"));
    struct Row {
        const char* path;
        bool recording;
    } rows[] = {
        {"single.ts", true}, {"loop.ts", true},     {"media.ts", false},
        {"show.ts", false},  {"show [1].ts", true}, {"missing.ts", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(InjectorIndexedFile::isIndexedFile(dir.filePath(row.path)), row.recording) << row.path;
}

TEST(InjectorIndexedFile, ThePlayerTakesItForARecordingsFileUrl) {
    QTemporaryDir dir;
    const QByteArray stream = audioVideo();
    writeSegment(dir.filePath("plain.ts"), stream, 0.0, false);
    record(dir.filePath("recording.ts"), stream);
    QObject owner;
    for (bool looped : {false, true}) {
        PlayerTypes::PlayArgs args;
        args.url = QUrl::fromLocalFile(dir.filePath("recording.ts"));
        args.flags = looped ? PlayerTypes::PlayFlag_Looped : 0;
        EXPECT_NE(qobject_cast<InjectorIndexedFile*>(InjectorChoice::create(args, &owner)), nullptr);
    }
    PlayerTypes::PlayArgs plain;
    plain.url = QUrl::fromLocalFile(dir.filePath("plain.ts"));
    InjectorAbstract* other = InjectorChoice::create(plain, &owner);
    EXPECT_NE(other, nullptr);
    EXPECT_EQ(qobject_cast<InjectorIndexedFile*>(other), nullptr);
}

// A high-rate recording whose one key frame lies more than 8 MiB before the time asked for: the start begins with
// that key frame, as a transport-stream file of the same bytes does, not with undecodable data at the time's entry.
TEST(InjectorIndexedFile, AStartFindsAKeyFrameFarBeforeTheTime) {
    QTemporaryDir dir;
    const QString media =
        makeMedia("rec-far-key-frame.ts",
                  {"-f", "lavfi", "-i", "nullsrc=size=320x240:rate=25:duration=4,geq=random(1)*255:128:128", "-c:v",
                   "libx264", "-preset", "ultrafast", "-qp", "0", "-g", "1000", "-f", "mpegts"});
    const QByteArray stream = readFile(media);
    ASSERT_GT(stream.size(), 10 * 1024 * 1024);
    const std::ptrdiff_t key =
        Ts::lastKeyFrameStart(reinterpret_cast<const std::uint8_t*>(stream.constData()), std::size_t(stream.size()));
    ASSERT_GE(key, 0);
    const QString path = dir.filePath("fast.ts");
    record(path, stream);
    const auto entries = readIndexFile(path + ".idx");
    ASSERT_GT(entries.size(), 10);
    const RawEntry target = entries[entries.size() - 2];
    ASSERT_GT(target.offset - key, 8 * 1024 * 1024);

    Player player;
    ASSERT_TRUE(player.start(QUrl::fromLocalFile(path), 0.0, 0xFFFF, 0xFFFF));
    ASSERT_TRUE(waitFor([&] { return player.ended == 1 && player.taken().size() >= stream.size(); }));
    player.forget();
    ASSERT_TRUE(player.updateSourceStream(target.ms / 1000.0, 1.0));
    const QByteArray tail = stream.mid(int(key));
    ASSERT_TRUE(waitFor([&] { return player.ended == 2; }));
    EXPECT_EQ(player.taken().size(), tail.size());
    EXPECT_TRUE(player.taken() == tail) << "the play began at byte " << stream.size() - player.taken().size();
    player.stop();
}

TEST(InjectorIndexedFile, PlaysARecordingWholeAndSeeksToIndexedPackets) {
    QTemporaryDir dir;
    const QByteArray stream = audioVideo();
    ASSERT_FALSE(stream.isEmpty());
    const QString path = dir.filePath("show.ts");
    record(path, stream);
    const auto entries = readIndexFile(path + ".idx");
    ASSERT_GT(entries.size(), 10);

    Player player;
    ASSERT_TRUE(player.start(QUrl::fromLocalFile(path), 0.0, 0xFFFF, 0xFFFF));
    ASSERT_TRUE(waitFor([&] { return player.ended == 1 && player.taken().size() >= stream.size(); }));
    EXPECT_EQ(player.taken(), stream);
    // The last entry is the last clock reference: the last frame ends a little after it.
    EXPECT_GE(player.duration(), entries.last().ms / 1000.0);
    EXPECT_LT(player.duration(), entries.last().ms / 1000.0 + 0.2);
    EXPECT_TRUE(player.durationDetected());

    // A time between two entries lands on the key frame that starts before the later one; the data from there on
    // follows.
    const RawEntry target = entries[entries.size() / 2];
    player.forget();
    const double asked = target.ms / 1000.0 - 0.0005;
    ASSERT_TRUE(player.updateSourceStream(asked, 1.0));
    const std::ptrdiff_t key =
        Ts::lastKeyFrameStart(reinterpret_cast<const std::uint8_t*>(stream.constData()), std::size_t(target.offset));
    ASSERT_GE(key, 0);
    const QByteArray tail = stream.mid(int(key));
    ASSERT_TRUE(waitFor([&] { return player.ended == 2 && player.taken().size() >= tail.size(); }));
    EXPECT_EQ(player.finished, 1);
    EXPECT_EQ(player.taken(), tail);
    EXPECT_LE(player.position(), asked);

    // Paused, the position stands.
    ASSERT_TRUE(player.pause());
    ASSERT_TRUE(waitFor([&] { return player.finished == 2; }));
    const double paused = player.position();
    waitFor([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(player.position(), paused);
    EXPECT_EQ(player.supportedSpeeds(), (QSet<int>{2, 4, 8}));
    player.stop();
    EXPECT_EQ(player.failed, 0);
}

TEST(InjectorIndexedFile, StopReturnsWhileASeekWaitsForThePlayer) {
    QTemporaryDir dir;
    const QString path = dir.filePath("show.ts");
    record(path, tsStream(5000, 10, 0, 3600));
    for (bool handled : {false, true}) {
        SCOPED_TRACE(handled ? "stop right after a seek" : "the player never restarts the loop");
        Player player;
        player.autoHandle = handled;
        ASSERT_TRUE(player.start(QUrl::fromLocalFile(path), 0.0, 0xFFFF, 0xFFFF));
        player.startLoop();
        ASSERT_TRUE(player.updateSourceStream(1.0, 1.0));
        if (!handled) {
            ASSERT_TRUE(waitFor([&] { return player.finished == 1; }));
        }
        EXPECT_TRUE(player.stop());
        EXPECT_EQ(player.currentState(), InjectorAbstract::Idle);
    }
}

/// The environment that makes ARecordingThatAnotherProcessWritesIsWaitedOn, run again in a process of its own, the
/// writer of the recording it names.
constexpr char kWriterEnvironment[] = "KESTREL_TEST_RECORDING_WRITTEN";

/// The stream that process records: 40 ms of clock per packet.
QByteArray writtenStream() {
    return tsStream(1000, 1, 0, kSecond / 25);
}

/// The writer's part: records the first half of the stream, says "half", waits for a line on its input, records the
/// rest and finishes the recording.
void writeAsAnotherProcess(const QString& path) {
    const QByteArray stream = writtenStream();
    RecorderFileOutput output(path);
    OutputEvents events(&output);
    ASSERT_TRUE(output.start());
    ASSERT_TRUE(feed(output.buffer(), stream.left(stream.size() / 2)));
    drain(output.buffer());
    std::fputs("half\n", stdout);
    std::fflush(stdout);
    char line[16];
    ASSERT_NE(std::fgets(line, sizeof line, stdin), nullptr);
    ASSERT_TRUE(feed(output.buffer(), stream.mid(stream.size() / 2)));
    output.buffer()->setEof();
    ASSERT_TRUE(waitFor([&] { return events.stopped == 1; }));
}

// A single-file recording that another process writes, silent for longer than the play's wait for data: the play
// waits on, and ends only after the recording's end, with every byte.
TEST(InjectorIndexedFile, ARecordingThatAnotherProcessWritesIsWaitedOn) {
    if (qEnvironmentVariableIsSet(kWriterEnvironment)) {
        writeAsAnotherProcess(qEnvironmentVariable(kWriterEnvironment));
        return;
    }
    constexpr int kWaitMs = 300;
    ScopedSetting wait(QStringLiteral("injector.indexed.eof_max_wait_msec"), kWaitMs);
    QTemporaryDir dir;
    const QString path = dir.filePath("written.ts");
    QProcess writer;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kWriterEnvironment, path);
    writer.setProcessEnvironment(environment);
    writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    writer.start(QCoreApplication::applicationFilePath(),
                 {"--gtest_filter=InjectorIndexedFile.ARecordingThatAnotherProcessWritesIsWaitedOn"});
    ASSERT_TRUE(writer.waitForStarted());
    // Its output holds the test framework's lines too.
    bool half = false;
    ASSERT_TRUE(waitFor(
        [&] {
            while (writer.canReadLine())
                half = half || writer.readLine() == "half\n";
            return half || writer.state() != QProcess::Running;
        },
        std::chrono::seconds(30)));
    ASSERT_TRUE(half) << "the writer did not record the first half";
    const QByteArray stream = writtenStream();

    Player player;
    ASSERT_TRUE(player.start(QUrl::fromLocalFile(path), 0.0, 0xFFFF, 0xFFFF));
    player.startLoop(); // as the player does once the decoders run
    ASSERT_TRUE(waitFor([&] { return player.taken().size() >= stream.size() / 2; }));
    // Many times the wait for data, with nothing new: the play does not end while the writer is there.
    EXPECT_FALSE(waitFor([&] { return player.ended > 0; }, std::chrono::milliseconds(10 * kWaitMs)));
    writer.write("more\n");
    ASSERT_TRUE(writer.waitForFinished(30000));
    EXPECT_EQ(writer.exitCode(), 0);
    ASSERT_TRUE(waitFor([&] { return player.ended == 1; }, std::chrono::seconds(30)));
    EXPECT_TRUE(player.taken() == stream) << player.taken().size() << " of " << stream.size() << " bytes";
    player.stop();
}

TEST(InjectorIndexedFile, PlaysALoopedRecordingWhileItIsWritten) {
    Settings::instance()->setValue(QStringLiteral("injector.indexed.eof_max_wait_msec"), 300);
    QTemporaryDir dir;
    const QString path = dir.filePath("show.ts");
    RecorderLoopedFileOutput output(path);
    output.setDurationLimit(1300.0); // old segments are deleted while the playback goes on
    OutputEvents events(&output);
    ASSERT_TRUE(output.start());
    // A clock that runs fast: a second per packet, so a segment ends every 600 packets.
    const QByteArray stream = tsStream(3000, 1, 0, kSecond);
    ASSERT_TRUE(feed(output.buffer(), stream.left(188 * 100)));
    drain(output.buffer());

    Player player;
    ASSERT_TRUE(player.start(QUrl::fromLocalFile(path), 0.0, 0xFFFF, 0xFFFF));
    // At a pace the playback keeps up with: the window moves on by a segment every 12 pieces here.
    for (int at = 188 * 100; at < stream.size(); at += 188 * 50) {
        ASSERT_TRUE(feed(output.buffer(), stream.mid(at, 188 * 50)));
        drain(output.buffer());
        ASSERT_TRUE(waitFor([&] { return player.taken().size() >= at - 188 * 50; }));
    }
    output.buffer()->setEof();
    ASSERT_TRUE(waitFor([&] { return events.stopped == 1; }));
    EXPECT_LE(mediaCount(dir.path()), 4);
    ASSERT_TRUE(waitFor([&] { return player.ended == 1; }, std::chrono::seconds(20)));
    // Playback from the start takes the first segment from its first byte, as a single file's: what comes before
    // the first PCR (the tables, the first key frame) is played too.
    ASSERT_TRUE(waitFor([&] { return player.taken().size() >= stream.size(); }));
    EXPECT_TRUE(player.taken() == stream);
    EXPECT_NEAR(player.duration(), 2999.0, 1e-9);
}

// A looped recording that ended just after a roll-over leaves its newest segment without entries: the duration is
// the end of the segment before it, from the start of the playback on.
TEST(InjectorIndexedFile, ALoopedRecordingEndedAfterARollOverHasTheDurationOfItsLastEntries) {
    QTemporaryDir dir;
    writeSegments(dir.path()); // 240 s
    touch(dir.filePath("~show.4.ts"));
    MpegTSIndexWriter empty;
    ASSERT_TRUE(empty.open(dir.filePath("~show.4.ts.idx")));
    empty.close();
    Player player;
    ASSERT_TRUE(player.start(QUrl::fromLocalFile(dir.filePath("show.ts")), 0.0, 0xFFFF, 0xFFFF));
    EXPECT_NEAR(player.duration(), 239.96, 1e-6);
    EXPECT_TRUE(player.durationDetected());
    player.startLoop();
    ASSERT_TRUE(waitFor([&] { return player.taken().size() >= 3 * 2000 * 188; }));
    EXPECT_NEAR(player.duration(), 239.96, 1e-6);
}

TEST(InjectorIndexedFile, GoesOnWithTheNextSegmentWhenTheCurrentOneIsDeleted) {
    Settings::instance()->setValue(QStringLiteral("injector.indexed.eof_max_wait_msec"), 300);
    QTemporaryDir dir;
    const QList<QByteArray> segments = writeSegments(dir.path(), 7000); // segment 1 is larger than the ring
    Player player;
    player.hold(true); // the ring fills with the start of segment 1 and the reading thread waits
    ASSERT_TRUE(player.start(QUrl::fromLocalFile(dir.filePath("show.ts")), 0.0, 0xFFFF, 0xFFFF));
    ASSERT_TRUE(waitFor([&] { return player.inputBufferUsage() > 50; }));
    StreamStatistics figures; // what the application is told
    ASSERT_TRUE(player.acquireStreamStatistics(&figures));
    EXPECT_EQ(figures.inputBufferUsage, player.inputBufferUsage());
    ASSERT_TRUE(QFile::remove(dir.filePath("show.1.ts")));
    QFile::remove(dir.filePath("show.1.ts.idx"));
    waitFor([] { return false; }, std::chrono::milliseconds(100)); // the watcher's news reach the reading thread
    player.hold(false);
    const QByteArray rest = segments[1] + segments[2];
    ASSERT_TRUE(waitFor([&] { return player.ended == 1 && player.taken().endsWith(rest); }))
        << player.ended << " " << player.taken().size() << " " << rest.size();
    const QByteArray taken = player.taken();
    const QByteArray fromFirst = taken.left(taken.size() - rest.size());
    EXPECT_GT(fromFirst.size(), 0);
    EXPECT_LT(fromFirst.size(), segments[0].size());
    EXPECT_TRUE(segments[0].startsWith(fromFirst));
}

TEST(InjectorIndexedFile, ASeekFindsASegmentWhoseIndexCameLater) {
    QTemporaryDir dir;
    const QList<QByteArray> segments = writeSegments(dir.path(), 2000, false);
    Player player;
    ASSERT_TRUE(player.start(QUrl::fromLocalFile(dir.filePath("show.ts")), 0.0, 0xFFFF, 0xFFFF));
    ASSERT_TRUE(waitFor([&] { return player.taken().size() > 0; }));
    player.startLoop();
    {
        MpegTSIndexWriter index; // the recorder finishes the index of segment 2 only now
        ASSERT_TRUE(index.open(dir.filePath("show.2.ts.idx")));
        for (int i = 0; i < 2000; ++i)
            index.write(i * 188, 80.0 + i * 0.04);
        index.close();
    }
    const int packet = 500; // 100 s: inside segment 2
    ASSERT_TRUE(player.updateSourceStream(80.0 + packet * 0.04, 1.0));
    ASSERT_TRUE(waitFor([&] { return player.finished == 1; }));
    EXPECT_NEAR(player.position(), 100.0, 0.5);
    const QByteArray expected = segments[1].mid(packet * 188) + segments[2];
    ASSERT_TRUE(waitFor([&] { return player.taken().endsWith(expected); }));
}

TEST(InjectorIndexedFile, ALoopedPlaybackStartsAgainAtTheFirstSegment) {
    Settings::instance()->setValue(QStringLiteral("injector.indexed.eof_max_wait_msec"), 100);
    QTemporaryDir dir;
    const QList<QByteArray> segments = writeSegments(dir.path());
    const QByteArray all = segments[0] + segments[1] + segments[2];
    const QString single = dir.filePath("single.ts");
    record(single, segments[0]);
    struct Row {
        const char* name;
        QString path;
        QByteArray round;
    } rows[] = {{"segments", dir.filePath("show.ts"), all}, {"single file", single, segments[0]}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Player player;
        player.setLooped(true);
        ASSERT_TRUE(player.start(QUrl::fromLocalFile(row.path), 0.0, 0xFFFF, 0xFFFF));
        ASSERT_TRUE(waitFor([&] { return player.taken().size() >= 3 * row.round.size(); }));
        const QByteArray taken = player.taken();
        EXPECT_EQ(taken.mid(row.round.size(), row.round.size()), row.round);
        EXPECT_EQ(taken.mid(2 * row.round.size(), row.round.size()), row.round);
        EXPECT_LE(player.position(), player.duration());
        EXPECT_EQ(player.ended, 0);
    }
}

TEST(InjectorIndexedFile, ARecordingCutOffByAKillPlaysAndSeeksToItsLastEntry) {
    Settings::instance()->setValue(QStringLiteral("injector.indexed.eof_max_wait_msec"), 300);
    QTemporaryDir dir;
    const QByteArray stream = tsStream(20000, 10, 0, 3600);
    const QString source = dir.filePath("source.ts");
    writeSegment(source, stream, 0.0, false);
    const QString path = dir.filePath(QString::fromUtf8("передача.ts"));
    QProcess recorder;
    recorder.start(RECORDING_HELPER, {source, path});
    ASSERT_TRUE(recorder.waitForStarted());
    ASSERT_TRUE(
        waitFor([&] { return QFile(path).size() == stream.size() && readIndexFile(path + ".idx").size() == 1999; }));
    recorder.kill();
    ASSERT_TRUE(recorder.waitForFinished());
    bool finished = true;
    const auto entries = readIndexFile(path + ".idx", &finished);
    EXPECT_FALSE(finished); // no end mark: the recorder never finished

    Player player;
    ASSERT_TRUE(player.start(QUrl::fromLocalFile(path), 0.0, 0xFFFF, 0xFFFF));
    player.startLoop(); // as the player does once its decoders run
    ASSERT_TRUE(waitFor([&] { return player.ended == 1 && player.taken().size() >= stream.size(); }));
    EXPECT_EQ(player.taken(), stream);
    player.forget();
    const int reported = player.finished;
    ASSERT_TRUE(player.updateSourceStream(entries.last().ms / 1000.0, 1.0));
    const QByteArray tail = stream.mid(int(entries.last().offset));
    ASSERT_TRUE(waitFor([&] { return player.finished == reported + 1 && player.taken().size() >= tail.size(); }));
    EXPECT_EQ(player.taken(), tail);
}
