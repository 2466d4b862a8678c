// A server that answers segments with an error status, for a while or for good: HLS and DASH answer each status
// alike. A refusal is asked for once; a segment not there yet (404) or a server's own failure (5xx) is asked for
// again, spaced and bounded, and plays whole when it comes; one segment that never comes is passed over and the
// rest plays to its end; a server gone for good in the middle ends the play in Error within a few segments' tries;
// a presentation whose segments never come ends in Error.

#include "everypath.h"
#include "sources/transferpolicy.h"
#include "support/media.h"

#include <QDir>
#include <QMap>
#include <QMutex>
#include <QRegularExpression>

#include <algorithm>
#include <memory>

using namespace Kestrel;
namespace Support = Kestrel::TestSupport;

namespace {

constexpr int kSeconds = 3;
constexpr int kPictures = kSeconds * 25;
constexpr int kForGood = -1;
constexpr int kOneForGood = -2;
constexpr int kGoneInTheMiddle = -3;
/// A presentation long enough that passing over every segment after its middle takes far longer than the limit.
constexpr int kLongSeconds = 16;

struct Row {
    const char* name;
    const char* kind; // "hls" or "dash"
    int status;
    int failures; // requests of a segment answered with `status` before it is served; kForGood: every media
                  // segment; kOneForGood: the second segment, never served; kGoneInTheMiddle: every media
                  // segment of a long presentation from its middle on
};

constexpr const char* kKinds[] = {"hls", "dash"};

struct Case {
    const char* name;
    int status;
    int failures;
};

const Case kCases[] = {
    {"NotThereYet", 404, 2},
    {"Unavailable", 503, 2},
    {"Forbidden", 403, kForGood},
    {"Gone", 410, kForGood},
    {"ServerError", 500, kForGood},
    {"MissingInTheMiddle", 404, kOneForGood},
    {"RefusedInTheMiddle", 403, kOneForGood},
    {"ServerGoneInTheMiddle", 404, kGoneInTheMiddle},
};

std::vector<Row> rows() {
    std::vector<Row> all;
    for (const char* kind : kKinds) {
        for (const Case& c : kCases)
            all.push_back({c.name, kind, c.status, c.failures});
    }
    return all;
}

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.kind << ' ' << row.name;
}

/// The times at which each path was asked for, in milliseconds from the server's start.
class Requests {
public:
    Requests() { m_clock.start(); }
    /// Notes a request of `path`; its ordinal, from 1.
    int note(const QByteArray& path) {
        QMutexLocker lock(&m_mutex);
        m_times[path].append(m_clock.elapsed());
        return m_times[path].size();
    }
    QList<qint64> of(const QByteArray& path) const {
        QMutexLocker lock(&m_mutex);
        return m_times.value(path);
    }

private:
    mutable QMutex m_mutex;
    QElapsedTimer m_clock;
    QMap<QByteArray, QList<qint64>> m_times;
};

using SegmentStatus = Support::EveryPathTest<Row>;

