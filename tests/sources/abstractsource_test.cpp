/*
 * Tests the reading, waiting and settings that a source inherits from UriSource, without a
 * network. ScriptedSource stands at the bottom: the inherited calls land in its overrides, which
 * play back queued deliveries and record the arguments they were given. The tests then compare
 * both what the caller got and what reached the overrides.
 */
#include "sources/urisource.h"

#include <QThread>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

using namespace Kestrel;

namespace {

// A source that hands out scripted deliveries and records the room each readData call was given.
class ScriptedSource : public UriSource {
public:
    std::deque<QByteArray> deliveries; // an empty entry delivers 0; "-" delivers -1
    std::vector<qint64> asked;
    bool sequential = true;
    qint64 length = 0;
    qint64 available = 0;
    // Starts at a value that no test expects, so an assertion on it also proves that a wait took
    // place.
    int waits = -2;

    bool atEnd() const override { return deliveries.empty(); }
    qint64 bytesAvailable() const override { return available; }
    qint64 size() const override { return length; }
    bool isSequential() const override { return sequential; }
    bool seek(qint64) override { return false; }
    qint64 pos() const override { return 0; }
    bool waitForReadyRead(int msecs) override {
        waits = msecs;
        return true;
    }
    qint64 readData(char* data, qint64 maxSize) override {
        // Recorded before the outcome is known, so calls that return 0 or -1 count as well.
        asked.push_back(maxSize);
        if (deliveries.empty())
            return 0;
        QByteArray next = deliveries.front();
        if (next == "-") {
            deliveries.pop_front();
            return -1;
        }
        // A delivery larger than the room is split: "abcdef" read with room for 4 gives "abcd" and
        // leaves "ef" at the front. An empty entry gives n == 0, equal to its size, and is used
        // up.
        const qint64 n = std::min<qint64>(maxSize, next.size());
        memcpy(data, next.constData(), static_cast<size_t>(n));
        if (n == next.size())
            deliveries.pop_front();
        else
            deliveries.front() = next.mid(static_cast<int>(n));
        return n;
    }
    void disconnect() override {}
    qint64 totalDownloadRate() const override { return 0; }
    bool acceptRangesBytes() const override { return false; }
    bool reconnect() override { return false; }

    QList<QString> lines;
    // Overriding one overload hides the base class's others of the same name; the using lines
    // below make them callable again.
    void setCustomHeaders(const QList<QString>& l) override { lines = l; }
    using UriSource::setCustomHeaders;
    using UriSource::waitForConnected;
    using UriSource::waitForReadyRead;
    QPair<qint64, qint64> rangeSeen{0, 0};
    void setRange(qint64 from, qint64 to) override {
        rangeSeen = qMakePair(from, to);
        // Passed on, so that range() still reports what was set.
        UriSource::setRange(from, to);
    }
};

} // namespace

TEST(AbstractSource, ReadEdgeCases) {
    ScriptedSource s;
    s.deliveries = {"abc"};
    // A zero or negative size must return before readData is called, which the empty `asked`
    // proves.
    EXPECT_TRUE(s.read(0).isEmpty());
    EXPECT_TRUE(s.read(-1).isEmpty());
    EXPECT_TRUE(s.asked.empty());

    // A failed read and an empty one look the same to the caller of read(): both give an empty
    // array.
    s.deliveries = {"-"};
    EXPECT_TRUE(s.read(10).isEmpty());
    s.deliveries = {""};
    EXPECT_TRUE(s.read(10).isEmpty());
    s.deliveries = {"abcdef"};
    EXPECT_EQ(s.read(4), "abcd");
}

