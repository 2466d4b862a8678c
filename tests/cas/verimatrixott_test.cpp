#include "cas/casclientsimpl.h"
#include "cas/verimatrixlogger.h"
#include "cas/verimatrixott.h"
#include "core/boardroot.h"
#include "hls/aesdecrypt.h"
#include "hls/hlscollection.h"
#include "hls/hlsplaylist_fixtures.h"
#include "hls/injectorhls.h"
#include "kestrel/settings.h"
#include "support/media.h"
#include "support/wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <dlfcn.h>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

namespace {

const QByteArray kKeyA = QByteArray::fromHex("00112233445566778899aabbccddeeff");
const QByteArray kKeyB = QByteArray::fromHex("ffeeddccbbaa99887766554433221100");

// The clear-key module with a store of its own; the client id comes from the loopback interface.
class OttKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("KESTREL_VIEWRIGHT_MODULE", TEST_OTT_MODULE);
        qputenv("KESTREL_CLIENT_ID_INTERFACE", "lo");
        store = m_dir.path();
        setKeys({{"ott://keys/a", kKeyA.toHex()}, {"ott://keys/b", kKeyB.toHex()}});
    }
    void TearDown() override { VerimatrixOtt::destroyInstance(); }

    void setKeys(const QList<QPair<QByteArray, QByteArray>>& keys) {
        QByteArray text;
        for (const auto& key : keys)
            text += key.first + ' ' + key.second + '\n';
        writeFile(store + "/keys", text);
    }
    QVariantMap params() const { return {{"-url", "vcas.example"}, {"-path", store}, {"-company", "test"}}; }

    QTemporaryDir m_dir;
    QString store;
};

} // namespace

TEST_F(OttKeyTest, TwoCallersEachGetTheirOwnKey) {
    VerimatrixOtt* client = VerimatrixOtt::instance();
    ASSERT_TRUE(client->init(params()));
    for (int round = 0; round < 20; ++round) {
        QByteArray a;
        QByteArray b;
        std::thread first([&] { a = client->getKey("ott://keys/a"); });
        std::thread second([&] { b = client->getKey("ott://keys/b"); });
        first.join();
        second.join();
        ASSERT_EQ(a, kKeyA);
        ASSERT_EQ(b, kKeyB);
    }
    // The module provisioned the device once, and wrote its log with the client id through the host functions.
    EXPECT_TRUE(QFile::exists(store + "/provisioned"));
    const QByteArray log = readFile(BoardRoot::path(QStringLiteral("/var/log/clearkey-ott.log")));
    EXPECT_TRUE(log.contains("clearkey: client id 00:00:00:00:00:00")) << log.constData();
}

TEST_F(OttKeyTest, LibraryCodesFailTheRequest) {
    VerimatrixOtt* client = VerimatrixOtt::instance();
    ASSERT_TRUE(client->init(params()));
    setKeys({{"ott://keys/a", kKeyA.toHex()}, {"ott://keys/refused", "code:35"}});
    EXPECT_TRUE(client->getKey("ott://keys/refused").isEmpty());
    EXPECT_TRUE(client->getKey("ott://keys/unknown").isEmpty());
    // An expired certificate provisions again; a server that cannot be reached fails the request.
    writeFile(store + "/check", "33");
    EXPECT_EQ(client->getKey("ott://keys/a"), kKeyA);
    writeFile(store + "/check", "1");
    EXPECT_TRUE(client->getKey("ott://keys/a").isEmpty());
    EXPECT_EQ(client->getKey("ott://keys/a"), kKeyA);
}

TEST_F(OttKeyTest, AbortReturnsWhileTheLibraryBlocks) {
    VerimatrixOtt* client = VerimatrixOtt::instance();
    ASSERT_TRUE(client->init(params()));
    setKeys({{"ott://keys/slow", "block"}, {"ott://keys/a", kKeyA.toHex()}});
    bool abort = false;
    std::atomic<bool> returned{false};
    QByteArray key = "unset";
    std::thread caller([&] {
        client->setAbortFlag(&abort);
        key = client->getKey("ott://keys/slow");
        client->setAbortFlag(nullptr);
        returned = true;
    });
    EXPECT_FALSE(waitFor([&] { return returned.load(); }, std::chrono::milliseconds(300)));
    __atomic_store_n(&abort, true, __ATOMIC_RELEASE); // the flag is read on the waiting thread
    EXPECT_TRUE(waitFor([&] { return returned.load(); }, std::chrono::milliseconds(2000)));
    caller.join();
    EXPECT_TRUE(key.isEmpty());
    // The next caller is served once the library is free, and gets its own key, not the abandoned one.
    EXPECT_EQ(client->getKey("ott://keys/a"), kKeyA);
}

TEST_F(OttKeyTest, SettingsAndModuleAreRequired) {
    VerimatrixOtt* client = VerimatrixOtt::instance();
    EXPECT_FALSE(client->init({{"-url", "vcas.example"}}));
    EXPECT_TRUE(client->getKey("ott://keys/a").isEmpty());
    EXPECT_EQ(client->errCodeToString(33), "Certificate expired");
    EXPECT_EQ(client->errCodeToString(-1), "unkown error (-1)");
    VerimatrixOtt::destroyInstance();
    qputenv("KESTREL_VIEWRIGHT_MODULE", "relative/module.so");
    EXPECT_FALSE(VerimatrixOtt::instance()->init(params()));
    VerimatrixOtt::destroyInstance();
    qunsetenv("KESTREL_VIEWRIGHT_MODULE");
    EXPECT_FALSE(VerimatrixOtt::instance()->init(params()));
}

// A process linked with the library (here: the module loaded into the global scope first) needs no module setting.
TEST_F(OttKeyTest, TheLibraryOfTheProcessComesBeforeAnyModule) {
    ASSERT_NE(::dlopen(TEST_OTT_MODULE, RTLD_NOW | RTLD_GLOBAL), nullptr) << ::dlerror();
    qunsetenv("KESTREL_VIEWRIGHT_MODULE");
    VerimatrixOtt* client = VerimatrixOtt::instance();
    ASSERT_TRUE(client->init(params()));
    EXPECT_EQ(client->getKey("ott://keys/a"), kKeyA);
}

TEST_F(OttKeyTest, HostLogRollsOverAndClientIdIsCached) {
    VerimatrixLogger* logger = VerimatrixLogger::instance(); // one per process: its counts run on across tests
    const auto rotations = logger->rotations();
    const auto written = logger->bytesWritten();
    ASSERT_TRUE(logger->open(QStringLiteral("vmx.log")));
    const QString path = BoardRoot::path(QStringLiteral("/var/log/vmx.log"));
    logger->setLogRolloverSize(100);
    const QByteArray line(59, 'x');
    logger->writeMessage(line.constData(), nullptr);
    EXPECT_EQ(QFileInfo(path).size(), 60);
    logger->writeMessage(nullptr, line.constData());
    EXPECT_EQ(QFileInfo(path).size(), 0);
    EXPECT_EQ(logger->rotations() - rotations, 1);
    EXPECT_EQ(logger->bytesWritten() - written, 120);
    EXPECT_FALSE(logger->open(QString()));

    const unsigned char* id = nullptr;
    int length = 0;
    EXPECT_EQ(GetClientUniqueID(&id, nullptr), -1);
    ASSERT_EQ(GetClientUniqueID(&id, &length), 0);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(id), length), "00:00:00:00:00:00");
    EXPECT_EQ(FreeClientUniqueID(nullptr), 0);
    qputenv("KESTREL_CLIENT_ID_INTERFACE", "nosuch0");
    EXPECT_EQ(GetClientUniqueID(&id, &length), -1);
}

// Segments that ffmpeg encrypted under two keys in turn decrypt, through the OTT client, to ffmpeg's clear segments.
TEST_F(OttKeyTest, RotatingKeysOfAnHlsPresentationDecrypt) {
    installCasClients();
    ASSERT_TRUE(Settings::instance()->initCas(Settings::CasVerimatrixOtt, params()));
    QTemporaryDir dir;
    QByteArray playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n";
    QByteArray expected;
    const QByteArray iv = "000102030405060708090a0b0c0d0e0f";
    for (const auto& [name, key] : {std::pair<QByteArray, QByteArray>{"a", kKeyA}, {"b", kKeyB}}) {
        const QString out = dir.filePath(QString::fromLatin1(name));
        QDir().mkpath(out);
        writeFile(out + "/key.bin", key);
        writeFile(out + "/keyinfo", "ott://keys/" + name + "\n" + out.toUtf8() + "/key.bin\n" + iv + "\n");
        ASSERT_FALSE(
            runTool("ffmpeg", ffmpegHlsArgs(4, 2, {"-hls_playlist_type", "vod", "-hls_key_info_file", out + "/keyinfo"},
                                            out + "/index.m3u8"))
                .isNull());
        for (const QByteArray& line : readFile(out + "/index.m3u8").split('\n')) {
            if (line.startsWith("#EXT-X-KEY") || line.startsWith("#EXTINF"))
                playlist += line + '\n';
            else if (!line.isEmpty() && !line.startsWith('#')) {
                playlist += name + '/' + line + '\n';
                expected += runTool("openssl", {"enc", "-d", "-aes-128-cbc", "-K", QString::fromLatin1(key.toHex()),
                                                "-iv", QString::fromLatin1(iv), "-in", out + "/" + line});
            }
        }
    }
    playlist += "#EXT-X-ENDLIST\n";
    ASSERT_EQ(playlist.count("#EXT-X-KEY"), 2);
    writeFile(dir.filePath("index.m3u8"), playlist);
    ASSERT_GT(expected.size(), 1000);

    HlsCollection collection(nullptr, QUrl::fromLocalFile(dir.filePath("index.m3u8")),
                             QUrl::fromLocalFile(dir.filePath("index.m3u8")), "agent", false);
    ASSERT_TRUE(collection.open(static_cast<UriSource*>(nullptr)));
    const QList<HlsFile*> files = collection.getPlaylists(collection.selectInitialPlaylistIndex(-1));
    ASSERT_FALSE(files.isEmpty());
    files.first()->setPosition(0, HlsFile::Nearest);
    EXPECT_EQ(readWhole(*files.first(), 8000), expected);
    Settings::destroyInstance();
}

// The library blocks in a key retrieval of an HLS segment: the injector's stop returns without waiting for it.
TEST_F(OttKeyTest, HlsStopWhileTheModuleBlocksIsPrompt) {
    installCasClients();
    setKeys({{"ott://keys/a", "block"}});
    ASSERT_TRUE(Settings::instance()->initCas(Settings::CasVerimatrixOtt, params()));
    QTemporaryDir dir;
    writeFile(dir.filePath("key.bin"), kKeyA);
    writeFile(dir.filePath("keyinfo"), "ott://keys/a\n" + dir.filePath("key.bin").toUtf8() + "\n");
    ASSERT_FALSE(
        runTool("ffmpeg",
                ffmpegHlsArgs(2, 1, {"-hls_playlist_type", "vod", "-hls_key_info_file", dir.filePath("keyinfo")},
                              dir.filePath("index.m3u8")))
            .isNull());
    InjectorHLS injector(nullptr);
    ASSERT_TRUE(injector.start(QUrl::fromLocalFile(dir.filePath("index.m3u8")), 0.0, 0xFFFF, 0xFFFF));
    ASSERT_TRUE(waitFor([&] { return QFile::exists(store + "/blocking"); }));
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(injector.stop());
    EXPECT_LT(clock.elapsed(), 1000);
    Settings::destroyInstance();
}
