// A common-encryption program played by the transport-stream file injector: the PMT names the video stream's CA
// descriptor, the protection-system box on its PID brings the keys (through the application's delegate), and the
// video decoder receives the clear PES stream, less the last access unit, which no later offset completes.
#include "cas/widevine.h"
#include "cdmtesting.h"
#include "cencprogram.h"
#include "injectors/injectortsfile.h"
#include "licenceserver.h"
#include "support/capturingpipeline.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

using namespace CdmTesting;
using namespace CencTesting;
using Kestrel::TestSupport::CapturingPipeline;
using Kestrel::TestSupport::waitFor;

class CencInjector : public NewKeyManager {};

TEST_F(CencInjector, ProtectedVideoReachesTheDecoderClear) {
    useClearKeyModule();
    auto* licences = new LicenceDelegate;
    Kestrel::Widevine::instance()->setDelegate(licences);
    ASSERT_TRUE(Kestrel::Widevine::instance()->init({}));

    const QList<Pes> list = pesList(8, 4, kKeyId, kKey, kOtherKeyId, kOtherKey);
    const Stream s = makeStream(list);
    const QByteArray box = psshFor({kKeyId, kOtherKeyId});
    const QByteArray file = cencProgram(s, box);
    QTemporaryDir dir;
    const QString path = dir.filePath("cenc.ts");
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(file);
    out.close();

    CapturingPipeline::install();
    // Twice, the keys forgotten in between: the first stop withdraws its flag from the key manager, so the second
    // play's key request is not refused.
    for (int round = 0; round < 2; ++round) {
        Kestrel::Widevine::instance()->invalidatePssh(box);
        Kestrel::InjectorTsFile injector;
        bool ended = false;
        int aboutToStart = 0;
        QObject::connect(&injector, &Kestrel::InjectorAbstract::aboutToStart, &injector, [&] { ++aboutToStart; });
        QObject::connect(&injector, &Kestrel::InjectorAbstract::endOfMediaReached, &injector, [&] { ended = true; });
        ASSERT_TRUE(injector.start(QUrl::fromLocalFile(path), 0.0, 0xFFFF, 0xFFFF));
        ASSERT_TRUE(waitFor([&] { return aboutToStart == 1; })) << round;
        auto* video = static_cast<CapturingPipeline*>(injector.videoPipeline());
        ASSERT_NE(video, nullptr);
        video->attach();
        if (auto* audio = static_cast<CapturingPipeline*>(injector.audioPipeline()))
            audio->attach();
        injector.decodersReady();
        ASSERT_TRUE(waitFor([&] { return ended; }));
        const QByteArray expected = s.clear.left(s.clear.size() - list.last().units.last().bytes.size());
        const QByteArray got = video->data();
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_EQ(got, expected) << round;
        injector.stop();
        EXPECT_EQ(licences->count(0), round + 1);
    }
}

namespace {

/// A transport-stream file injector over capturing pipelines, started at once on a file of its own.
struct PlayingFile {
    PlayingFile(const QString& path) {
        QObject::connect(&injector, &Kestrel::InjectorAbstract::aboutToStart, &injector, [this] {
            static_cast<CapturingPipeline*>(injector.videoPipeline())->attach();
            if (auto* audio = static_cast<CapturingPipeline*>(injector.audioPipeline()))
                audio->attach();
            injector.decodersReady();
        });
        QObject::connect(&injector, &Kestrel::InjectorAbstract::endOfMediaReached, &injector, [this] {
            ended = true;
            events << "end";
        });
        QObject::connect(&injector, &Kestrel::InjectorAbstract::connectionTerminated, &injector,
                         [this] { events << "terminated"; });
        started = injector.start(QUrl::fromLocalFile(path), 0.0, 0xFFFF, 0xFFFF);
    }
    QByteArray video() { return static_cast<CapturingPipeline*>(injector.videoPipeline())->data(); }
    Kestrel::InjectorTsFile injector;
    bool ended = false;
    bool started = false;
    QStringList events;
};

} // namespace

// Two players with a key each: the first one's licence exchange stalls and the second one's request waits for it.
// Stopping the first is prompt and ends only its own request; the second gets its key and plays clear.
TEST_F(CencInjector, AStopEndsOnlyItsOwnPlayersKeyRequest) {
    useClearKeyModule();
    LicenceServer server;
    server.stallNext = 1;
    ASSERT_TRUE(Kestrel::Widevine::instance()->init({{"-url", server.url()}}));
    const Stream first = makeStream(pesList(4, 4, kKeyId, kKey, kOtherKeyId, kOtherKey));
    const QList<Pes> secondList = pesList(4, 0, kKeyId, kKey, kOtherKeyId, kOtherKey);
    const Stream second = makeStream(secondList);
    QTemporaryDir dir;
    const QString firstPath = dir.filePath("first.ts");
    const QString secondPath = dir.filePath("second.ts");
    for (const auto& [path, bytes] : {std::pair<QString, QByteArray>{firstPath, cencProgram(first, psshFor({kKeyId}))},
                                      {secondPath, cencProgram(second, psshFor({kOtherKeyId}))}}) {
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
    }

    CapturingPipeline::install();
    auto stalled = std::make_unique<PlayingFile>(firstPath);
    ASSERT_TRUE(stalled->started);
    ASSERT_TRUE(waitFor([&] { return server.heads().size() == 1; }));
    PlayingFile other(secondPath);
    ASSERT_TRUE(other.started);
    ASSERT_TRUE(waitFor([&] { return Kestrel::Widevine::instance()->keyRequestsUnderWay() == 2; }));
    QElapsedTimer clock;
    clock.start();
    stalled->injector.stop();
    EXPECT_LT(clock.elapsed(), 1000);
    stalled.reset();

    ASSERT_TRUE(waitFor([&] { return other.ended; }));
    EXPECT_EQ(server.heads().size(), 2);
    EXPECT_EQ(other.video(), second.clear.left(second.clear.size() - secondList.last().units.last().bytes.size()));
}

// A refused licence ends the play with the connection terminated, saying why, where every sample was dropped without
// a word and the file played to its end. The refusal belongs to that play: a viewer who tries again at once (having
// bought the programme meanwhile) is asked for a licence again, where the refusal was remembered for 20 s and the new
// play refused with no request sent.
TEST_F(CencInjector, ARefusedLicenceEndsItsPlayAndTheNextPlayAsksAgain) {
    useClearKeyModule();
    LicenceServer server;
    server.grantFirst = 0; // every licence refused
    server.refusal = 403;
    ASSERT_TRUE(Kestrel::Widevine::instance()->init({{"-url", server.url()}}));
    const QList<Pes> list = pesList(4, 0, kKeyId, kKey, kOtherKeyId, kOtherKey);
    const Stream stream = makeStream(list);
    QTemporaryDir dir;
    const QString path = dir.filePath("bought.ts");
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(cencProgram(stream, psshFor({kOtherKeyId})));
    out.close();
    CapturingPipeline::install();

    testing::internal::CaptureStderr();
    auto refused = std::make_unique<PlayingFile>(path);
    ASSERT_TRUE(refused->started);
    const bool over = waitFor([&] { return !refused->events.isEmpty(); }, std::chrono::seconds(20));
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(over);
    EXPECT_EQ(refused->events.first(), "terminated") << refused->events.join(' ').toStdString();
    EXPECT_NE(log.find("a protected track cannot be decrypted; the licence server answered HTTP 403"),
              std::string::npos)
        << log;
    EXPECT_GE(server.count("/licence"), 1);
    EXPECT_LE(server.count("/licence"), Kestrel::Widevine::kLicenceTries);
    refused->injector.stop();
    refused.reset();

    const int asked = server.count("/licence");
    server.grantFirst = -1; // bought
    PlayingFile granted(path);
    ASSERT_TRUE(granted.started);
    ASSERT_TRUE(waitFor([&] { return !granted.events.isEmpty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(granted.events.join(' ').toStdString(), "end");
    EXPECT_EQ(server.count("/licence"), asked + 1);
    EXPECT_EQ(granted.video(), stream.clear.left(stream.clear.size() - list.last().units.last().bytes.size()));
}
