// The time-shift ring driven by hand, writer and reader in turn as the worker runs them, with chunks whose receive
// times the test chooses and transport packets that carry their own number.
#include "netfixtures.h"
#include "network/pauselive.h"
#include "network/timeshiftreader.h"
#include "network/timeshiftwriter.h"
#include "support/wait.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstring>

using namespace Kestrel;
using namespace Kestrel::TimeShift;

namespace {

constexpr int kPacket = 188;
constexpr qint64 kRing = 16 * 1024 * 1024;

/// The number that packet `packet` carries.
quint32 packetNumber(const unsigned char* packet) {
    quint32 n;
    std::memcpy(&n, packet + 4, sizeof n);
    return n;
}

class Ring : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        path = QFile::encodeName(dir.filePath(QStringLiteral(".lpl_1")));
        writer.reset(new Writer(path.constData(), pool, input, kRing));
        reader.reset(new Reader(path.constData(), pool, output, writer->indexer(), true));
        writer->removed = [this](quint64 key) { reader->remove(key); };
    }
    void TearDown() override {
        output.clear();
        input.clear();
        reader.reset();
        writer.reset();
    }

    /// Queues `packets` numbered packets received at `tenths` tenths of a second, and runs one round.
    void receive(int packets, qint64 tenths) {
        ChunkShrPtr chunk = allocChunk(pool, quint32(packets * kPacket));
        ASSERT_TRUE(chunk);
        for (int i = 0; i < packets; ++i) {
            unsigned char* p = chunk->data + i * kPacket;
            std::memset(p, 0xFF, kPacket);
            p[0] = 0x47;
            p[1] = 0x01;
            p[3] = 0x10;
            const quint32 n = next++;
            std::memcpy(p + 4, &n, sizeof n);
        }
        chunk->length = quint32(packets * kPacket);
        ChunkEx item(chunk);
        item.time.tv_sec = time_t(1000 + tenths / 10);
        item.time.tv_nsec = long(tenths % 10) * 100000000L;
        ASSERT_TRUE(input.enqueue(item));
        writer->process();
        reader->process();
    }

    /// Receives uneven chunks, draining after each, until `bytes` have been written; returns the numbers read.
    std::vector<quint32> keepUp(qint64 bytes) {
        std::vector<quint32> read;
        qint64 tenths = 0;
        const int sizes[] = {168, 7, 1, 97, 168, 35};
        while (qint64(next) * kPacket < bytes) {
            receive(sizes[tenths % 6], tenths);
            ++tenths;
            const std::vector<quint32> got = drain();
            read.insert(read.end(), got.begin(), got.end());
        }
        return read;
    }

    /// Takes every queued chunk, checking that each holds whole packets in order; returns their packet numbers.
    std::vector<quint32> drain() {
        std::vector<quint32> numbers;
        ChunkEx item;
        while (output.dequeue(item, 0)) {
            EXPECT_EQ(item.chunk->length % kPacket, 0u);
            for (quint32 at = 0; at < item.chunk->length; at += kPacket) {
                EXPECT_EQ(item.chunk->data[at], 0x47);
                numbers.push_back(packetNumber(item.chunk->data + at));
            }
            if (numbers.size() == item.chunk->length / kPacket)
                firstTime = item.time;
            lastTime = item.time;
        }
        return numbers;
    }

    QTemporaryDir dir;
    QByteArray path;
    Memstorage pool{64 * 1024 * 1024};
    ThreadSafetyQueue<ChunkEx> input;
    ThreadSafetyQueue<ChunkEx> output;
    std::unique_ptr<Writer> writer;
    std::unique_ptr<Reader> reader;
    quint32 next = 0;
    timespec firstTime{};
    timespec lastTime{};
};

} // namespace

TEST_F(Ring, AReaderThatKeepsUpLosesNothingOverSeveralWraps) {
    // About 3.5 laps of the ring; the newest entry is read once the next one closes it.
    const std::vector<quint32> read = keepUp(7 * kRing / 2);
    ASSERT_FALSE(read.empty());
    EXPECT_NE(writer->indexer().wrapPoint, 0u);
    for (std::size_t i = 0; i < read.size(); ++i)
        ASSERT_EQ(read[i], quint32(i)) << "at packet " << i;
    EXPECT_GE(read.size() + 168, std::size_t(next));
    QFileInfo file(QFile::decodeName(path));
    EXPECT_LE(file.size(), kRing);
}

/// The ring's directory on a file system of 4 MiB, a quarter of the ring.
class FullDisk : public Ring {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        mount.reset(new TestSupport::PrivateMount(dir.path(), "size=4m"));
        if (!mount->ok())
            GTEST_SKIP() << "no private mount namespace";
        Ring::SetUp();
    }
    void TearDown() override {
        Ring::TearDown();
        mount.reset();
    }
    std::unique_ptr<TestSupport::PrivateMount> mount;
};

TEST_F(FullDisk, AFullFileSystemShortensTheRingAndLosesNothing) {
    const std::vector<quint32> read = keepUp(3 * 4 * 1024 * 1024);
    ASSERT_FALSE(read.empty());
    const quint64 wrap = writer->indexer().wrapPoint;
    EXPECT_GT(wrap, 0u);
    EXPECT_LE(wrap, 4u * 1024 * 1024);
    for (std::size_t i = 0; i < read.size(); ++i)
        ASSERT_EQ(read[i], quint32(i)) << "at packet " << i;
    EXPECT_GE(read.size() + 168, std::size_t(next));
    EXPECT_LE(QFileInfo(QFile::decodeName(path)).size(), 4 * 1024 * 1024);
}

// The flow stops: nothing closes the newest entry but the quiet, and its chunk still reaches the injector. A chunk
// that then comes with the very same receive time is not folded into the entry already handed out.
TEST_F(Ring, TheLastChunkOfAFlowThatStopsIsRead) {
    std::vector<quint32> read;
    auto readAllReceived = [&] {
        return TestSupport::waitFor([&] {
            writer->process();
            reader->process();
            const std::vector<quint32> got = drain();
            read.insert(read.end(), got.begin(), got.end());
            return read.size() == next;
        });
    };
    receive(168, 0);
    receive(7, 1);
    ASSERT_TRUE(readAllReceived()) << read.size() << " of " << next << " packets read";
    receive(7, 1);
    ASSERT_TRUE(readAllReceived()) << read.size() << " of " << next << " packets read";
    for (std::size_t i = 0; i < read.size(); ++i)
        ASSERT_EQ(read[i], quint32(i)) << "at packet " << i;
}

TEST_F(Ring, AnOvertakenReaderSkipsForwardOnAPacketBoundary) {
    receive(168, 0);
    receive(168, 1);
    drain();
    // Nobody takes what the reader queues: it stops at 16 chunks while the writer laps it.
    qint64 tenths = 2;
    while (qint64(next) * kPacket < 2 * kRing)
        receive(168, tenths++);
    const std::vector<quint32> first = drain();
    receive(168, tenths++);
    const std::vector<quint32> after = drain();
    ASSERT_FALSE(after.empty());
    // What comes next is still in the ring: newer than a lap ago, in order.
    EXPECT_GT(qint64(after.front()), qint64(next) - kRing / kPacket);
    for (std::size_t i = 1; i < after.size(); ++i)
        EXPECT_EQ(after[i], after[i - 1] + 1);
    EXPECT_LE(first.size(), std::size_t(16 * 168));
}

TEST_F(Ring, JumpsRelativeToTheLiveEdgeAndBackToIt) {
    for (qint64 tenths = 0; tenths < 200; ++tenths) {
        receive(7, tenths);
        drain();
    }
    // 5 s back from the newest entry (19.9 s): the first entry received at 14.9 s or later.
    reader->offset(-5 * qint64(kTicksPerSecond));
    receive(7, 200);
    ASSERT_FALSE(drain().empty());
    const double landed = double(firstTime.tv_sec - 1000) + firstTime.tv_nsec / 1e9;
    EXPECT_GE(landed, 14.9 - 1e-6);
    EXPECT_LT(landed, 15.5);

    // More than the window goes to the oldest entry; 0 returns to live.
    reader->offset(-1000 * qint64(kTicksPerSecond));
    receive(7, 201);
    const std::vector<quint32> oldest = drain();
    ASSERT_FALSE(oldest.empty());
    EXPECT_EQ(oldest.front(), 0u);
    reader->offset(0);
    receive(7, 202);
    receive(7, 203);
    drain();
    EXPECT_EQ(lastTime.tv_sec, 1020);
}

TEST_F(Ring, StoresTheTransportStreamOfPlcRecordsAndNoEmptyEntries) {
    // Two records: a source datagram (stream behind an IP/UDP header of 28 bytes) and a repaired block.
    QByteArray ts(2 * kPacket, char(0x47));
    QByteArray chunkBytes;
    auto record = [&](int dataOffset, const QByteArray& stream) {
        QByteArray r(8, 0);
        r[0] = char(0xB8);
        r[2] = char(dataOffset);
        const quint32 length = quint32(dataOffset + stream.size());
        std::memcpy(r.data() + 4, &length, 4);
        r += QByteArray(dataOffset, 'h') + stream;
        while (r.size() % 4)
            r += '\0';
        chunkBytes += r;
    };
    record(28, ts.left(kPacket));
    record(0, ts.mid(kPacket));
    ChunkShrPtr chunk = allocChunk(pool, quint32(chunkBytes.size()));
    std::memcpy(chunk->data, chunkBytes.constData(), std::size_t(chunkBytes.size()));
    chunk->length = quint32(chunkBytes.size());
    ASSERT_TRUE(input.enqueue(ChunkEx(chunk)));
    ChunkShrPtr empty = allocChunk(pool, 1316);
    ChunkEx later(empty);
    later.time.tv_sec += 5;
    ASSERT_TRUE(input.enqueue(later));
    writer->process();
    EXPECT_EQ(writer->indexer().map.size(), 1u);
    QFile file(QFile::decodeName(path));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), ts);
}

TEST(TimeShiftAnalysis, ReadsAPtsOnlyFromAHeaderInsideThePacket) {
    const qint64 pts = (qint64(1) << 32) + 900000; // uses the 33rd bit
    unsigned char packet[188];
    std::memset(packet, 0xFF, sizeof packet);
    const unsigned char header[] = {0x47,
                                    0x41,
                                    0x00,
                                    0x10,
                                    0,
                                    0,
                                    1,
                                    0xE0,
                                    0,
                                    0,
                                    0x80,
                                    0x80,
                                    5,
                                    (unsigned char)(0x21 | ((pts >> 29) & 0x0E)),
                                    (unsigned char)(pts >> 22),
                                    (unsigned char)(((pts >> 14) & 0xFE) | 1),
                                    (unsigned char)(pts >> 7),
                                    (unsigned char)(((pts << 1) & 0xFE) | 1)};
    std::memcpy(packet, header, sizeof header);
    EXPECT_EQ(Writer::packetPts(packet), pts);
    // Adaptation fields that leave fewer than 14 bytes, or claim more than the packet: no PTS, no read beyond it.
    for (int length : {170, 171, 183, 255}) {
        packet[3] = 0x30;
        packet[4] = (unsigned char)length;
        EXPECT_EQ(Writer::packetPts(packet), -1) << length;
    }
}

TEST(PauseLiveMgr, SizesTheBufferForWhatIsFree) {
    struct Row {
        qint64 wanted, available, size;
    } rows[] = {{1 << 20, 100 << 20, 16 << 20},
                {1 << 20, 10 << 20, 0},
                {qint64(3) << 40, qint64(1) << 41, qint64(1) << 41},
                {qint64(32) << 20, qint64(100) << 20, qint64(32) << 20}};
    for (const Row& row : rows)
        EXPECT_EQ(PauseLiveMgr::correctFileSize(row.wanted, row.available), row.size) << row.wanted;
}

TEST(PauseLiveMgr, PreparingRemovesEarlierBuffersAndLeftoversOnly) {
    QTemporaryDir dir;
    for (const char* name : {".lpl_1", ".lpl_77", "~.lpl_5", "keep.ts", "lpl_2"}) {
        QFile file(dir.filePath(QLatin1String(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const QString path = PauseLiveMgr::prepare(dir.path());
    EXPECT_TRUE(QFileInfo(path).fileName().startsWith(QLatin1String(".lpl_")));
    EXPECT_TRUE(path.startsWith(dir.path()));
    ASSERT_TRUE(Kestrel::TestSupport::waitFor([&] {
        const QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
        return left == QStringList{QStringLiteral("keep.ts"), QStringLiteral("lpl_2")};
    }));
    EXPECT_TRUE(PauseLiveMgr::prepare(QString()).isEmpty());
    EXPECT_TRUE(PauseLiveMgr::prepare(dir.filePath(QStringLiteral("missing"))).isEmpty());
}
