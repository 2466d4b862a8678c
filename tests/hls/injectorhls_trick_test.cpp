#include "hlsplaysession.h"

using namespace Kestrel;
using namespace Kestrel::HlsPlayTest;

TEST(InjectorHlsPlay, TrickSpeedWithoutIFramesIsDropped) {
    CapturingPipeline::install();
    QTemporaryDir dir;
    const QString playlist = makePresentation(dir, {});
    ASSERT_FALSE(playlist.isEmpty());
    Session session(playlist);
    ASSERT_TRUE(waitFor([&] { return session.ends == 1; }));
    EXPECT_TRUE(session.injector.supportedSpeeds().isEmpty());
    const int flushes = session.video->flushes();
    session.injector.requestSpeed(8.0);
    ASSERT_TRUE(waitFor([&] { return session.commands == 1; }));
    EXPECT_EQ(session.injector.scale(), 1.0);
    EXPECT_FALSE(session.injector.scaleIsProcessing()) << "nothing stays queued";
    EXPECT_EQ(session.video->flushes(), flushes) << "nothing flushed";
}

// A seek during fast forward is answered in the stream itself (no command to finish): the player returns from
// positioning to trick play and tells the application that the position jumped.
TEST(InjectorHlsPlay, ASeekInTrickPlayThroughThePlayerEndsItsPositioning) {
    CapturingPipeline::uninstall(); // the platform's decoders, whatever an earlier test installed
    ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
    QTemporaryDir dir;
    ASSERT_TRUE(makeHls("96x64", 20, {}, {"-hls_segment_filename", dir.filePath("seg%d.ts")}, dir.filePath("v.m3u8")));
    ASSERT_EQ(writeIFrameMaster(dir, 20).size(), 20);
    PlayerImpl engine;
    QStringList events;
    QObject::connect(&engine, &PlayerImpl::event, &engine,
                     [&](PlayerTypes::Event e, int) { events << PlayerTypes::eventName(e); });
    PlayerTypes::PlayArgs args;
    args.url = QUrl::fromLocalFile(dir.filePath("m.m3u8"));
    ASSERT_TRUE(engine.play(args));
    ASSERT_TRUE(waitFor([&] { return engine.state() == PlayerTypes::Playing; }));
    ASSERT_TRUE(engine.setSpeed(8.0));
    ASSERT_TRUE(waitFor([&] { return engine.state() == PlayerTypes::Trick; }));
    events.clear();
    ASSERT_TRUE(engine.setPosition(2.0));
    EXPECT_EQ(engine.state(), PlayerTypes::Positioning);
    EXPECT_TRUE(waitFor([&] { return engine.state() == PlayerTypes::Trick; })) << events.join(' ').toStdString();
    EXPECT_TRUE(events.contains("PositionAdjusted")) << events.join(' ').toStdString();
    engine.stop();
}

TEST(InjectorHlsPlay, TrickPlayTakesTheIFrameListAndComesBack) {
    CapturingPipeline::install();
    QTemporaryDir dir;
    ASSERT_TRUE(makeHls("96x64", 6, {}, {"-hls_segment_filename", dir.filePath("seg%d.ts")}, dir.filePath("v.m3u8")));
    ASSERT_EQ(writeIFrameMaster(dir, 6).size(), 6);

    // The commands finished before each end of the media: the end that matters is the one after the return to
    // normal play, and under load it can be delivered in the same turn of the event loop as that command.
    QList<int> commandsAtEnds;
    const Session* running = nullptr;
    Session session(dir.filePath("m.m3u8"), [&](InjectorHLS& injector) {
        QObject::connect(&injector, &InjectorAbstract::endOfMediaReached, &injector,
                         [&] { commandsAtEnds << running->commands; });
    });
    running = &session;
    EXPECT_EQ(session.injector.supportedSpeeds(), (QSet<int>{-32, -16, -8, 8, 16, 32}));
    session.video->setRoom(40000);
    QByteArray shown;
    ASSERT_TRUE(waitFor([&] {
        shown += session.video->takeData();
        return !TestSupport::pesTimestamps(shown, 0xE0).isEmpty();
    }));
    ASSERT_TRUE(session.injector.requestSpeed(8.0));
    ASSERT_TRUE(waitFor([&] { return session.commands == 1; }));
    EXPECT_EQ(session.injector.scale(), 8.0);
    EXPECT_EQ(session.injector.scaleBeforePause(), 1.0);
    EXPECT_FALSE(session.injector.scaleIsProcessing());
    // Key frames flow from the i-frame list.
    const int before = TestSupport::pesTimestamps(shown, 0xE0).size();
    ASSERT_TRUE(waitFor([&] {
        shown += session.video->takeData();
        return TestSupport::pesTimestamps(shown, 0xE0).size() > before;
    }));

    // Back to normal play from the variant's own playlist.
    ASSERT_TRUE(session.injector.requestSpeed(1.0));
    ASSERT_TRUE(waitFor([&] {
        shown += session.video->takeData();
        return session.commands == 2;
    }));
    EXPECT_EQ(session.injector.scale(), 1.0);
    EXPECT_EQ(session.injector.scaleBeforePause(), 1.0) << "the trick speed is remembered only through a pause";
    ASSERT_TRUE(waitFor([&] {
        shown += session.video->takeData();
        return !commandsAtEnds.isEmpty() && commandsAtEnds.last() == 2;
    })) << "normal play went on to the end";
}

TEST(InjectorHlsPlay, TrickPlayFetchesOnlyTheKeyFramesAndResumesWhereItStood) {
    CapturingPipeline::install();
    QTemporaryDir dir;
    constexpr int kSegments = 12;
    ASSERT_TRUE(
        makeHls("96x64", kSegments, {}, {"-hls_segment_filename", dir.filePath("seg%d.ts")}, dir.filePath("v.m3u8")));
    const QList<qint64> keyFrameBytes = writeIFrameMaster(dir, kSegments);
    ASSERT_EQ(keyFrameBytes.size(), kSegments);
    const QString root = dir.path();
    TestSupport::ScriptedServer server([&](TestSupport::ScriptedServer::Connection& c, const QByteArray& request, int) {
        const QByteArray path = TestSupport::requestPath(request);
        const QByteArray file = TestSupport::readFile(root + QString::fromLatin1(path));
        const QRegularExpressionMatch range =
            QRegularExpression("\r\nRange: bytes=(\\d+)-(\\d+)\r\n", QRegularExpression::CaseInsensitiveOption)
                .match(QString::fromLatin1(request));
        if (!range.hasMatch()) {
            c.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + QByteArray::number(file.size()) +
                   "\r\n\r\n" + file);
        } else {
            const qint64 from = range.captured(1).toLongLong();
            const qint64 to = std::min<qint64>(range.captured(2).toLongLong(), file.size() - 1);
            c.send("HTTP/1.1 206 Partial Content\r\nConnection: close\r\nContent-Range: bytes " +
                   QByteArray::number(from) + "-" + QByteArray::number(to) + "/" + QByteArray::number(file.size()) +
                   "\r\nContent-Length: " + QByteArray::number(to - from + 1) + "\r\n\r\n" +
                   file.mid(from, to - from + 1));
        }
        c.waitForPeerClose(200);
    });

    Session session(QString::fromLatin1(server.url("/m.m3u8")));
    session.video->setRoom(40000);
    QByteArray shown;
    auto take = [&] {
        shown += session.video->takeData();
        const QList<qint64> pictures = TestSupport::pesTimestamps(shown.right(20000), 0xE0);
        if (!pictures.isEmpty())
            session.screen.show(pictures.last());
        return pictures;
    };
    ASSERT_TRUE(waitFor([&] { return !take().isEmpty(); }));
    shown += session.video->takeData();
    const int trickFrom = shown.size();
    ASSERT_TRUE(session.injector.requestSpeed(8.0));
    ASSERT_TRUE(waitFor([&] {
        take();
        return session.commands == 1;
    }));
    // Normal play asks for whole segments; each i-frame request, for no more than its key frame.
    auto keyFrameRequests = [&] {
        int count = 0;
        for (const QByteArray& request : server.requests()) {
            const QByteArray path = TestSupport::requestPath(request);
            const QRegularExpressionMatch segment =
                QRegularExpression("^/seg(\\d+)\\.ts$").match(QString::fromLatin1(path));
            if (!segment.hasMatch() || !request.contains("\r\nRange: "))
                continue;
            ++count;
            const qint64 length = keyFrameBytes.at(segment.captured(1).toInt());
            EXPECT_TRUE(request.contains("\r\nRange: bytes=0-" + QByteArray::number(length - 1) + "\r\n"))
                << path.constData();
        }
        return count;
    };
    // Key frames of a few segments reach the decoder, each a jump from the picture before.
    auto jumps = [&] {
        const QList<qint64> pictures = TestSupport::pesTimestamps(shown.mid(trickFrom), 0xE0);
        int count = 0;
        for (int i = 1; i < pictures.size(); ++i)
            count += Timestamp33::difference(pictures.at(i), pictures.at(i - 1)) != 3600;
        return count;
    };
    ASSERT_TRUE(waitFor([&] {
        take();
        return jumps() >= 3;
    }));
    EXPECT_GE(keyFrameRequests(), 3);
    // Back to normal play: it starts on a key frame just shown, and runs on picture after picture.
    ASSERT_TRUE(session.injector.requestSpeed(1.0));
    ASSERT_TRUE(waitFor([&] {
        take();
        return session.commands == 2;
    }));
    ASSERT_TRUE(waitFor([&] {
        const QList<qint64> pictures = take();
        return pictures.size() >= 2 &&
               Timestamp33::difference(pictures.last(), pictures.at(pictures.size() - 2)) == 3600;
    }));
    const QList<qint64> pictures = TestSupport::pesTimestamps(shown.mid(trickFrom), 0xE0);
    int normal = pictures.size() - 1;
    while (normal > 0 && Timestamp33::difference(pictures.at(normal), pictures.at(normal - 1)) == 3600)
        --normal;
    ASSERT_GT(normal, 0);
    // The key frame normal play starts on is that of a segment, and no further back than the one before the last
    // key frame shown (the one on screen may still be arriving).
    const qint64 first = TestSupport::pesTimestamps(shown, 0xE0).first(); // the first segment's key frame
    const qint64 resumed = Timestamp33::difference(pictures.at(normal), first);
    const qint64 lastShown = Timestamp33::difference(pictures.at(normal - 1), first);
    EXPECT_EQ(resumed % 90000, 0) << resumed;
    EXPECT_LE(resumed, lastShown);
    EXPECT_GE(resumed, lastShown - 2 * 90000) << "not back at the start";
}
