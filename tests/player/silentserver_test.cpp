// A server that accepts every connection and never answers: every path (an HLS list, a DASH manifest, MP4 and TS
// over HTTP, TS from the box's own server, a recording) ends in Error by the one answer wait, in about the same time,
// on one connection, without asking again and again. A list or manifest that stalls for good halfway ends the play
// by the one stall rule, and a host where nothing listens ends every path at once.

#include "everypath.h"
#include "sources/scriptedserver.h"
#include "sources/transferpolicy.h"
#include "support/media.h"

using namespace Kestrel;
namespace Support = Kestrel::TestSupport;

namespace {

struct Row {
    const char* name;
    const char* kind;    // "hls", "dash", "mp4", "ts" or "recorder"
    const char* path;    // what is asked for
    const char* address; // where the server listens: the box itself is served by a reader of its own
};

const Row kRows[] = {
    {"Hls", "hls", "/index.m3u8", "127.0.0.2"},      {"Dash", "dash", "/m.mpd", "127.0.0.2"},
    {"Mp4", "mp4", "/clip.mp4", "127.0.0.2"},        {"Ts", "ts", "/clip.ts", "127.0.0.2"},
    {"TsFromTheBox", "ts", "/clip.ts", "127.0.0.1"}, {"Recorder", "recorder", "/stream.ts", "127.0.0.2"},
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

using SilentServer = Support::EveryPathTest<Row>;

TEST_P(SilentServer, EndsByTheOneAnswerWait) {
    const Row& row = GetParam();
    Support::RudeServer server(row.address);
    Support::RudeServer::Reply silent;
    silent.neverAnswers = true;
    server.set(row.path, silent);
    const QByteArray kind(row.kind);
    const Support::PathOutcome outcome =
        kind == "recorder"
            ? Support::recordToTheEnd(server.url(row.path), dir.filePath("show.ts"))
            : Support::playToTheEnd(Support::pathPlayArgs(kind, server, row.path), std::chrono::seconds(40));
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

namespace {

struct ManifestRow {
    const char* name;
    const char* kind;     // "hls" or "dash"
    const char* manifest; // the path of the list or manifest, which stalls for good halfway
};

const ManifestRow kManifests[] = {
    {"HlsList", "hls", "/index.m3u8"},
    {"DashManifest", "dash", "/m.mpd"},
};

void PrintTo(const ManifestRow& row, std::ostream* out) {
    *out << row.name;
}

using StalledManifest = Support::EveryPathTest<ManifestRow>;

TEST_P(StalledManifest, EndsByTheOneStallRule) {
    const ManifestRow& row = GetParam();
    ASSERT_TRUE(Support::makePresentation(QString::fromLatin1(row.kind), dir.path(), 4));
    Support::RudeServer server("127.0.0.2");
    ASSERT_GT(Support::serveStalledHalfway(server, dir.path(), row.manifest, false), 0);
    const Support::PathOutcome outcome =
        Support::playToTheEnd(Support::pathPlayArgs(QByteArray(row.kind), server, row.manifest));
    ASSERT_TRUE(outcome.ended) << "no end after " << outcome.endedMs << " ms";
    EXPECT_TRUE(outcome.events.contains("Error")) << outcome.events.join(' ').toStdString();
    EXPECT_FALSE(outcome.events.contains("EndOfMedia"));
    // Taken up again once, then given up, and not waited for any longer by the reader of the list.
    EXPECT_LE(server.hits(row.manifest), 1 + TransferPolicy::kStallResumes);
    EXPECT_GE(outcome.endedMs, TransferPolicy::kGiveUpMs);
    EXPECT_LT(outcome.endedMs, TransferPolicy::kGiveUpMs + 3000);
}

INSTANTIATE_TEST_SUITE_P(EveryPath, StalledManifest, ::testing::ValuesIn(kManifests),
                         [](const ::testing::TestParamInfo<ManifestRow>& info) {
                             return std::string(info.param.name);
                         });

} // namespace

namespace {

using NothingListens = Support::EveryPathTest<Row>;

// Nothing listens where the URL points: every connection is refused at once. A refusal is asked for once: every
// path ends in Error at once, where the HTTP client tried again every 5 s until its reader's own limit (5 s for MP4
// and TS, 6 s for TS from the box, 12 s for a recording).
TEST_P(NothingListens, EndsAtOnceAsARefusal) {
    const Row& row = GetParam();
    const QByteArray kind(row.kind);
    const QUrl url(QStringLiteral("http://%1:%2%3")
                       .arg(QLatin1String(row.address))
                       .arg(Support::freePort())
                       .arg(QLatin1String(row.path)));
    Support::PathOutcome outcome;
    if (kind == "recorder") {
        outcome = Support::recordToTheEnd(url, dir.filePath("show.ts"));
    } else {
        PlayerTypes::PlayArgs args;
        args.url = url;
        if (kind == "dash")
            args.url.setScheme(QStringLiteral("dash"));
        args.probe = kind == "hls";
        outcome = Support::playToTheEnd(args);
    }
    ASSERT_TRUE(outcome.ended) << "no end after " << outcome.endedMs << " ms";
    EXPECT_TRUE(outcome.events.contains("Error")) << outcome.events.join(' ').toStdString();
    EXPECT_FALSE(outcome.events.contains("EndOfMedia"));
    EXPECT_LT(outcome.endedMs, TransferPolicy::kRetrySpacingMs) << "not asked again";
}

INSTANTIATE_TEST_SUITE_P(EveryPath, NothingListens, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace
