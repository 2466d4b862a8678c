// Protected media played through the player: without its module, daemon or key it ends in the Error event with a
// line that says why.
#include "cas/casclientsimpl.h"
#include "cas/verimatrix.h"
#include "cas/verimatrixott.h"
#include "cas/widevine.h"
#include "cas/widevinemodule.h"
#include "cencdash.h"
#include "cencprogram.h"
#include "core/boardroot.h"
#include "dash/dashsession.h"
#include "dash/widevinedecrypters.h"
#include "hls/hlsplaylist_fixtures.h"
#include "hls/nginxserver.h"
#include "kestrel/player.h"
#include "kestrel/settings.h"
#include "licenceserver.h"
#include "platform/nexusplatform.h"
#include "support/media.h"
#include "support/rudeserver.h"
#include "support/wait.h"
#include "testscrambling.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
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
        // A new key manager, with no licence delegate, on a partition without a device certificate, and the
        // clear-key module asking for none: an earlier test in the process provisions the module and hands the
        // manager a delegate that would take every licence request.
        Widevine::destroyInstance();
        QFile::remove(WidevineModule::certificatePath());
        qunsetenv("CLEARKEY_NEEDS_CERTIFICATE");
        qunsetenv("CLEARKEY_PROVISIONING_URL");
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
        PlayArgs args;
        args.url = url;
        return endsInError(args);
    }
    bool endsInError(const PlayArgs& args) {
        events.clear();
        if (!Player::instance()->play(args))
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

    /// Plays `url` until `count` pictures were shown, their checksums going to a file; returns them, none when the
    /// request failed.
    QStringList picturesOf(const QUrl& url, int count) {
        const QString sink = dir.filePath(QStringLiteral("pictures-%1.md5").arg(++m_plays));
        NexusSim_SetVideoSink(NexusSim_VideoSink_eMd5, sink.toUtf8().constData());
        auto shown = [&] {
            QStringList md5s;
            for (const QByteArray& line : readFile(sink).split('\n')) {
                if (!line.isEmpty() && !line.startsWith('#'))
                    md5s << QString::fromLatin1(line.split(',').last().trimmed());
            }
            return md5s;
        };
        events.clear();
        const bool played =
            Player::instance()->play(url) &&
            waitFor([&] { return ended(Event_Error) || ended(Event_EndOfMedia) || shown().size() >= count; }, 30s) &&
            !ended(Event_Error);
        Player::instance()->stop();
        NexusSim_SetVideoSink(NexusSim_VideoSink_eNone, nullptr);
        return played ? shown() : QStringList();
    }

    QTemporaryDir dir;
    QList<QPair<Event, int>> events;
    int m_plays = 0;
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

namespace {

constexpr int kDashPictures = 50; // 2 s at 25 a second
const CencDash::Keys kDashKeys{CdmTesting::kKeyId, CdmTesting::kKey, CdmTesting::psshFor({CdmTesting::kKeyId})};

/// A clear presentation of ffmpeg's DASH muxer in `dir`/clear and its protected copy in `dir`/cenc; false when
/// either could not be made, or ffmpeg's own decryption of the copy does not give the clear pictures.
bool makeProtectedDash(const QString& dir, QStringList* pictures = nullptr) {
    const QString clear = dir + "/clear";
    const QString cenc = dir + "/cenc";
    if (!QDir().mkpath(clear) || !TestSupport::makeDash(clear, 2))
        return false;
    QDir().mkpath(cenc);
    for (const QString& name : QDir(clear).entryList(QDir::Files))
        QFile::copy(clear + "/" + name, cenc + "/" + name);
    if (!CencDash::protectPresentation(cenc, kDashKeys))
        return false;
    // The video track's segments one after the other are a fragmented file that ffmpeg can decrypt.
    auto joined = [](const QString& folder) {
        QByteArray bytes = readFile(folder + "/init-stream0.m4s");
        for (const QString& chunk : QDir(folder).entryList({"chunk-stream0-*.m4s"}, QDir::Files, QDir::Name))
            bytes += readFile(folder + "/" + chunk);
        writeFile(folder + "/video.mp4", bytes);
        return folder + "/video.mp4";
    };
    const QByteArray expected = runTool("ffmpeg", {"-v", "error", "-i", joined(clear), "-f", "framemd5", "-"});
    const QByteArray decrypted =
        runTool("ffmpeg", {"-v", "error", "-decryption_key", QString::fromLatin1(CdmTesting::kKey.toHex()), "-i",
                           joined(cenc), "-f", "framemd5", "-"});
    const QByteArray undecrypted = runTool("ffmpeg", {"-v", "quiet", "-i", joined(cenc), "-f", "framemd5", "-"});
    if (pictures) {
        for (const QByteArray& line : expected.split('\n')) {
            if (!line.isEmpty() && !line.startsWith('#'))
                *pictures << QString::fromLatin1(line.split(',').last().trimmed());
        }
    }
    return !expected.isEmpty() && decrypted == expected && undecrypted != expected;
}

/// "" when `shown` is `expected`, once and in order; else the count and the numbers of the expected pictures missing.
std::string missingPictures(const QStringList& shown, const QStringList& expected) {
    if (shown == expected)
        return {};
    QStringList missing;
    for (int i = 0; i < expected.size(); ++i) {
        if (!shown.contains(expected.at(i)))
            missing << QString::number(i);
    }
    return QStringLiteral("%1 of %2 pictures shown; missing: %3")
        .arg(shown.size())
        .arg(expected.size())
        .arg(missing.join(QLatin1Char(' ')))
        .toStdString();
}

} // namespace

// A protected presentation from nginx plays with the pictures of its clear twin: keys from a licence server on
// loopback after the device was provisioned once (its certificate kept across a restart of the manager), one
// licence request for the box that both tracks share; then the same with the application's delegate carrying the
// requests, and no HTTP.
TEST_F(ProtectedPlay, ProtectedDashPlaysThePicturesOfItsClearTwin) {
    QStringList clear;
    ASSERT_TRUE(makeProtectedDash(dir.path(), &clear)) << "the protected presentation does not decrypt with ffmpeg";
    ASSERT_EQ(clear.size(), kDashPictures);
    TestSupport::Nginx nginx(dir.path());
    ASSERT_TRUE(nginx.ready);
    installWidevineSampleDecrypters(); // the library does it when it is loaded; this program links it statically
    CdmTesting::useClearKeyModule();
    CdmTesting::LicenceServer server;
    qputenv("CLEARKEY_NEEDS_CERTIFICATE", "1");
    qputenv("CLEARKEY_PROVISIONING_URL", server.url("/provision").toUtf8());
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "provisioned" : "after a restart");
        ASSERT_TRUE(Settings::instance()->initCas(Settings::CasWidevine, {{"-url", server.url()}}));
        EXPECT_EQ(missingPictures(picturesOf(nginx.url("cenc/m.mpd"), kDashPictures), clear), "");
        EXPECT_EQ(server.count("/provision"), 1);
        EXPECT_EQ(server.count("/licence"), run + 1);
        Widevine::destroyInstance();
    }
    EXPECT_TRUE(QFile::exists(BoardRoot::path(QStringLiteral("/mnt/persistent/widevine/cert.bin"))));

    auto* delegate = new CdmTesting::LicenceDelegate;
    Settings::instance()->initCasDelegate(Settings::CasWidevine, delegate);
    ASSERT_TRUE(Settings::instance()->initCas(Settings::CasWidevine, {}));
    EXPECT_EQ(missingPictures(picturesOf(nginx.url("cenc/m.mpd"), kDashPictures), clear), "");
    EXPECT_EQ(delegate->count(0), 1);
    EXPECT_EQ(delegate->count(1), 0) << "the certificate is kept";
    EXPECT_EQ(server.heads().size(), 3) << "no HTTP with a delegate";
}

// A server that stalls in the middle of the first video segment, for longer than the decoder holds: the pictures
// before the stall and after it are all shown, in order; the decoder that ran dry keeps its reference pictures.
TEST_F(ProtectedPlay, AServerStalledInTheFirstSegmentLosesNoPicture) {
    QStringList clear;
    ASSERT_TRUE(makeProtectedDash(dir.path(), &clear));
    TestSupport::RudeServer server;
    server.serveFiles(dir.filePath("clear"));
    const QByteArray first = readFile(dir.filePath("clear/chunk-stream0-00001.m4s"));
    ASSERT_FALSE(first.isEmpty());
    server.set("/chunk-stream0-00001.m4s", TestSupport::RudeServer::Reply{200, first, {}, int(first.size() / 2), 1500});
    EXPECT_EQ(missingPictures(picturesOf(server.url("/m.mpd"), kDashPictures), clear), "");
}

// A licence server that takes its time to answer, yet well within the connect time-out, grants the keys.
TEST_F(ProtectedPlay, ALicenceServerSlowToAnswerGrantsTheKeys) {
    QStringList clear;
    ASSERT_TRUE(makeProtectedDash(dir.path(), &clear));
    TestSupport::Nginx nginx(dir.path());
    ASSERT_TRUE(nginx.ready);
    installWidevineSampleDecrypters();
    CdmTesting::useClearKeyModule();
    CdmTesting::LicenceServer server;
    server.answerAfterMs = 1500;
    ASSERT_TRUE(Settings::instance()->initCas(Settings::CasWidevine, {{"-url", server.url()}}));
    EXPECT_EQ(missingPictures(picturesOf(nginx.url("cenc/m.mpd"), kDashPictures), clear), "");
    EXPECT_EQ(server.count("/licence"), 1);
}

// Without its module the manager does not start, and a protected presentation ends in the Error event.
TEST_F(ProtectedPlay, ProtectedDashWithoutItsModuleEndsInError) {
    ASSERT_TRUE(makeProtectedDash(dir.path()));
    TestSupport::Nginx nginx(dir.path());
    ASSERT_TRUE(nginx.ready);
    installWidevineSampleDecrypters();
    qunsetenv("KESTREL_WIDEVINE_CDM");
    CdmTesting::LicenceServer server;
    EXPECT_FALSE(Settings::instance()->initCas(Settings::CasWidevine, {{"-url", server.url()}}));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(endsInError(nginx.url("cenc/m.mpd")));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("no content decryption module: protected content cannot play"), std::string::npos) << log;
    EXPECT_NE(log.find("cannot go on: a protected track cannot be decrypted"), std::string::npos) << log;
    EXPECT_EQ(log.find("missing for good or cannot be read"), std::string::npos) << log;
    EXPECT_TRUE(server.heads().isEmpty());
}

// A licence server that never answers holds only the injecting thread: the player's stop returns at once, for a
// transport stream and for a DASH presentation.
TEST_F(ProtectedPlay, StopDuringAStalledLicenceExchangeIsPrompt) {
    ASSERT_TRUE(makeProtectedDash(dir.path()));
    TestSupport::Nginx nginx(dir.path());
    ASSERT_TRUE(nginx.ready);
    using namespace CencTesting;
    const QString ts = dir.filePath("cenc.ts");
    writeFile(ts, cencProgram(makeStream(pesList(4, 4, CdmTesting::kKeyId, CdmTesting::kKey, CdmTesting::kOtherKeyId,
                                                 CdmTesting::kOtherKey)),
                              CdmTesting::psshFor({CdmTesting::kKeyId})));
    installWidevineSampleDecrypters();
    CdmTesting::useClearKeyModule();
    CdmTesting::LicenceServer server;
    server.stall = true;
    ASSERT_TRUE(Settings::instance()->initCas(Settings::CasWidevine, {{"-url", server.url()}}));
    int exchanges = 0;
    for (const QUrl& url : {QUrl::fromLocalFile(ts), nginx.url("cenc/m.mpd")}) {
        SCOPED_TRACE(url.toString().toStdString());
        ASSERT_TRUE(Player::instance()->play(url));
        ASSERT_TRUE(waitFor([&] { return server.heads().size() == exchanges + 1; }));
        ++exchanges;
        QElapsedTimer clock;
        clock.start();
        Player::instance()->stop();
        EXPECT_LT(clock.elapsed(), 1000);
        EXPECT_EQ(Widevine::instance()->sessionCount(), 0);
    }
}

namespace {

const CencDash::Keys kOtherDashKeys{CdmTesting::kOtherKeyId, CdmTesting::kOtherKey,
                                    CdmTesting::psshFor({CdmTesting::kOtherKeyId})};

/// Two periods of ffmpeg's DASH muxer in `dir`/m.mpd, the first protected with the test key and the second with the
/// other one, so that the second asks for a licence of its own mid-play; `pictures` receives the clear pictures.
bool makeKeyChangingDash(const QString& dir, QStringList* pictures) {
    if (!TestSupport::makePeriods(dir, {{}, {}}, pictures) || !CencDash::protectPresentation(dir + "/p0", kDashKeys) ||
        !CencDash::protectPresentation(dir + "/p1", kOtherDashKeys))
        return false;
    const QByteArray mpd = readFile(dir + "/m.mpd");
    const int second = mpd.indexOf("<Period id=\"p1\"");
    return second > 0 && writeFile(dir + "/m.mpd", CencDash::withProtection(mpd.left(second), kDashKeys) +
                                                       CencDash::withProtection(mpd.mid(second), kOtherDashKeys));
}

/// A common-encryption program of the tests' own (its samples no pictures) as the one segment of an HLS list in
/// `dir`/hls; the list's path under `dir`.
QString makeProtectedHls(const QString& dir) {
    using namespace CencTesting;
    const Stream stream =
        makeStream(pesList(4, 0, CdmTesting::kKeyId, CdmTesting::kKey, CdmTesting::kOtherKeyId, CdmTesting::kOtherKey));
    if (!QDir().mkpath(dir + "/hls") ||
        !writeFile(dir + "/hls/s0.ts", cencProgram(stream, CdmTesting::psshFor({CdmTesting::kKeyId}))) ||
        !writeFile(dir + "/hls/index.m3u8", "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n"
                                            "#EXTINF:1.0,\ns0.ts\n#EXT-X-ENDLIST\n"))
        return {};
    return QStringLiteral("hls/index.m3u8");
}

} // namespace

