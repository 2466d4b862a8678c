#include "kestrel/settings.h"
#include "outputprobe.h"
#include "recorder/injectorindexedfile.h"
#include "recorder/recorderfileoutput.h"
#include "recorder/recorderloopedfileoutput.h"
#include "support/capturingpipeline.h"
#include "support/media.h"
#include "support/wait.h"
#include "tsfixture.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <mutex>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

namespace {

constexpr qint64 kSecond = 90000;

/// The injector with what it hands to the demultiplexer kept.
class Player : public InjectorIndexedFile {
public:
    Player() {
        CapturingPipeline::install();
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
        return bytes;
    }
    void forget() {
        std::lock_guard<std::mutex> lock(mutex);
        bytes.clear();
    }

    int finished = 0;
    int failed = 0;
    int ended = 0;
    bool autoHandle = true;

protected:
    bool processData(unsigned char* data, unsigned int size) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            bytes.append(reinterpret_cast<const char*>(data), int(size));
        }
        return InjectorIndexedFile::processData(data, size);
    }

private:
    mutable std::mutex mutex;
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
    EXPECT_NEAR(player.duration(), entries.last().ms / 1000.0, 1e-9);
    EXPECT_TRUE(player.durationDetected());

    // A time between two entries lands on the later one; the data from there on follows.
    const RawEntry target = entries[entries.size() / 2];
    player.forget();
    ASSERT_TRUE(player.updateSourceStream(target.ms / 1000.0 - 0.0005, 1.0));
    const QByteArray tail = stream.mid(int(target.offset));
    ASSERT_TRUE(waitFor([&] { return player.ended == 2 && player.taken().size() >= tail.size(); }));
    EXPECT_EQ(player.finished, 1);
    EXPECT_EQ(player.taken(), tail);
    EXPECT_GE(player.position(), target.ms / 1000.0);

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

TEST(InjectorIndexedFile, PlaysALoopedRecordingWhileItIsWritten) {
    Settings::instance()->setValue(QStringLiteral("injector.indexed.eof_max_wait_msec"), 300);
    QTemporaryDir dir;
    const QString path = dir.filePath("show.ts");
    RecorderLoopedFileOutput output(path);
    OutputEvents events(&output);
    ASSERT_TRUE(output.start());
    // A clock that runs fast: a second per packet, so a segment ends every 600 packets.
    const QByteArray stream = tsStream(3000, 1, 0, kSecond);
    ASSERT_TRUE(feed(output.buffer(), stream.left(188 * 100)));
    drain(output.buffer());

    Player player;
    ASSERT_TRUE(player.start(QUrl::fromLocalFile(path), 0.0, 0xFFFF, 0xFFFF));
    for (int at = 188 * 100; at < stream.size(); at += 188 * 50) {
        ASSERT_TRUE(feed(output.buffer(), stream.mid(at, 188 * 50)));
        drain(output.buffer());
        QCoreApplication::processEvents(); // the directory watcher's news
    }
    output.buffer()->setEof();
    ASSERT_TRUE(waitFor([&] { return events.stopped == 1; }));
    EXPECT_GE(mediaCount(dir.path()), 5);
    ASSERT_TRUE(waitFor([&] { return player.ended == 1; }, std::chrono::seconds(20)));
    // Playback starts at the first indexed packet: a segment's index has no entry for the recording's first PCR.
    const QByteArray played = stream.mid(188);
    ASSERT_TRUE(waitFor([&] { return player.taken().size() >= played.size(); }));
    EXPECT_TRUE(player.taken() == played);
    EXPECT_NEAR(player.duration(), 2999.0, 1e-9);
}
