// A server that accepts every connection and never answers: every path (an HLS list, a DASH manifest, MP4 and TS
// over HTTP) ends its play in Error by the one answer wait, in about the same time, without asking again and again.

#include "everypath.h"
#include "sources/transferpolicy.h"
#include "support/media.h"

using namespace Kestrel;
namespace Support = Kestrel::TestSupport;

namespace {

struct Row {
    const char* name;
    const char* kind; // "hls", "dash", "mp4" or "ts"
    const char* path; // what is asked for
};

const Row kRows[] = {
    {"Hls", "hls", "/index.m3u8"},
    {"Dash", "dash", "/m.mpd"},
    {"Mp4", "mp4", "/clip.mp4"},
    {"Ts", "ts", "/clip.ts"},
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

using SilentServer = Support::EveryPathTest<Row>;

TEST_P(SilentServer, EndsThePlayByTheOneAnswerWait) {
    const Row& row = GetParam();
    Support::RudeServer server("127.0.0.2");
    Support::RudeServer::Reply silent;
    silent.neverAnswers = true;
    server.set(row.path, silent);
    const Support::PathOutcome outcome =
        Support::playToTheEnd(Support::pathPlayArgs(QByteArray(row.kind), server, row.path), std::chrono::seconds(40));
    ASSERT_TRUE(outcome.ended) << "no end after " << outcome.endedMs << " ms";
    EXPECT_TRUE(outcome.events.contains("Error")) << outcome.events.join(' ').toStdString();
    EXPECT_FALSE(outcome.events.contains("EndOfMedia"));
    // Waited for once, for the answer wait, and no longer: not by another reader, nor by the start's time-out.
    EXPECT_EQ(server.requestCount(), 1);
    EXPECT_GE(outcome.endedMs, TransferPolicy::kAnswerWaitMs);
    EXPECT_LT(outcome.endedMs, TransferPolicy::kAnswerWaitMs + 3000);
}

INSTANTIATE_TEST_SUITE_P(EveryPath, SilentServer, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace
