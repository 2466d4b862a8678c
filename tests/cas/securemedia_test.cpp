/*
 * Runs the SecureMedia wrapper against a test client module that writes the calls it gets to a
 * trace file, so the tests can check the order of calls as well as the results. The fixture sets
 * the environment and writes the key file before a test first asks for the instance. Since init()
 * returns while the client is still starting on another thread, a test waits for enabled() or for
 * a number of trace lines before it goes on. The start and shutdown tests compare trace positions,
 * and the playback test compares decoded bytes with those of the clear source.
 */
#include "cas/securemedia.h"
#include "core/boardroot.h"
#include "support/capturingpipeline.h"
#include "support/media.h"
#include "support/wait.h"
#include "testscrambling.h"
#include "tsplayback.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <thread>

using namespace Kestrel;
using Kestrel::TestSupport::CapturingPipeline;
using Kestrel::TestSupport::readFile;
using Kestrel::TestSupport::waitFor;

namespace {

const QByteArray kKey = QByteArray::fromHex("0f1e2d3c4b5a69788796a5b4c3d2e1f0");

class SecureMediaTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("KESTREL_SECUREMEDIA_MODULE", TEST_SECUREMEDIA_MODULE);
        m_trace = m_dir.filePath("trace");
        qputenv("CLEARKEY_SM_TRACE", QFile::encodeName(m_trace));
        m_keyFile = m_dir.filePath("key");
        QFile key(m_keyFile);
        ASSERT_TRUE(key.open(QIODevice::WriteOnly));
        // Written as 32 hex digits, not raw bytes; the local QFile flushes and closes at the end
        // of SetUp, before a client can read it.
        key.write(kKey.toHex());
    }
    // The instance belongs to the process, so without this a test would inherit the client state
    // and signal connections of the one before.
    void TearDown() override { SecureMedia::destroyInstance(); }

    // An extra entry replaces a default of the same name. QVariantMap keeps its keys sorted,
    // whatever the order of insertion, which is why tests can expect one exact command line.
    QVariantMap params(const QVariantMap& extra = {}) const {
        QVariantMap map{{"-rsurl", "rs.example"}, {"-keyfile", m_keyFile}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            map.insert(it.key(), it.value());
        return map;
    }
    // Reads the file again on each call. Dropping empty parts removes the piece after the last
    // newline, so size() is the number of calls traced.
    QStringList trace() const { return QString::fromLatin1(readFile(m_trace)).split('\n', Qt::SkipEmptyParts); }
    bool started() {
        return waitFor([] { return SecureMedia::instance()->enabled(); });
    }

    QTemporaryDir m_dir;
    QString m_trace;
    QString m_keyFile;
};

// Each packet is on PID 0x0100 with a 184-byte payload of 0x5A. Eleven 16-byte blocks (176 bytes)
// are scrambled and the last 8 bytes stay clear.
QByteArray scrambledPackets(int count) {
    QByteArray bytes;
    for (int i = 0; i < count; ++i) {
        QByteArray packet(188, char(0x5A));
        packet[0] = 0x47;
        packet[1] = 0x01;
        packet[2] = 0x00;
        // Payload only, scrambling bits clear. This must be set before scramblePacket, which finds
        // the payload from this byte.
        packet[3] = 0x10;
        TestScrambling::scramblePacket(reinterpret_cast<std::uint8_t*>(packet.data()), kKey, true);
        bytes += packet;
    }
    return bytes;
}

} // namespace

TEST_F(SecureMediaTest, ScrambledStreamPlaysAsItsClearSource) {
    const QString clear =
        TestSupport::makeMedia("cas-sm-clear.ts", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=1", "-c:v",
                                                   "mpeg2video", "-f", "mpegts"});
    ASSERT_FALSE(clear.isEmpty());
    const QString scrambled = m_dir.filePath("scrambled.ts");
    QFile file(scrambled);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // 0x1000 is the PID ffmpeg's muxer gives its PMT by default. With another value here the PMT
    // would be scrambled like any other payload, and the player could not find the streams.
    file.write(TestScrambling::scrambleStream(readFile(clear), 0x1000, 0x0500, 1, kKey));
    file.close();

    SecureMedia* client = SecureMedia::instance();
    int announced = 0;
    // Connected before init(), so the announcement from the start thread cannot be missed.
    QObject::connect(client, &SecureMedia::initialized, [&] { ++announced; });
    ASSERT_TRUE(client->init(params()));
    ASSERT_TRUE(started());
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(client->httpPort(), 6666);
    EXPECT_TRUE(trace().contains("SmSimpleClient_Init -keyfile " + m_keyFile + " -rpk -rsurl rs.example"));
    EXPECT_TRUE(trace().contains("SmThread_SetName MP2TSDEC"));

    CapturingPipeline::install();
    // The clear file goes through the same injector, so both results are cut and joined alike and
    // can be compared byte for byte.
    const QByteArray reference = TestSupport::playToEnd(clear).video;
    ASSERT_FALSE(reference.isEmpty());
    EXPECT_EQ(TestSupport::playToEnd(scrambled).video, reference);
}

TEST_F(SecureMediaTest, TermDuringStartUpCancelsItAndFinalisesWhatWasBegun) {
    SecureMedia* client = SecureMedia::instance();
    int announced = 0;
    QObject::connect(client, &SecureMedia::initialized, [&] { ++announced; });

    // Cancelled at once: the start thread may or may not have reached the client's start call (the clock is valid,
    // so it does not wait for a date). Only what was begun is finalised, the library last.
    ASSERT_TRUE(client->init(params({{"-initdelay", 300}})));
    client->term();
    const QStringList early = trace();
    // With two lines, the second is already Sm_Finit. With four, the order is Sm_Init,
    // SmSimpleClient_Init, SmSimpleClient_Finit, Sm_Finit.
    const bool clientBegun = early.size() > 1 && early[1].startsWith("SmSimpleClient_Init");
    EXPECT_EQ(early.size(), clientBegun ? 4 : 2) << early.join(", ").toStdString();
    EXPECT_EQ(early.first(), "Sm_Init");
    EXPECT_EQ(early.contains("SmSimpleClient_Finit"), clientBegun);
    EXPECT_EQ(early.last(), "Sm_Finit");

    // Cancelled while the client starts: term waits for it, then finalises both.
    QFile::remove(m_trace);
    ASSERT_TRUE(client->init(params({{"-initdelay", 300}})));
    EXPECT_FALSE(client->init(params())); // still starting
    // The trace was begun afresh, so two lines mean that the client's start call has been entered
    // and, held up by the delay, is what term() meets.
    ASSERT_TRUE(waitFor([&] { return trace().size() == 2; }));
    client->term();
    // Expected to run out its full 500 ms: a start that was cancelled must not announce itself or
    // enable the client later.
    EXPECT_FALSE(waitFor([&] { return announced > 0 || client->enabled(); }, std::chrono::milliseconds(500)));
    const QStringList calls = trace();
    ASSERT_EQ(calls.size(), 4) << calls.join(", ").toStdString();
    EXPECT_TRUE(calls[1].startsWith("SmSimpleClient_Init"));
    EXPECT_EQ(calls.mid(2), (QStringList{"SmSimpleClient_Finit", "Sm_Finit"}));

    // A start that fails leaves the wrapper ready for another.
    ASSERT_TRUE(client->init(params({{"-failinit", QVariant()}})));
    // Four lines are left from the round before and this start adds three. That leaves no room for
    // SmSimpleClient_Finit beside the two init calls: a client that failed to start is not
    // finalised.
    EXPECT_TRUE(waitFor([&] { return trace().size() == 7; }));
    EXPECT_EQ(trace().last(), "Sm_Finit");
    ASSERT_TRUE(client->init(params()));
    EXPECT_TRUE(started());
    // Of the four starts only the last one announced itself.
    EXPECT_EQ(announced, 1);
}

TEST_F(SecureMediaTest, TermDuringPlayWaitsForTheDecryptInHand) {
    SecureMedia* client = SecureMedia::instance();
    ASSERT_TRUE(client->init(params()));
    ASSERT_TRUE(started());
    // Exactly the longest ECM taken, 2048 bytes as the trace shows; the same buffer with a size
    // one higher is refused below.
    const QByteArray ecm(SecureMedia::kMaxEcmBytes, char(1));
    EXPECT_TRUE(client->setECM(reinterpret_cast<const quint8*>(ecm.constData()), ecm.size()));
    EXPECT_TRUE(waitFor([&] { return trace().contains("SmClientPlugin_OnEcm 2048"); }));
    EXPECT_FALSE(client->setECM(reinterpret_cast<const quint8*>(ecm.constData()), ecm.size() + 1));
    EXPECT_FALSE(client->setECM(nullptr, 16));

    std::atomic<bool> stop{false};
    std::atomic<int> descrambled{0};
    std::thread injecting([&] {
        while (!stop) {
            // Made anew on each pass because decrypt() works in place: a chunk already descrambled
            // would prove nothing the second time.
            QByteArray chunk = scrambledPackets(7);
            if (client->decrypt(reinterpret_cast<quint8*>(chunk.data()), chunk.size(), -1)) {
                // Bytes 4 to 19 are the first scrambled block and must be the fill again. A
                // refused chunk is not checked, as refusals are expected once term() has begun.
                EXPECT_EQ(chunk.mid(4, 16), QByteArray(16, char(0x5A)));
                ++descrambled;
            }
        }
    });
    // More than ten chunks show that decrypting is in full flow when term() is called; the thread
    // is told to stop only after term() has returned.
    EXPECT_TRUE(waitFor([&] { return descrambled > 10; }));
    client->term();
    stop = true;
    injecting.join();
    EXPECT_FALSE(client->enabled());
    const QStringList calls = trace();
    const int finit = calls.indexOf("SmSimpleClient_Finit");
    ASSERT_GT(finit, 0);
    EXPECT_EQ(calls.lastIndexOf("SmSimpleClient_Mpeg2Decrypt"), finit - 3); // none once the client is going down
    EXPECT_EQ(calls.mid(finit - 2),
              (QStringList{"SmThread_Join", "SmThread_Destroy", "SmSimpleClient_Finit", "Sm_Finit"}));
}

TEST_F(SecureMediaTest, CommandLineAndRefusals) {
    struct Row {
        const char* name;
        QVariantMap params;
        QString commandLine;
    };
    const Row rows[] = {
        {"server only", {{"-rsurl", "rs"}}, "-rpk -rsurl rs"},
        {"port", {{"-rsurl", "rs"}, {"-webapi.port", 8080}}, "-rpk -rsurl rs -webapi.port 8080"},
        {"rpk value dropped", {{"-rsurl", "rs"}, {"-rpk", "x"}}, "-rpk -rsurl rs"},
    };
    // commandLine is static and needs no started client. The last row shows that -rpk is a bare
    // switch, present once whether or not it was given.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(SecureMedia::commandLine(row.params), row.commandLine);
    }
    SecureMedia* client = SecureMedia::instance();
    EXPECT_FALSE(client->init({{"-webapi.port", 8080}})); // no random server
    quint8 byte = 0;
    EXPECT_FALSE(client->decrypt(&byte, 1, -1));
    EXPECT_TRUE(client->isSMCASystemId(0x4AF5));
    // 0x5601 is the system id the Verimatrix facade reports, so the two clients do not claim each
    // other's streams.
    EXPECT_FALSE(client->isSMCASystemId(0x5601));
    const unsigned char key[16] = {};
    // A well-formed key for a client that is not started gives 0x108. A bad length or a null
    // client gives 0x102, and 33 is longer than this array, so the length has to be refused before
    // the key is read.
    EXPECT_EQ(SecureMedia::__cwCallback(key, 16, 0, client), 0x108u);
    EXPECT_EQ(SecureMedia::__cwCallback(key, 33, 0, client), 0x102u);
    EXPECT_EQ(SecureMedia::__cwCallback(key, 16, 0, nullptr), 0x102u);
    // None of the refusals got as far as the module, not even to Sm_Init.
    EXPECT_TRUE(trace().isEmpty());

    // The parameters are good ones, so only the missing module can make this init() fail. SetUp
    // sets the variable again for the next test.
    qunsetenv("KESTREL_SECUREMEDIA_MODULE");
    EXPECT_FALSE(client->init(params()));
}

// A process linked with the client (here: the module loaded into the global scope first) needs no module setting.
TEST_F(SecureMediaTest, TheClientOfTheProcessComesBeforeAnyModule) {
    // The handle is not closed, so the client's symbols stay in the global scope for the rest of
    // the process. A test that expects init() to fail for want of a module has to run before this
    // one.
    ASSERT_NE(::dlopen(TEST_SECUREMEDIA_MODULE, RTLD_NOW | RTLD_GLOBAL), nullptr) << ::dlerror();
    qunsetenv("KESTREL_SECUREMEDIA_MODULE");
    ASSERT_TRUE(SecureMedia::instance()->init(params()));
    EXPECT_TRUE(started());
    EXPECT_EQ(trace().first(), "Sm_Init");
}

// A term while the client is still starting (its start call held up by an unreachable server) waits for the start
// without holding up a decrypt; a start that fails meanwhile makes no second wrapper from its thread; the log names the
// parameters but never says their values.
TEST_F(SecureMediaTest, TermDuringAStalledStartHoldsNothingElseUp) {
    testing::internal::CaptureStderr();
    SecureMedia* client = SecureMedia::instance();
    ASSERT_TRUE(client->init(params({{"-initdelay", 3000}})));
    ASSERT_TRUE(waitFor([&] { return trace().size() == 2; })); // inside the client's start call
    std::atomic<bool> termReturned{false};
    std::thread terming([&] {
        client->term();
        termReturned = true;
    });
    QElapsedTimer clock;
    clock.start();
    quint8 byte = 0;
    while (clock.elapsed() < 500) {
        EXPECT_FALSE(client->decrypt(&byte, 1, -1));
        // A decrypt held up by the start would come back only when the start was over, when term()
        // could return too and set the flag.
        ASSERT_FALSE(termReturned) << "a decrypt waited for the start";
    }
    terming.join();
    EXPECT_EQ(trace().last(), "Sm_Finit");

    ASSERT_TRUE(client->init(params({{"-failinit", QVariant()}, {"-initdelay", 300}})));
    SecureMedia::destroyInstance();
    // A QObject belongs to the thread that created it. Had the failing start thread asked for the
    // instance after it was destroyed, the new one would belong to that thread.
    EXPECT_EQ(SecureMedia::instance()->thread(), QThread::currentThread());
    const std::string log = testing::internal::GetCapturedStderr();
    // The name must be found first: in an empty log the missing values below would prove nothing.
    EXPECT_NE(log.find("-rsurl"), std::string::npos) << log;
    EXPECT_EQ(log.find("rs.example"), std::string::npos) << log;
    EXPECT_EQ(log.find(m_keyFile.toStdString()), std::string::npos) << log;
}