TEST_P(SegmentStatus, IsAskedForAgainOnlyWhenItIsNoRefusal) {
    const Row& row = GetParam();
    const QByteArray kind(row.kind);
    const bool gone = row.failures == kGoneInTheMiddle;
    const int seconds = gone ? kLongSeconds : kSeconds;
    ASSERT_TRUE(Support::makePresentation(QString::fromLatin1(row.kind), dir.path(), seconds));
    Support::RudeServer server("127.0.0.2"); // not the box itself, whose transport streams play live
    server.serveFiles(dir.path());
    // The second segment a while or for good, or every media segment (both tracks of DASH) for good, or from the
    // middle on.
    QStringList faulty = QDir(dir.path()).entryList({kind == "hls" ? "index*.ts" : "chunk-stream*.m4s"}, QDir::Files);
    ASSERT_GE(faulty.size(), seconds);
    const bool every = row.failures == kForGood;
    const bool forGood = every || gone || row.failures == kOneForGood;
    const int firstGone = kind == "hls" ? seconds / 2 : seconds / 2 + 1; // DASH numbers its segments from 1
    if (gone) {
        faulty.erase(std::remove_if(faulty.begin(), faulty.end(),
                                    [firstGone](const QString& name) {
                                        const QString stem = name.section(QLatin1Char('.'), 0, 0);
                                        return stem.mid(stem.lastIndexOf(QRegularExpression("[^0-9]")) + 1).toInt() <
                                               firstGone;
                                    }),
                     faulty.end());
    } else if (!every)
        faulty = QStringList{kind == "hls" ? QStringLiteral("index1.ts") : QStringLiteral("chunk-stream0-00002.m4s")};
    auto requests = std::make_shared<Requests>();
    for (const QString& name : faulty) {
        const QByteArray path = "/" + name.toLatin1();
        const QByteArray body = Support::readFile(dir.filePath(name));
        ASSERT_FALSE(body.isEmpty());
        server.set(path, [requests, path, body, row, forGood]() {
            const int ordinal = requests->note(path);
            if (forGood || ordinal <= row.failures)
                return Support::RudeServer::Reply{row.status, "not now", {}};
            return Support::RudeServer::Reply{200, body, {}};
        });
    }

    const Support::PathOutcome outcome = Support::playToTheEnd(Support::pathPlayArgs(kind, server, nullptr));
    ASSERT_TRUE(outcome.ended) << outcome.shown << " pictures, then nothing";
    const QStringList& events = outcome.events;

    const bool refusal = TransferPolicy::isRefusal(row.status);
    const int asked = refusal ? 1 : TransferPolicy::kRequestAttempts;
    const qint64 spacing = TransferPolicy::kRetrySpacingMs;
    if (gone) {
        // What came before is shown; the server has gone for good, and after a few segments' tries the play ends in
        // Error, not at the end of the presentation after passing over every segment one by one.
        EXPECT_TRUE(events.contains("Error")) << events.join(' ').toStdString();
        EXPECT_FALSE(events.contains("EndOfMedia")) << events.join(' ').toStdString();
        EXPECT_EQ(outcome.shown, kPictures / kSeconds * (seconds / 2));
        qint64 lostFrom = outcome.endedMs;
        int segmentsAsked = 0;
        for (const QString& name : faulty) {
            const QList<qint64> times = requests->of("/" + name.toLatin1());
            if (!times.isEmpty())
                lostFrom = qMin(lostFrom, times.first());
            segmentsAsked += times.isEmpty() ? 0 : 1;
        }
        EXPECT_LE(segmentsAsked, TransferPolicy::kLostInARow * (kind == "hls" ? 1 : 2)) << "one run a track";
        EXPECT_LT(outcome.endedMs - lostFrom,
                  TransferPolicy::kLostInARow * (TransferPolicy::kRequestAttempts - 1) * spacing + 3000)
            << "the Error comes within the limit's tries after the last picture";
        return;
    }
    if (row.failures == kOneForGood) {
        // Asked for as often as the rule says, then passed over: every other picture is shown, and the play ends.
        EXPECT_TRUE(events.contains("EndOfMedia")) << events.join(' ').toStdString();
        EXPECT_FALSE(events.contains("Error")) << events.join(' ').toStdString();
        EXPECT_EQ(outcome.shown, kPictures - kPictures / kSeconds);
        const QList<qint64> times = requests->of("/" + faulty.first().toLatin1());
        ASSERT_EQ(times.size(), asked);
        for (int i = 1; i < times.size(); ++i)
            EXPECT_GE(times[i] - times[i - 1], spacing - 100) << "request " << i + 1;
        return;
    }
    if (!every) {
        // Asked for again until it came, spaced, and played whole with the rest.
        EXPECT_TRUE(events.contains("EndOfMedia")) << events.join(' ').toStdString();
        EXPECT_FALSE(events.contains("Error")) << events.join(' ').toStdString();
        EXPECT_EQ(outcome.shown, kPictures);
        const QList<qint64> times = requests->of("/" + faulty.first().toLatin1());
        ASSERT_EQ(times.size(), row.failures + 1);
        for (int i = 1; i < times.size(); ++i)
            EXPECT_GE(times[i] - times[i - 1], spacing - 100) << "request " << i + 1;
        return;
    }
    // Nothing can be played: the play ends in Error, a refusal at once, anything else after its bounded tries.
    EXPECT_TRUE(events.contains("Error")) << events.join(' ').toStdString();
    EXPECT_FALSE(events.contains("EndOfMedia")) << events.join(' ').toStdString();
    int most = 0;
    for (const QString& name : faulty) {
        const QList<qint64> times = requests->of("/" + name.toLatin1());
        EXPECT_LE(times.size(), asked) << name.toStdString();
        most = qMax(most, int(times.size()));
        for (int i = 1; i < times.size(); ++i)
            EXPECT_GE(times[i] - times[i - 1], spacing - 100) << name.toStdString() << " request " << i + 1;
    }
    EXPECT_EQ(most, asked);
    if (refusal)
        EXPECT_LT(outcome.endedMs, (TransferPolicy::kRequestAttempts - 1) * spacing) << "a refusal is not waited on";
    else
        EXPECT_LT(outcome.endedMs, kSeconds * TransferPolicy::kRequestAttempts * spacing + 5000) << "bounded";
}

INSTANTIATE_TEST_SUITE_P(EveryPath, SegmentStatus, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.kind == QByteArray("hls") ? "Hls" : "Dash") +
                                    info.param.name;
                         });

} // namespace