// Keys that cannot be had end the play in the Error event with a line that says why, after a few licence requests
// a second apart at most: before the first picture, and at a key change mid-play after the pictures of the first
// key were all shown; in DASH, and in the transport-stream segments of HLS. A refusal, an answer that is no licence,
// a server that cannot be reached or keeps silent. The refusal belongs to the play that met it: the next play asks
// the licence server again.
TEST_F(ProtectedPlay, KeysThatCannotBeHadEndThePlayInErrorAfterFewRequests) {
    QStringList clear;
    ASSERT_TRUE(makeKeyChangingDash(dir.path(), &clear));
    ASSERT_EQ(clear.size(), 2 * kDashPictures);
    const QString hls = makeProtectedHls(dir.path());
    ASSERT_FALSE(hls.isEmpty());
    TestSupport::Nginx nginx(dir.path());
    ASSERT_TRUE(nginx.ready);
    installWidevineSampleDecrypters();
    CdmTesting::useClearKeyModule();
    using Server = CdmTesting::LicenceServer;
    constexpr int kUnreachable = -1;
    struct Row {
        const char* name;
        int granted; ///< licences given before the refusals
        int refusal;
        const char* line;
        bool hls = false;
    } rows[] = {
        {"403 at the start", 0, 403, "the licence server answered HTTP 403"},
        {"404 at the start", 0, 404, "the licence server answered HTTP 404"},
        {"500 at the start", 0, 500, "the licence server answered HTTP 500"},
        {"no licence at the start", 0, Server::kNoLicence, "is not a licence"},
        {"silence at the start", 0, Server::kSilence, "did not answer within"},
        {"unreachable at the start", 0, kUnreachable, "cannot be reached"},
        {"403 at the key change", 1, 403, "the licence server answered HTTP 403"},
        {"no licence at the key change", 1, Server::kNoLicence, "is not a licence"},
        {"silence at the key change", 1, Server::kSilence, "did not answer within"},
        {"HLS, 403 at the start", 0, 403, "the licence server answered HTTP 403", true},
        {"HLS, no licence at the start", 0, Server::kNoLicence, "is not a licence", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Widevine::destroyInstance(); // a manager that remembers no refusal
        Server server;
        server.grantFirst = row.granted;
        server.refusal = row.refusal;
        const QString url = row.refusal == kUnreachable ? QStringLiteral("http://127.0.0.1:9/licence") : server.url();
        ASSERT_TRUE(Settings::instance()->initCas(Settings::CasWidevine, {{"-url", url}}));
        const QString sink = dir.filePath(QStringLiteral("refused-%1.md5").arg(++m_plays));
        NexusSim_SetVideoSink(NexusSim_VideoSink_eMd5, sink.toUtf8().constData());
        PlayArgs played;
        played.url = nginx.url(row.hls ? hls : QStringLiteral("m.mpd"));
        played.probe = row.hls; // as an application does for http
        testing::internal::CaptureStderr();
        QElapsedTimer clock;
        clock.start();
        EXPECT_TRUE(endsInError(played));
        const qint64 ms = clock.elapsed();
        const std::string log = testing::internal::GetCapturedStderr();
        Player::instance()->stop();
        NexusSim_SetVideoSink(NexusSim_VideoSink_eNone, nullptr);
        QStringList shown;
        for (const QByteArray& line : readFile(sink).split('\n')) {
            if (!line.isEmpty() && !line.startsWith('#'))
                shown << QString::fromLatin1(line.split(',').last().trimmed());
        }
        EXPECT_EQ(missingPictures(shown, clear.mid(0, row.granted * kDashPictures)), "");
        EXPECT_NE(log.find("the presentation cannot go on: a protected track cannot be decrypted; "), std::string::npos)
            << log;
        EXPECT_NE(log.find(row.line), std::string::npos) << log;
        EXPECT_LE(server.count("/licence"), row.granted + Widevine::kLicenceTries);
        EXPECT_LT(ms, 15000);
        if (row.refusal == kUnreachable)
            continue;
        const int asked = server.count("/licence");
        ASSERT_TRUE(Player::instance()->play(played));
        EXPECT_TRUE(waitFor([&] { return server.count("/licence") > asked; }, 10s)) << "the next play asks again";
        Player::instance()->stop();
    }
}

// A scrambled file read in blocks that cut its packets plays to its end with every picture of its clear source; one
// whose keys stop halfway (its control packets name a key the descrambler lacks) shows the pictures before and
// ends in the Error event saying why, not at the end of the media; also when the player hears late that a decoder
// started.
TEST_F(ProtectedPlay, AScrambledFilePlaysToItsEndOrEndsInErrorWhereItsKeysStop) {
    const QString clear = makeMedia("play-clear-6s.ts", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=6",
                                                         "-f", "lavfi", "-i", "sine=frequency=440:duration=6", "-c:v",
                                                         "mpeg2video", "-c:a", "mp2", "-f", "mpegts"});
    ASSERT_FALSE(clear.isEmpty());
    const QByteArray bytes = readFile(clear);
    QProcess daemon;
    daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    daemon.start(QStringLiteral(TEST_DESCRAMBLER_DAEMON),
                 {"--socket", BoardRoot::path(QStringLiteral("/var/run/vmxmod.sock")), "--key",
                  QStringLiteral("%1:%2").arg(kKeyNumber).arg(QString::fromLatin1(kKey.toHex()))});
    ASSERT_TRUE(daemon.waitForStarted());
    ASSERT_TRUE(waitFor([&] { return daemon.canReadLine(); }));
    ASSERT_TRUE(Settings::instance()->initCas(Settings::CasVerimatrix, {}));
    const QStringList reference = picturesOf(QUrl::fromLocalFile(clear), 150);
    ASSERT_EQ(reference.size(), 150);
    const int half = bytes.size() / 2 / 188 * 188;
    const QByteArray keysStop =
        TestScrambling::scrambleStream(bytes.left(half), kPmtPid, kCaPid, kKeyNumber, kKey) +
        TestScrambling::scrambleStream(bytes.mid(half), kPmtPid, kCaPid, kKeyNumber + 1, CdmTesting::kOtherKey);
    struct Row {
        const char* name;
        QByteArray scrambled;
        bool toTheEnd;
        unsigned callbackDelayMs = 0; ///< how late the player hears what the decoders do, their start first
    } rows[] = {
        {"one key throughout", TestScrambling::scrambleStream(bytes, kPmtPid, kCaPid, kKeyNumber, kKey), true},
        {"its keys stop halfway", keysStop, false},
        // As on a busy box: the failure overtakes the word that the decoders started, which is no sign that they
        // hold nothing to show.
        {"its keys stop halfway, the decoders' start heard late", keysStop, false, 8000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NexusSim_SetDecoderCallbackDelay(row.callbackDelayMs, row.callbackDelayMs);
        const QString path = dir.filePath(QStringLiteral("scrambled-%1.ts").arg(++m_plays));
        writeFile(path, row.scrambled);
        const QString sink = path + ".md5";
        NexusSim_SetVideoSink(NexusSim_VideoSink_eMd5, sink.toUtf8().constData());
        testing::internal::CaptureStderr();
        events.clear();
        ASSERT_TRUE(Player::instance()->play(QUrl::fromLocalFile(path)));
        EXPECT_TRUE(waitFor([&] { return ended(Event_Error) || ended(Event_EndOfMedia); }, 20s));
        const std::string log = testing::internal::GetCapturedStderr();
        Player::instance()->stop();
        NexusSim_SetDecoderCallbackDelay(0, 0);
        NexusSim_SetVideoSink(NexusSim_VideoSink_eNone, nullptr);
        const QStringList shown = TestSupport::md5Column(readFile(sink));
        if (row.toTheEnd) {
            EXPECT_TRUE(ended(Event_EndOfMedia) && !ended(Event_Error));
            EXPECT_EQ(missingPictures(shown, reference), "");
        } else {
            EXPECT_TRUE(ended(Event_Error) && !ended(Event_EndOfMedia));
            EXPECT_NE(log.find("nothing descrambles it any more: the descrambler's keys stopped"), std::string::npos)
                << log;
            // The pictures of the first half, up to the one its last packets complete.
            EXPECT_GE(shown.size(), 70);
            EXPECT_EQ(missingPictures(shown, reference.mid(0, shown.size())), "");
        }
    }
    Settings::instance()->termCas();
    daemon.kill();
    daemon.waitForFinished();
}
