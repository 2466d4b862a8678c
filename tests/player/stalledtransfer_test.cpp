// A server that stalls one transfer at the same byte on every request, for good, with ranges or without: every
// path gives the transfer up by the one rule, plays what came and goes on to its end.

#include "kestrel/playertypes.h"
#include "platform/nexusplatform.h"
#include "player/playerimpl.h"
#include "sources/transferpolicy.h"
#include "support/media.h"
#include "support/rudeserver.h"
#include "support/wait.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <nexus_sim.h>

using namespace Kestrel;
using namespace Kestrel::PlayerTypes;
namespace Support = Kestrel::TestSupport;

namespace {

constexpr int kSeconds = 6;
constexpr int kPictures = kSeconds * 25;

struct Row {
    const char* name;
    const char* kind;    // "hls", "dash", "mp4" or "ts"
    const char* stalled; // the path of the transfer that stalls
    bool ranges;         // whether the server answers ranges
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
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class StalledTransfer : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
        NexusSim_SetPresentImmediately(true);
        ASSERT_TRUE(dir.isValid());
    }
    void TearDown() override {
        NexusSim_SetPresentImmediately(false);
        NexusPlatform::instance()->term();
    }

    QTemporaryDir dir;
};

TEST_P(StalledTransfer, IsGivenUpAndThePlayGoesOnToItsEnd) {
    const Row& row = GetParam();
    ASSERT_TRUE(Support::makePresentation(QString::fromLatin1(row.kind), dir.path(), kSeconds));
    Support::RudeServer server("127.0.0.2"); // not the box itself, whose transport streams play live
    server.serveFiles(dir.path());
    const QByteArray body = Support::readFile(dir.path() + QString::fromLatin1(row.stalled));
    ASSERT_FALSE(body.isEmpty());
    Support::RudeServer::Reply stalled{200, body, {}};
    stalled.stallAt = body.size() / 2;
    stalled.stallMs = Support::RudeServer::kForGood;
    stalled.ranges = row.ranges;
    server.set(row.stalled, stalled);

    PlayArgs args;
    const QByteArray kind(row.kind);
    args.url = server.url(kind == "hls" ? "/index.m3u8" : kind == "dash" ? "/m.mpd" : row.stalled);
    if (kind == "dash")
        args.url.setScheme(QStringLiteral("dash"));
    args.probe = kind == "hls";

    PlayerImpl engine;
    QStringList events;
    QObject::connect(&engine, &PlayerImpl::event, &engine, [&](Event e, int) { events << eventName(e); });
    const unsigned before = NexusSim_PicturesPresented();
    ASSERT_TRUE(engine.play(args));
    // Generous: the rule gives a stalled transfer up within seconds.
    const bool ended = Support::waitFor([&] { return events.contains("EndOfMedia") || events.contains("Error"); },
                                        std::chrono::seconds(40));
    const int shown = int(NexusSim_PicturesPresented() - before);
    engine.stop();

    ASSERT_TRUE(ended) << shown << " pictures, then nothing; " << server.hits(row.stalled) << " requests of "
                       << row.stalled;
    EXPECT_TRUE(events.contains("EndOfMedia")) << events.join(' ').toStdString();
    EXPECT_FALSE(events.contains("Error")) << events.join(' ').toStdString();
    // What came is shown: at least the half before the stall.
    EXPECT_GE(shown, kPictures / 2 - 25) << "pictures shown";
    // Asked for, taken up again from where it stood, then given up: not asked for again and again (a reader that
    // seeks, to the end for a duration and back, asks once for each place).
    EXPECT_LE(server.hits(row.stalled), 3 * (1 + TransferPolicy::kStallResumes));
}

INSTANTIATE_TEST_SUITE_P(EveryPath, StalledTransfer, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace
