/*
 * Plays small presentations made on the spot, nearly all through the HLS injector alone, and
 * checks what reaches the decoders. A capturing pipeline stands in for the decoders, and its bytes
 * are read back as picture time stamps, so a lost, doubled or misplaced picture shows as a wrong
 * count or step. A play goes from start() through aboutToStart, the attaching of both pipelines
 * and decodersReady() to endOfMediaReached. Which pipeline is used is set statically, so each test
 * installs or uninstalls the capturing one before it makes an injector or player.
 */
#include "hlsplaysession.h"

using namespace Kestrel;
using namespace Kestrel::HlsPlayTest;

TEST(InjectorHlsPlay, EveryPictureOnceAndOneEnd) {
    struct Row {
        const char* name;
        QStringList options;
        QByteArray junk; ///< put in front of the second segment
    };
    // The junk is 177 bytes, not a whole 188-byte transport packet, so the real packets after it
    // lie off the old packet grid. Its 100 bytes of 0x47 each look like the start of a packet.
    const Row rows[] = {
        {"segments", {}, {}},
        {"byte ranges of one file", {"-hls_flags", "single_file"}, {}},
        {"junk before a segment, sync bytes in it", {}, QByteArray(100, 0x47) + QByteArray(77, 0x00)},
    };
    CapturingPipeline::install();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        const QString playlist = makePresentation(dir, row.options);
        ASSERT_FALSE(playlist.isEmpty());
        if (!row.junk.isEmpty()) {
            const QString second = dir.filePath("index1.ts");
            const QByteArray bytes = TestSupport::readFile(second);
            ASSERT_FALSE(bytes.isEmpty());
            // Opening for writing empties the file, so its bytes were read before. The QFile goes
            // out of scope with this block, which flushes it before the injector reads the
            // segment.
            QFile file(second);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(row.junk + bytes);
        }

        InjectorHLS injector(nullptr);
        int aboutToStart = 0;
        int ends = 0;
        QObject::connect(&injector, &InjectorAbstract::aboutToStart, &injector, [&] { ++aboutToStart; });
        QObject::connect(&injector, &InjectorAbstract::endOfMediaReached, &injector, [&] { ++ends; });
        ASSERT_TRUE(injector.start(QUrl::fromLocalFile(playlist), 0.0, 0xFFFF, 0xFFFF));
        ASSERT_TRUE(waitFor([&] { return aboutToStart == 1; }));
        auto* video = static_cast<CapturingPipeline*>(injector.videoPipeline());
        auto* audio = static_cast<CapturingPipeline*>(injector.audioPipeline());
        video->attach();
        audio->attach();
        injector.decodersReady();
        ASSERT_TRUE(waitFor([&] { return ends == 1; }));

        const QList<qint64> pictures = TestSupport::pesTimestamps(video->data(), 0xE0);
        EXPECT_EQ(pictures.size(), kFrames);
        // At 25 pictures a second the 90 kHz clock moves 90000 / 25 = 3600 between pictures. A
        // lost picture would give 7200, a doubled one 0.
        for (int i = 1; i < pictures.size(); ++i)
            EXPECT_EQ(Timestamp33::difference(pictures.at(i), pictures.at(i - 1)), 3600) << i;
        EXPECT_FALSE(TestSupport::pesTimestamps(audio->data(), 0xC0).isEmpty());
        EXPECT_NEAR(injector.duration(), 3.0, 0.1);
        EXPECT_EQ(injector.streamSource(), StreamSource_Hls);
        // The end is told once.
        QCoreApplication::processEvents();
        EXPECT_EQ(ends, 1);
        injector.stop();
    }
}

TEST(InjectorHlsPlay, AMissingPlaylistFailsToStart) {
    CapturingPipeline::install();
    InjectorHLS injector(nullptr);
    int failed = 0;
    QObject::connect(&injector, &InjectorAbstract::failedToStart, &injector, [&] { ++failed; });
    // start() returns true even here: the failure is told later, through failedToStart.
    ASSERT_TRUE(injector.start(QUrl::fromLocalFile(QDir::temp().filePath("no-such-playlist.m3u8")), 0, 0xFFFF, 0xFFFF));
    ASSERT_TRUE(waitFor([&] { return failed == 1; }));
    EXPECT_TRUE(injector.waitState(InjectorAbstract::Idle, 5000));
}

// A presentation whose every PMT fails its CRC ends as soon as its segments are read, not at the start time-out.
TEST(InjectorHlsPlay, APresentationWithoutAValidProgramFailsAtItsEnd) {
    CapturingPipeline::install();
    QTemporaryDir dir;
    ASSERT_TRUE(makeHls("96x64", 1, {}, {}, dir.filePath("index.m3u8")));
    const QString segment = dir.filePath("index0.ts");
    // PID 0x1000 is where ffmpeg's transport stream muxer puts the PMT by default.
    ASSERT_TRUE(
        TestSupport::writeFile(segment, TestSupport::withBrokenSectionCrcs(TestSupport::readFile(segment), 0x1000)));
    InjectorHLS injector(nullptr);
    int failed = 0;
    QObject::connect(&injector, &InjectorAbstract::failedToStart, &injector, [&] { ++failed; });
    ASSERT_TRUE(injector.start(QUrl::fromLocalFile(dir.filePath("index.m3u8")), 0, 0xFFFF, 0xFFFF));
    EXPECT_TRUE(waitFor([&] { return failed == 1; }, std::chrono::seconds(5)));
    injector.stop();
}

// Whether the host answers the seek later or at once, before the injector reads on, the flush it asks for takes only
// what came before the seek.
TEST(InjectorHlsPlay, SeekStartsAtTheTargetSegment) {
    CapturingPipeline::install();
    QTemporaryDir dir;
    const QString playlist = makePresentation(dir, {});
    ASSERT_FALSE(playlist.isEmpty());
    // With a direct connection the handler runs inside the emission of the signal, in the emitting
    // thread. An automatic one queues the call when the signal comes from another thread.
    for (const Qt::ConnectionType answer : {Qt::AutoConnection, Qt::DirectConnection}) {
        SCOPED_TRACE(answer == Qt::DirectConnection ? "answered at once" : "answered later");
        Session session(playlist, {}, answer);
        ASSERT_TRUE(waitFor([&] { return session.ends == 1; }));
        const qint64 first = TestSupport::pesTimestamps(session.video->data(), 0xE0).value(0, -1);
        // Empties the capture, so that the pictures counted below are those sent after the seek.
        session.video->takeData();

        ASSERT_TRUE(session.injector.updateSourceStream(2.0, std::numeric_limits<double>::lowest()));
        ASSERT_TRUE(waitFor([&] { return session.commands == 1 && session.ends == 2; }));
        const QList<qint64> pictures = TestSupport::pesTimestamps(session.video->data(), 0xE0);
        // 2.0 s is where the third one-second segment begins: 25 pictures, the first 2 * 90000
        // ticks after the start and the last at 2.0 + 24 * 0.04 = 2.96 s.
        ASSERT_EQ(pictures.size(), 25) << "the last segment, once";
        EXPECT_EQ(Timestamp33::difference(pictures.first(), first), 2 * 90000);
        EXPECT_NEAR(session.injector.getPosition(pictures.first()), 2.0, 0.01);
        EXPECT_NEAR(session.injector.getPosition(pictures.last()), 2.96, 0.01);
    }
}

TEST(InjectorHlsPlay, PauseAndResumeLoseNothing) {
    CapturingPipeline::install();
    QTemporaryDir dir;
    const QString playlist = makePresentation(dir, {});
    ASSERT_FALSE(playlist.isEmpty());
    Session session(playlist);
    session.video->setRoom(40000);
    // Gathers the data from before and after the pause, because takeData() removes what it
    // returns. Dropping any of it would look like lost pictures.
    QByteArray shown;
    ASSERT_TRUE(waitFor([&] {
        shown += session.video->takeData();
        return TestSupport::pesTimestamps(shown, 0xE0).size() >= 10;
    }));
    ASSERT_TRUE(session.injector.requestSpeed(0.0));
    ASSERT_TRUE(waitFor([&] { return session.commands == 1; }));
    EXPECT_EQ(session.injector.scale(), 0.0);
    // Passes when the second call is refused, and also when it is accepted without a further
    // command.
    EXPECT_FALSE(session.injector.requestSpeed(0.0) && session.commands == 2) << "a second pause tells nothing";
    ASSERT_TRUE(session.injector.requestResume());
    ASSERT_TRUE(waitFor([&] {
        shown += session.video->takeData();
        return session.ends == 1;
    }));
    // Fetches what came between the last take in the wait and the end being noticed.
    shown += session.video->takeData();
    EXPECT_EQ(session.injector.scale(), 1.0);
    EXPECT_EQ(TestSupport::pesTimestamps(shown, 0xE0).size(), kFrames);
}

TEST(InjectorHlsPlay, AfterTheDecodersRanDryPlaybackResumesOnceEnoughHasCome) {
    CapturingPipeline::install();
    QTemporaryDir dir;
    // Every picture a key frame at the finest quantiser: about 1 MB, more than the amount that ends the buffering.
    ASSERT_TRUE(makeHls("320x240", 3, {}, {"-g", "1", "-q:v", "1"}, dir.filePath("index.m3u8")));
    Session session(dir.filePath("index.m3u8"));
    session.video->setRoom(40000);
    qint64 taken = 0;
    QList<qint64> takenAtResume;
    // Notes how much had been taken when the resume was told. The count grows only in the wait
    // below, so it may lag behind what the injector has sent, hence the margin of 100000.
    QObject::connect(&session.injector, &InjectorAbstract::bufferIsFull, &session.injector,
                     [&] { takenAtResume << taken; });
    session.injector.reportDecoderBuffer(InjectorAbstract::SwitchReason_DecoderBufferEmpty);
    ASSERT_TRUE(waitFor([&] {
        taken += session.video->takeData().size() + session.audio->takeData().size();
        return session.ends == 1;
    }));
    // Buffering ends at 819201 bytes, which is 800 * 1024 + 1. The presentation must exceed
    // 919201, so that a resume told only at its end can be told apart, and the resume may be seen
    // from 719201 on.
    ASSERT_GT(taken, 819201 + 100000) << "the presentation is too small to show it";
    ASSERT_EQ(takenAtResume.size(), 1) << "the resume is told once";
    EXPECT_GT(takenAtResume.first(), 819201 - 100000) << "not before enough has come (within the data in transit)";
}

TEST(InjectorHlsPlay, StopEndsAStalledPlaylistRequest) {
    CapturingPipeline::install();
    TestSupport::ScriptedServer stalled([](TestSupport::ScriptedServer::Connection& connection, const QByteArray&,
                                           int) { connection.waitForPeerClose(60000); });
    InjectorHLS injector(nullptr);
    ASSERT_TRUE(injector.start(QUrl(QString::fromLatin1(stalled.url("/index.m3u8"))), 0, 0xFFFF, 0xFFFF));
    // Once the server has the request, stop() meets a transfer that is under way and gets no
    // answer.
    ASSERT_TRUE(waitFor([&] { return stalled.requests().size() == 1; }));
    injector.stop();
    // Checked without a wait: the injector has to be idle by the time stop() returns.
    EXPECT_EQ(injector.currentState(), InjectorAbstract::Idle);
}

// A seek to the end of a presentation finds nothing more to inject: the decoders, just emptied by the seek, hold
// nothing to play out, and the play ends without their ever reporting an empty buffer again.
TEST(InjectorHlsPlay, ASeekToTheEndEndsThePlay) {
    // This test needs the platform's own decoders, since the end depends on what they hold and
    // report.
    CapturingPipeline::uninstall();
    ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
    QTemporaryDir dir;
    const QString playlist = makePresentation(dir, {});
    ASSERT_FALSE(playlist.isEmpty());
    TestSupport::RecordingEngine player;
    PlayerTypes::PlayArgs args;
    args.url = QUrl::fromLocalFile(playlist);
    ASSERT_TRUE(player.engine.play(args));
    ASSERT_TRUE(waitFor([&] { return player.saw(PlayerTypes::Event_DecodingStarted); }));
    // The presentation lasts 3 s, so no picture lies at or after this position.
    ASSERT_TRUE(player.engine.setPosition(3.0));
    EXPECT_TRUE(waitFor([&] { return player.ended(); }, std::chrono::seconds(10))) << player.events.size() << " events";
    EXPECT_FALSE(player.saw(PlayerTypes::Event_Error));
    player.engine.stop();
}
