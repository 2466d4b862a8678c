// Protected media played through the player: without its module, daemon or key it ends in the Error event with a
// line that says why.
#include "cas/casclientsimpl.h"
#include "cas/verimatrix.h"
#include "cas/verimatrixott.h"
#include "cas/widevine.h"
#include "cencprogram.h"
#include "core/boardroot.h"
#include "hls/hlsplaylist_fixtures.h"
#include "kestrel/player.h"
#include "kestrel/settings.h"
#include "licenceserver.h"
#include "platform/nexusplatform.h"
#include "support/media.h"
#include "support/wait.h"
#include "testscrambling.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <nexus_sim.h>

#include <sys/shm.h>
#include <unistd.h>

using namespace Kestrel;
using namespace Kestrel::PlayerTypes;
using namespace std::chrono_literals;
using Kestrel::TestSupport::makeMedia;
using Kestrel::TestSupport::readFile;
using Kestrel::TestSupport::runTool;
using Kestrel::TestSupport::waitFor;
using Kestrel::TestSupport::writeFile;

namespace {

const QByteArray kKey = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
constexpr int kKeyNumber = 7;
constexpr std::uint16_t kPmtPid = 0x1000;
constexpr std::uint16_t kCaPid = 0x0500;

/// The player facade with the events of one play request kept.
class ProtectedPlay : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
        NexusSim_SetPresentImmediately(true);
        installCasClients();
        // A segment key of this process alone, so that test processes run side by side; removed after.
        m_shmKey = 0x4c000000u | (std::uint32_t(::getpid()) & 0xFFFFFFu);
        qputenv("KESTREL_VMX_SHM_KEY", QByteArray::number(m_shmKey, 16));
        QDir().mkpath(BoardRoot::path(QStringLiteral("/var/run")));
        QObject::connect(Player::instance(), &Player::event, Player::instance(),
                         [this](Event e, int value) { events << qMakePair(e, value); });
    }
    void TearDown() override {
        Player::instance()->stop();
        Player::destroyInstance();
        Verimatrix::destroyInstance();
        VerimatrixOtt::destroyInstance();
        const int id = ::shmget(key_t(m_shmKey), 0, 0);
        if (id >= 0)
            ::shmctl(id, IPC_RMID, nullptr);
    }

    bool ended(Event kind) const {
        return std::any_of(events.begin(), events.end(), [kind](const auto& e) { return e.first == kind; });
    }
    /// Plays `url`; true when the request ends in Error (and not at the end of the media) in good time.
    bool endsInError(const QUrl& url) {
        events.clear();
        if (!Player::instance()->play(url))
            return false;
        const bool over = waitFor([&] { return ended(Event_Error) || ended(Event_EndOfMedia); }, 30s);
        return over && ended(Event_Error) && !ended(Event_EndOfMedia);
    }

    /// A scrambled copy of a short clear program; its path.
    QString scrambledFile() {
        const QString clear = makeMedia("play-clear.ts", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=1",
                                                          "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:v",
                                                          "mpeg2video", "-c:a", "mp2", "-f", "mpegts"});
        if (clear.isEmpty())
            return {};
        const QString path = dir.filePath("scrambled.ts");
        writeFile(path, TestScrambling::scrambleStream(readFile(clear), kPmtPid, kCaPid, kKeyNumber, kKey));
        return path;
    }

    /// A presentation whose key is for the OTT client ("ott://keys/a"); the playlist's path.
    QString ottPresentation() {
        const QString out = dir.filePath("ott");
        QDir().mkpath(out);
        writeFile(out + "/key.bin", kKey);
        writeFile(out + "/keyinfo", "ott://keys/a\n" + out.toUtf8() + "/key.bin\n");
        const QByteArray made = runTool(
            "ffmpeg",
            TestSupport::ffmpegHlsArgs(2, 1, {"-hls_playlist_type", "vod", "-hls_key_info_file", out + "/keyinfo"},
                                       out + "/index.m3u8"));
        return made.isNull() ? QString() : out + "/index.m3u8";
    }

    QTemporaryDir dir;
    QList<QPair<Event, int>> events;
    std::uint32_t m_shmKey = 0;
};

} // namespace

TEST_F(ProtectedPlay, WithoutDescramblerModuleOrKeyTheRequestEndsInError) {
    const QString scrambled = scrambledFile();
    const QString ott = ottPresentation();
    ASSERT_FALSE(scrambled.isEmpty());
    ASSERT_FALSE(ott.isEmpty());
    struct Row {
        const char* name;
        std::function<void()> prepare;
        QString path;
        const char* line;
    } rows[] = {
        {"scrambled, no descrambler", [] {}, scrambled, "no descrambler is enabled"},
        {"scrambled, the daemon absent",
         [] { ASSERT_TRUE(Settings::instance()->initCas(Settings::CasVerimatrix, {})); }, scrambled,
         "no key came from the descrambler"},
        {"OTT keys, no module",
         [] {
             qunsetenv("KESTREL_VIEWRIGHT_MODULE");
             EXPECT_FALSE(Settings::instance()->initCas(Settings::CasVerimatrixOtt, {{"-url", "vcas.invalid"}}));
         },
         ott, "no key source can give the key of"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.prepare();
        testing::internal::CaptureStderr();
        const bool error = endsInError(QUrl::fromLocalFile(row.path));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(error) << log;
        EXPECT_NE(log.find(row.line), std::string::npos) << log;
        Player::instance()->stop();
        Settings::instance()->termCas();
    }
}

// A licence server that never answers holds only the injecting thread: the player's stop returns at once.
TEST_F(ProtectedPlay, StopDuringAStalledLicenceExchangeIsPrompt) {
    CdmTesting::useClearKeyModule();
    CdmTesting::LicenceServer server;
    server.stall = true;
    ASSERT_TRUE(Settings::instance()->initCas(Settings::CasWidevine, {{"-url", server.url()}}));
    using namespace CencTesting;
    const QString path = dir.filePath("cenc.ts");
    writeFile(path, cencProgram(makeStream(pesList(4, 4, CdmTesting::kKeyId, CdmTesting::kKey, CdmTesting::kOtherKeyId,
                                                   CdmTesting::kOtherKey)),
                                CdmTesting::psshFor({CdmTesting::kKeyId})));
    ASSERT_TRUE(Player::instance()->play(QUrl::fromLocalFile(path)));
    ASSERT_TRUE(waitFor([&] { return server.heads().size() == 1; }));
    QElapsedTimer clock;
    clock.start();
    Player::instance()->stop();
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_EQ(Widevine::instance()->sessionCount(), 0);
}
