#include "core/circularbuffer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSet>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <random>
#include <sys/resource.h>
#include <thread>
#include <vector>

using Kestrel::CircularBuffer;

namespace {

// Ring files of this process that still have a name in /dev/shm: its mappings and descriptors of them that are not
// marked deleted. Other test processes make rings of their own at the same time, so the directory itself proves
// nothing.
QSet<QString> ringFiles() {
    QSet<QString> named;
    QFile maps("/proc/self/maps");
    if (maps.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : maps.readAll().split('\n')) {
            const int at = line.indexOf("/dev/shm/ring-buffer-");
            if (at >= 0 && !line.endsWith("(deleted)"))
                named.insert(QString::fromLocal8Bit(line.mid(at)));
        }
    }
    const QDir fds("/proc/self/fd");
    for (const QString& fd : fds.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        const QString target = QFile::symLinkTarget(fds.filePath(fd));
        if (target.startsWith("/dev/shm/ring-buffer-") && !target.endsWith("(deleted)"))
            named.insert(target);
    }
    return named;
}

// Runs in a child: the three-capacity reservation cannot fit under the address-space limit.
void buildWithTooLittleAddressSpace() {
    const QSet<QString> before = ringFiles();
    const rlim_t limit = rlim_t(512) << 20;
    const rlimit addressSpace = {limit, limit};
    setrlimit(RLIMIT_AS, &addressSpace);
    CircularBuffer ring(1 << 28);
    const bool asExpected = !ring.isValid() && ring.size() == (1 << 28) && ringFiles() == before;
    std::_Exit(asExpected ? 0 : 1);
}

} // namespace

TEST(CircularBuffer, CapacityIsAPowerOfTwoOfAtLeastTheMinimum) {
    struct Row {
        const char* name;
        int requested;
        int capacity;
    };
    const int minimum = CircularBuffer::minBufferSize();
    ASSERT_GE(minimum, 16384);
    const Row rows[] = {
        {"zero", 0, minimum},
        {"negative", -5, minimum},
        {"below minimum", 100, minimum},
        {"not a power of two", 20000, 32768},
        {"exact minimum", 16384, qMax(minimum, 16384)},
        {"power of two", 65536, 65536},
    };
    for (const Row& row : rows) {
        CircularBuffer ring(row.requested);
        EXPECT_TRUE(ring.isValid()) << row.name;
        EXPECT_EQ(ring.size(), row.capacity) << row.name;
        EXPECT_EQ(CircularBuffer::capacityFor(row.requested), row.capacity) << row.name;
    }
}

TEST(CircularBuffer, RequestAboveTheLargestCapacityGivesAnInvalidBuffer) {
    CircularBuffer ring(CircularBuffer::kMaxBufferSize + 1);
    EXPECT_FALSE(ring.isValid());
}

TEST(CircularBuffer, BothViewsAreTheSameMemory) {
    CircularBuffer ring(65536);
    ASSERT_TRUE(ring.isValid());
    int available = 0;
    unsigned char* base = ring.tail(&available);
    base[0] = 0x5a;
    base[65535] = 0xa5;
    EXPECT_EQ(base[65536], 0x5a);
    base[2 * 65536 - 1] = 0x11;
    EXPECT_EQ(base[65535], 0x11);
}