// A huge request, or a server's claimed length, must not be allocated up front: the array grows with the data and
// readData never gets more room than the array has.
TEST(AbstractSource, LargeRequestsGrowWithTheData) {
    ScriptedSource s;
    s.deliveries = {QByteArray(10, 'x')};
    // The size doesn't fit in 32 bits, yet only the ten delivered bytes may come back.
    EXPECT_EQ(s.read(3000000000LL).size(), 10);
    for (qint64 room : s.asked)
        EXPECT_LE(room, 4 * 1024 * 1024);

    ScriptedSource claimed;
    claimed.sequential = false;
    claimed.length = 8LL << 30;
    claimed.available = 8LL << 30;
    // At 5 MiB it exceeds the 4 MiB bound on a single call, so readAll needs at least two calls,
    // although the claimed length is 8 GiB.
    const QByteArray big(5 * 1024 * 1024, 'y');
    claimed.deliveries = {big};
    EXPECT_EQ(claimed.readAll(), big);
    for (qint64 room : claimed.asked)
        EXPECT_LE(room, 4 * 1024 * 1024);
}

TEST(AbstractSource, ReadAllTakesWhatIsThere) {
    ScriptedSource s;
    s.deliveries = {QByteArray(10, 'a'), "", QByteArray(5, 'b')};
    // The empty delivery ends readAll, so the five 'b' bytes stay queued: one call for the data,
    // one for the 0.
    EXPECT_EQ(s.readAll(), QByteArray(10, 'a'));
    EXPECT_EQ(s.asked.size(), 2u);

    ScriptedSource many;
    many.deliveries = {QByteArray(40000, 'c')};
    EXPECT_EQ(many.readAll().size(), 40000);
}

TEST(AbstractSource, BaseBehaviour) {
    ScriptedSource s;
    char byte;
    // These are the inherited defaults: peeking fails and the buffer size can't be changed unless
    // a source overrides them.
    EXPECT_EQ(s.peek(&byte, 1), -1);
    EXPECT_FALSE(s.setBufferSize(1 << 20));
    EXPECT_FALSE(s.isOpen());
    EXPECT_TRUE(s.open());
    EXPECT_TRUE(s.isOpen());
    s.close();
    EXPECT_FALSE(s.isOpen());
    // Without an argument the wait has no limit (-1), and waitForConnected goes through
    // waitForReadyRead with 30 seconds.
    EXPECT_TRUE(s.waitForReadyRead());
    EXPECT_EQ(s.waits, -1);
    EXPECT_TRUE(s.waitForConnected());
    EXPECT_EQ(s.waits, 30000);
}

TEST(UriSource, SettingsAndDefaults) {
    ScriptedSource s;
    EXPECT_EQ(s.error(), UriSource::Error_None);
    EXPECT_EQ(s.sessionId(), 0u);
    EXPECT_EQ(s.termPipe(), -1);
    // -1 at both ends means that no range is set.
    EXPECT_EQ(s.range(), qMakePair(qint64(-1), qint64(-1)));
    EXPECT_EQ(s.idleTime(), 0);
    EXPECT_TRUE(s.redirectionTarget().isEmpty());

    // setUrl must hand its range to the virtual setRange, or a source that overrides it would miss
    // the range.
    s.setUrl(QUrl("http://h/x"), 100, 199);
    EXPECT_EQ(s.rangeSeen, qMakePair(qint64(100), qint64(199)));
    EXPECT_EQ(s.origUrl(), QUrl("http://h/x"));

    // QMap iterates in key order, so the lines come out sorted although B is listed first.
    s.setCustomHeaders(QMap<QString, QString>{{"B", "2"}, {"A", "1"}});
    EXPECT_EQ(s.lines, (QList<QString>{"A: 1", "B: 2"}));

    // Opening clears an error left from earlier use.
    s.setError(UriSource::Error_NoResponse);
    s.open();
    EXPECT_EQ(s.error(), UriSource::Error_None);
}

TEST(UriSource, IdleTimeIncludesTheRunningPeriodUntilClose) {
    ScriptedSource s;
    s.startIdleTimer();
    QThread::msleep(3);
    EXPECT_GE(s.idleTime(), 3);
    s.stopIdleTimer();
    // Once the timer is stopped the total must stand still between two calls.
    const qint64 idle = s.idleTime();
    EXPECT_GE(idle, 3);
    EXPECT_EQ(s.idleTime(), idle);
    // close() resets the total even while a period is running.
    s.startIdleTimer();
    s.close();
    EXPECT_EQ(s.idleTime(), 0);
}
