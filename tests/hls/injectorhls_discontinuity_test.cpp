#include "hlsplaysession.h"

using namespace Kestrel;
using namespace Kestrel::HlsPlayTest;

TEST(InjectorHlsPlay, ADiscontinuityRestartsTheDecodersOnce) {
    CapturingPipeline::install();
    QTemporaryDir dir;
    const QString playlist = makeSplicedPresentation(dir, 3);
    ASSERT_FALSE(playlist.isEmpty());

    int restarts = 0;
    Session* running = nullptr;
    Session session(
        playlist,
        [&](InjectorHLS& injector) {
            QObject::connect(&injector, &InjectorAbstract::restartAfterChunk, &injector, [&] {
                ++restarts;
                running->injector.unblockInjection(); // the player restarts its decoders, then lets data flow
            });
        },
        Qt::AutoConnection, true);
    running = &session;
    QByteArray shown; // the decoder plays what it took, so what lies before the discontinuity drains
    ASSERT_TRUE(waitFor([&] {
        shown += session.video->takeData();
        return session.ends == 1;
    }));
    shown += session.video->takeData();
    const QList<qint64> pictures = TestSupport::pesTimestamps(shown, 0xE0);
    EXPECT_EQ(pictures.size(), 2 * kFrames) << "nothing lost on either side";
    EXPECT_EQ(restarts, 1);
}

// Through the player, in real time: the decoders show what they hold of the first half, start again on the new
// clock, and every picture of both halves is shown in order before the end.
TEST(InjectorHlsPlay, ThePlayerShowsBothSidesOfADiscontinuity) {
    CapturingPipeline::uninstall(); // the platform's decoders, whatever an earlier test installed
    ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
    QTemporaryDir dir;
    const QString playlist = makeSplicedPresentation(dir, 2);
    ASSERT_FALSE(playlist.isEmpty());
    QStringList expected;
    for (const char* half : {"a.m3u8", "b.m3u8"})
        expected += TestSupport::md5Column(
            runTool("ffmpeg", {"-v", "error", "-i", dir.filePath(half), "-map", "0:v:0", "-f", "framemd5", "-"}));
    ASSERT_EQ(expected.size(), 100);

    TestSupport::ShownPictures pictures;
    TestSupport::RecordingEngine player;
    PlayerTypes::PlayArgs args;
    args.url = QUrl::fromLocalFile(playlist);
    ASSERT_TRUE(player.engine.play(args));
    EXPECT_TRUE(waitFor([&] { return player.ended(); }, std::chrono::seconds(20)));
    EXPECT_FALSE(player.saw(PlayerTypes::Event_Error));
    player.engine.stop();
    const QStringList shown = pictures.take();
    EXPECT_EQ(shown.join(' ').toStdString(), expected.join(' ').toStdString()) << shown.size() << " pictures shown";
}