TEST(CircularBuffer, WritesAcrossTheWrapInOnePiece) {
    CircularBuffer ring(16384);
    const int size = ring.size();
    ring.advanceHead(size - 40);
    ring.advanceTail(size - 40);
    unsigned char data[100];
    for (int i = 0; i < 100; ++i)
        data[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(ring.appendToHead(data, 100), 100);
    int free = 0;
    ring.head(&free);
    EXPECT_EQ(free, size - 100);

    int available = 0;
    const unsigned char* tail = ring.tail(&available);
    ASSERT_EQ(available, 100);
    EXPECT_EQ(std::memcmp(tail, data, 100), 0);
    // The last 60 bytes landed at the start of the ring.
    const unsigned char* start = tail - (size - 40);
    EXPECT_EQ(std::memcmp(start, data + 40, 60), 0);

    ring.advanceTail(100);
    int afterFree = 0;
    EXPECT_EQ(ring.tail(&available), ring.head(&afterFree));
    EXPECT_EQ(available, 0);
    EXPECT_EQ(ring.head(&afterFree) - start, 60);
}

TEST(CircularBuffer, AppendCopiesOnlyWhatFitsAndClearEmpties) {
    CircularBuffer ring(16384);
    std::vector<unsigned char> data(std::size_t(ring.size()) + 10, 7);
    EXPECT_EQ(ring.appendToHead(data.data(), int(data.size())), ring.size());
    EXPECT_EQ(ring.appendToHead(data.data(), 1), 0);
    ring.clear();
    int available = -1, free = -1;
    EXPECT_EQ(ring.tail(&available), ring.head(&free));
    EXPECT_EQ(available, 0);
    EXPECT_EQ(free, ring.size());
}

TEST(CircularBuffer, NegativeAdvanceTailMakesReadBytesReadableAgain) {
    CircularBuffer ring(16384);
    const unsigned char data[] = {1, 2, 3, 4};
    ring.appendToHead(data, 4);
    ring.advanceTail(4);
    ring.advanceTail(-3);
    int available = 0;
    const unsigned char* tail = ring.tail(&available);
    ASSERT_EQ(available, 3);
    EXPECT_EQ(tail[0], 2);
    // Back over the start of the ring.
    ring.clear();
    ring.advanceTail(-1);
    ring.tail(&available);
    EXPECT_EQ(available, 1);
}

TEST(CircularBuffer, FailedConstructionIsInvalidAndKeepsTheCapacity) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers need more address space than the limit allows";
#endif
    EXPECT_EXIT(buildWithTooLittleAddressSpace(), ::testing::ExitedWithCode(0), "");
}

// The proof of the ring: data in random pieces through one buffer between two threads arrives unchanged, and the
// shared-memory file is gone from /dev/shm while the ring is in use.
TEST(CircularBuffer, CarriesAStreamBetweenTwoThreadsUnchanged) {
#if defined(__SANITIZE_THREAD__)
    constexpr qint64 kTotal = qint64(16) << 20; // the thread checker makes every copy slow
#else
    constexpr qint64 kTotal = qint64(256) << 20;
#endif
    const QSet<QString> before = ringFiles();
    CircularBuffer ring(1 << 20);
    ASSERT_TRUE(ring.isValid());
    EXPECT_EQ(ringFiles(), before);
    std::mutex lock;

    QCryptographicHash sent(QCryptographicHash::Sha256);
    std::thread producer([&] {
        std::mt19937 random(1);
        std::vector<unsigned char> piece(200000);
        qint64 produced = 0;
        while (produced < kTotal) {
            const int length = int(qMin<qint64>(random() % piece.size() + 1, kTotal - produced));
            for (int i = 0; i < length; ++i)
                piece[std::size_t(i)] = static_cast<unsigned char>(random());
            sent.addData(reinterpret_cast<const char*>(piece.data()), length);
            int offset = 0;
            while (offset < length) {
                std::lock_guard<std::mutex> guard(lock);
                offset += ring.appendToHead(piece.data() + offset, length - offset);
            }
            produced += length;
        }
    });

    QCryptographicHash received(QCryptographicHash::Sha256);
    std::mt19937 random(2);
    std::vector<char> copy(300000);
    qint64 consumed = 0;
    while (consumed < kTotal) {
        std::unique_lock<std::mutex> guard(lock);
        int available = 0;
        const unsigned char* tail = ring.tail(&available);
        const int length = qMin(available, int(random() % copy.size()) + 1);
        std::memcpy(copy.data(), tail, std::size_t(length));
        ring.advanceTail(length);
        guard.unlock();
        received.addData(copy.data(), length);
        consumed += length;
    }
    producer.join();
    EXPECT_EQ(received.result().toHex(), sent.result().toHex());
}
