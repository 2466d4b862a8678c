// A server that stalls one transfer at the same byte on every request, for good, with ranges or without: every
// path gives the transfer up by the one rule, plays what came and goes on to its end; a recording writes what came
// and ends in a source error.

#include "everypath.h"
#include "sources/transferpolicy.h"
#include "support/media.h"

using namespace Kestrel;
namespace Support = Kestrel::TestSupport;

namespace {

constexpr int kSeconds = 6;
constexpr int kPictures = kSeconds * 25;

struct Row {
    const char* name;
    const char* kind;                  // "hls", "dash", "mp4", "ts" or "recorder"
    const char* stalled;               // the path of the transfer that stalls
    bool ranges;                       // whether the server answers ranges
    const char* address = "127.0.0.2"; // the box itself is served by a reader of its own, as a live stream
};

const Row kRows[] = {
    {"HlsWithRanges", "hls", "/index2.ts", true},
    {"HlsWithoutRanges", "hls", "/index2.ts", false},
    {"DashWithRanges", "dash", "/chunk-stream0-00003.m4s", true},
    {"DashWithoutRanges", "dash", "/chunk-stream0-00003.m4s", false},
    {"Mp4OverHttpWithRanges", "mp4", "/clip.mp4", true},
    {"Mp4OverHttpWithoutRanges", "mp4", "/clip.mp4", false},
    {"TsOverHttpWithRanges", "ts", "/clip.ts", true},
    {"TsOverHttpWithoutRanges", "ts", "/clip.ts", false},
    {"TsFromTheBoxWithRanges", "ts", "/clip.ts", true, "127.0.0.1"},
    {"TsFromTheBoxWithoutRanges", "ts", "/clip.ts", false, "127.0.0.1"},
    {"RecorderWithRanges", "recorder", "/clip.ts", true},
    {"RecorderWithoutRanges", "recorder", "/clip.ts", false},
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

using StalledTransfer = Support::EveryPathTest<Row>;

TEST_P(StalledTransfer, IsGivenUpAndThePlayGoesOnToItsEnd) {
    const Row& row = GetParam();
    const QByteArray kind(row.kind);
    const bool recording = kind == "recorder";
    ASSERT_TRUE(
        Support::makePresentation(recording ? QStringLiteral("ts") : QString::fromLatin1(kind), dir.path(), kSeconds));
    Support::RudeServer server(row.address);
    const int stallAt = Support::serveStalledHalfway(server, dir.path(), row.stalled, row.ranges);
    ASSERT_GT(stallAt, 0);

    // Generous: the rule gives a stalled transfer up within seconds.
    const Support::PathOutcome outcome = recording
                                             ? Support::recordToTheEnd(server.url(row.stalled), dir.filePath("show.ts"))
                                             : Support::playToTheEnd(Support::pathPlayArgs(kind, server, row.stalled));
    ASSERT_TRUE(outcome.ended) << outcome.shown << " pictures, then nothing; " << server.hits(row.stalled)
                               << " requests of " << row.stalled;
    if (recording) {
        // A recording has no end of media to go on to: its source failed, and what came is written.
        EXPECT_TRUE(outcome.events.contains("Error")) << outcome.events.join(' ').toStdString();
        EXPECT_EQ(outcome.recorded, stallAt) << "bytes recorded";
    } else {
        EXPECT_TRUE(outcome.events.contains("EndOfMedia")) << outcome.events.join(' ').toStdString();
        EXPECT_FALSE(outcome.events.contains("Error")) << outcome.events.join(' ').toStdString();
        // What came is shown: at least the half before the stall.
        EXPECT_GE(outcome.shown, kPictures / 2 - 25) << "pictures shown";
    }
    // Asked for, taken up again from where it stood, then given up: not asked for again and again (a reader that
    // seeks, to the end for a duration and back, asks once for each place).
    EXPECT_LE(server.hits(row.stalled), 3 * (1 + TransferPolicy::kStallResumes));
}

// A transport stream over HTTP from a server that ignores ranges and stalls for good halfway, as a broken cache
// does, long enough that its streams are found before the stall: the container's looks near the end for the
// duration meet the stall. The first gives up at once and the others are not waited for: the play starts with what
// came, rather than waiting out the rule once for each look and failing its start.
TEST(StalledLookAhead, ADurationLookThatMeetsAStallGivesUpAndThePlayStarts) {
    ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
    NexusSim_SetPresentImmediately(true);
    QTemporaryDir dir;
    constexpr int kLongSeconds = 60;
    ASSERT_TRUE(Support::makePresentation(QStringLiteral("ts"), dir.path(), kLongSeconds));
    Support::RudeServer server("127.0.0.2");
    const QByteArray body = Support::readFile(dir.filePath("clip.ts"));
    ASSERT_FALSE(body.isEmpty());
    Support::RudeServer::Reply stalled{200, body, {}};
    stalled.stallAt = body.size() / 2;
    stalled.stallMs = Support::RudeServer::kForGood;
    server.set("/clip.ts", stalled);
    const Support::PathOutcome outcome = Support::playToTheEnd(Support::pathPlayArgs("ts", server, "/clip.ts"));
    NexusSim_SetPresentImmediately(false);
    NexusPlatform::instance()->term();
    ASSERT_TRUE(outcome.ended) << outcome.shown << " pictures, then nothing";
    EXPECT_TRUE(outcome.events.contains("EndOfMedia")) << outcome.events.join(' ').toStdString();
    EXPECT_FALSE(outcome.events.contains("Error")) << outcome.events.join(' ').toStdString();
    EXPECT_GE(outcome.shown, kLongSeconds * 25 / 2 - 25) << "pictures shown of the half that came";
}

INSTANTIATE_TEST_SUITE_P(EveryPath, StalledTransfer, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace
