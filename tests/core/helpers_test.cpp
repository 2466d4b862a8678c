#include "core/bytereader.h"
#include "core/filedescriptor.h"
#include "core/ratewindow.h"
#include "core/terminationpipe.h"
#include "core/timestamp33.h"

#include <QThread>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <thread>

using namespace Kestrel;

TEST(FileDescriptor, ClosesOnceWhateverTheOwner) {
    int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    {
        FileDescriptor first(fd);
        FileDescriptor second(std::move(first));
        EXPECT_FALSE(first.isValid());
        FileDescriptor third;
        third = std::move(second);
        EXPECT_EQ(third.get(), fd);
    }
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    FileDescriptor released(::open("/dev/null", O_RDONLY));
    const int raw = released.release();
    EXPECT_NE(fcntl(raw, F_GETFD), -1);
    ::close(raw);
}

TEST(TerminationPipe, TerminateEndsABlockedWaitAtOnce) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    FileDescriptor a(pair[0]), b(pair[1]);
    TerminationPipe pipe;
    ASSERT_TRUE(pipe.isValid());

    EXPECT_EQ(pipe.waitReadable(a.get(), 10), TerminationPipe::Timeout);
    ASSERT_EQ(::write(b.get(), "x", 1), 1);
    EXPECT_EQ(pipe.waitReadable(a.get(), 1000), TerminationPipe::Ready);
    EXPECT_EQ(pipe.waitWritable(a.get(), 1000), TerminationPipe::Ready);

    char byte;
    ASSERT_EQ(::read(a.get(), &byte, 1), 1);
    std::thread stopper([&] {
        QThread::msleep(20);
        pipe.terminate();
    });
    EXPECT_EQ(pipe.waitReadable(a.get(), -1), TerminationPipe::Terminated);
    stopper.join();
    EXPECT_TRUE(pipe.sleep(-1));

    pipe.reset();
    EXPECT_FALSE(pipe.isTerminated());
    EXPECT_FALSE(pipe.sleep(5));
}

TEST(RateWindow, CountsTheLastSecondOnly) {
    RateWindow window;
    window.add(100, 0);
    window.add(50, 450000);
    EXPECT_EQ(window.perSecond(900000), 150);
    EXPECT_EQ(window.perSecond(1050000), 50);
    EXPECT_EQ(window.perSecond(1500000), 0);
    // A slot reused a second later starts again from zero.
    window.add(7, 1000000);
    EXPECT_EQ(window.perSecond(1000000), 57);
    window.clear();
    EXPECT_EQ(window.perSecond(1000000), 0);

    IntervalGate gate(1000000);
    EXPECT_TRUE(gate.pass(5));
    EXPECT_FALSE(gate.pass(999999));
    EXPECT_TRUE(gate.pass(1000005));
}

TEST(Timestamp33, DifferencesAndUnwrappingAcrossTheWrap) {
    using namespace Timestamp33;
    struct Row {
        const char* name;
        qint64 later, earlier, difference;
    };
    const Row rows[] = {
        {"plain", 9000, 1000, 8000},
        {"across the wrap", 100, kMask - 99, 200},
        {"backwards across the wrap", kMask - 99, 100, -200},
        {"upper bits ignored", kModulus + 5, 2, 3},
    };
    for (const Row& row : rows)
        EXPECT_EQ(difference(row.later, row.earlier), row.difference) << row.name;
    EXPECT_TRUE(isBefore(kMask - 10, 10));
    EXPECT_FALSE(isBefore(10, kMask - 10));

    Unwrapper unwrapper;
    EXPECT_EQ(unwrapper.unwrap(kMask - 900), kMask - 900);
    EXPECT_EQ(unwrapper.unwrap(100), kModulus + 100);
    EXPECT_EQ(unwrapper.unwrap(kMask - 10), kMask - 10); // a small step back stays a step back
    EXPECT_EQ(unwrapper.unwrap(50), kModulus + 50);
    // A decoder's 32-bit stamp gets the 33rd bit of the reference it lies nearest to.
    const qint64 high = qint64(1) << 32;
    struct Completion {
        const char* name;
        qint64 low, reference, complete;
    };
    const Completion completions[] = {
        {"no reference", 5000, -1, 5000},
        {"below 2^32", 5000, 9000, 5000},
        {"above 2^32", 5000, high + 9000, high + 5000},
        {"just across 2^32", 100, high - 900, high + 100},
        {"just below 2^32 from above", high - 900, high + 100, high - 900},
        {"across the 33-bit wrap", 100, kMask - 900, 100},
    };
    for (const Completion& row : completions)
        EXPECT_EQ(complete32(row.low, row.reference), row.complete) << row.name;
    EXPECT_EQ(toMilliseconds(90000), 1000);
    EXPECT_EQ(toMicroseconds(90), 1000);
    EXPECT_EQ(fromMicroseconds(1000), 90);
}

TEST(ByteReader, ReadsBigEndianAndFailsForGoodAtTheEnd) {
    const std::uint8_t data[] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde};
    ByteReader reader(data, sizeof data);
    EXPECT_EQ(reader.u8(), 0x12);
    EXPECT_EQ(reader.u16(), 0x3456);
    EXPECT_EQ(reader.u24(), 0x789abcu);
    EXPECT_TRUE(reader.ok());
    EXPECT_EQ(reader.u16(), 0); // one byte left
    EXPECT_FALSE(reader.ok());
    EXPECT_TRUE(reader.atEnd());
    EXPECT_EQ(reader.u8(), 0);

    ByteReader outer(data, sizeof data);
    ByteReader inner = outer.sub(2);
    EXPECT_EQ(inner.u16(), 0x1234);
    EXPECT_EQ(inner.u8(), 0);
    EXPECT_FALSE(inner.ok());
    EXPECT_EQ(outer.u8(), 0x56);
    EXPECT_EQ(outer.bytes(100), nullptr);
    EXPECT_FALSE(outer.ok());
    EXPECT_FALSE(ByteReader(nullptr, 10).skip(1));
}

TEST(BitReader, FieldsAndExpGolomb) {
    // 101 | 1 | 010 | 011 | 00100 | 00101 ... : fields, ue 0, ue 1, ue 2, ue 3, se -> 4 = -2
    const std::uint8_t data[] = {0xb4, 0xc8, 0x50};
    BitReader reader(data, sizeof data);
    EXPECT_EQ(reader.bits(3), 5u);
    EXPECT_EQ(reader.ue(), 0u);
    EXPECT_EQ(reader.ue(), 1u);
    EXPECT_EQ(reader.ue(), 2u);
    EXPECT_EQ(reader.ue(), 3u);
    EXPECT_EQ(reader.se(), -2);
    EXPECT_TRUE(reader.ok());
    EXPECT_EQ(reader.bits(32), 0u);
    EXPECT_FALSE(reader.ok());

    const std::uint8_t zeros[8] = {};
    BitReader endless(zeros, sizeof zeros);
    EXPECT_EQ(endless.ue(), 0u);
    EXPECT_FALSE(endless.ok());
}
