// Positioning, pausing and stopping the FFmpeg injector through the player, and sources that must not play.
#include "ffmpeg/injectorffmpeg.h"
#include "hls/nginxserver.h"
#include "kestrel/settings.h"
#include "kestrel/urlcreatordelegate.h"
#include "platform/nexusplatform.h"
#include "player/injectorchoice.h"
#include "player/playerimpl.h"
#include "sources/scriptedserver.h"
#include "support/media.h"
#include "support/wait.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>

#include <nexus_sim.h>

using namespace Kestrel;
using namespace Kestrel::PlayerTypes;
using namespace std::chrono_literals;
using Kestrel::TestSupport::makeMedia;
using Kestrel::TestSupport::waitFor;

namespace {

QStringList md5Column(const QByteArray& listing) {
    QStringList md5s;
    for (const QByteArray& line : listing.split('\n')) {
        if (!line.isEmpty() && !line.startsWith('#'))
            md5s << QString::fromLatin1(line.split(',').last().trimmed());
    }
    return md5s;
}

/// Three seconds of pictures with a key frame each second, and sound.
QString threeSecondFilm() {
    return makeMedia("ff-control.mp4",
                     {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=3", "-f", "lavfi", "-i",
                      "sine=duration=3", "-c:v", "libx264", "-g", "25", "-c:a", "aac", "-f", "mp4"});
}

class FfmpegControl : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
        ASSERT_TRUE(dir.isValid());
        QObject::connect(&engine, &PlayerImpl::event, &engine, [this](Event e, int) { events << eventName(e); });
        QObject::connect(&engine, &PlayerImpl::firstPictureDisplayed, &engine, [this] { firstPicture = true; });
    }
    void TearDown() override { NexusSim_SetVideoSink(NexusSim_VideoSink_eNone, nullptr); }

    bool play(const QUrl& url) {
        PlayArgs args;
        args.url = url;
        return engine.play(args);
    }

    QTemporaryDir dir;
    PlayerImpl engine;
    QStringList events;
    bool firstPicture = false;
};

} // namespace

TEST_F(FfmpegControl, APositioningGoesOnFromTheKeyFrameBeforeIt) {
    NexusSim_SetPresentImmediately(false); // paced by the clock, so that the seek comes before the end
    const QString path = threeSecondFilm();
    ASSERT_FALSE(path.isEmpty());
    const QString sink = dir.filePath("shown.md5");
    NexusSim_SetVideoSink(NexusSim_VideoSink_eMd5, sink.toUtf8().constData());
    ASSERT_TRUE(play(QUrl::fromLocalFile(path)));
    ASSERT_TRUE(waitFor([&] { return firstPicture; }, 10s));
    ASSERT_TRUE(engine.setPosition(2.2));
    ASSERT_TRUE(waitFor([&] { return events.contains("PositionAdjusted"); }, 10s)) << events.join(' ').toStdString();
    EXPECT_TRUE(waitFor([&] { return events.contains("EndOfMedia") || events.contains("Error"); }, 10s));
    EXPECT_FALSE(events.contains("Error"));
    engine.stop();
    NexusSim_SetVideoSink(NexusSim_VideoSink_eNone, nullptr);
    const QStringList reference =
        md5Column(TestSupport::runTool("ffmpeg", {"-v", "error", "-i", path, "-map", "0:v:0", "-f", "framemd5", "-"}));
    ASSERT_EQ(reference.size(), 75);
    const QStringList shown = md5Column(TestSupport::readFile(sink));
    // After the jump the pictures are those from the key frame at 2 s to the end.
    const QStringList tail = reference.mid(50);
    ASSERT_GE(shown.size(), tail.size());
    EXPECT_EQ(shown.mid(shown.size() - tail.size()).join(' ').toStdString(), tail.join(' ').toStdString());
    EXPECT_LT(shown.size(), reference.size());
}

TEST_F(FfmpegControl, PauseAndResumeAreAnswered) {
    NexusSim_SetPresentImmediately(false);
    const QString path = threeSecondFilm();
    ASSERT_FALSE(path.isEmpty());
    ASSERT_TRUE(play(QUrl::fromLocalFile(path)));
    ASSERT_TRUE(waitFor([&] { return engine.state() == Playing; }, 10s));
    ASSERT_TRUE(engine.pause());
    EXPECT_TRUE(waitFor([&] { return engine.state() == Paused; }, 5s));
    ASSERT_TRUE(engine.resume());
    EXPECT_TRUE(waitFor([&] { return engine.state() == Playing; }, 5s));
    EXPECT_TRUE(waitFor([&] { return events.contains("EndOfMedia"); }, 10s));
}

// Media read by FFmpeg and transport-stream files have no trick play: each such speed is refused, and the play goes
// on at the normal pace, from which a pause and a resume still work.
TEST_F(FfmpegControl, TrickSpeedsAreRefusedAndThePlayGoesOnAtItsPace) {
    NexusSim_SetPresentImmediately(false);
    const QString ts =
        makeMedia("ff-control.ts", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=3", "-f", "lavfi", "-i",
                                    "sine=duration=3", "-c:v", "libx264", "-g", "25", "-c:a", "aac", "-f", "mpegts"});
    for (const QString& path : {threeSecondFilm(), ts}) {
        SCOPED_TRACE(path.toStdString());
        ASSERT_FALSE(path.isEmpty());
        events.clear();
        ASSERT_TRUE(play(QUrl::fromLocalFile(path)));
        ASSERT_TRUE(waitFor([&] { return engine.state() == Playing && engine.position() > 0.2; }, 10s));
        for (double speed : {2.0, -2.0, 0.5, 4.0}) {
            EXPECT_FALSE(engine.setSpeed(speed)) << speed;
            EXPECT_EQ(engine.state(), Playing);
        }
        QElapsedTimer clock;
        clock.start();
        const double from = engine.position();
        ASSERT_TRUE(waitFor([&] { return clock.elapsed() >= 1000; }, 10s));
        const double moved = engine.position() - from;
        const double seconds = double(clock.elapsed()) / 1000.0;
        // The clock moves at 1x, not at any of the refused speeds: never faster than the time that passed, nor
        // still. A busy machine may hold the pictures back a while, never hurry them.
        EXPECT_LT(moved / seconds, 1.5) << moved << " s of media in " << seconds << " s";
        EXPECT_GT(moved / seconds, 0.25) << moved << " s of media in " << seconds << " s";
        EXPECT_DOUBLE_EQ(engine.speed(), 1.0);
        ASSERT_TRUE(engine.setSpeed(0.0));
        EXPECT_TRUE(waitFor([&] { return engine.state() == Paused; }, 5s));
        ASSERT_TRUE(engine.resume());
        EXPECT_TRUE(waitFor([&] { return events.contains("EndOfMedia"); }, 10s)) << events.join(' ').toStdString();
        engine.stop();
    }
}

// A positioning takes effect within a second whatever the bit rate: with the decoders' input full of sound of a
// low rate (many seconds of it), the writer waiting for room gives way, and what waits for the decoders is dropped.
TEST_F(FfmpegControl, APositioningTakesEffectAtOnceWhateverTheBitRate) {
    NexusSim_SetPresentImmediately(false);
    const QStringList lowRateSound = {"-f", "lavfi", "-i", "sine=duration=600:sample_rate=22050", "-ac", "1"};
    const QString mp3 =
        makeMedia("ff-low-rate.mp3", lowRateSound + QStringList{"-c:a", "libmp3lame", "-b:a", "32k", "-f", "mp3"});
    const QString ts =
        makeMedia("ff-low-rate.ts", lowRateSound + QStringList{"-c:a", "aac", "-b:a", "32k", "-f", "mpegts"});
    ASSERT_FALSE(mp3.isEmpty());
    ASSERT_FALSE(ts.isEmpty());
    TestSupport::Nginx nginx(QFileInfo(mp3).absolutePath());
    ASSERT_TRUE(nginx.ready);
    struct Row {
        const char* name;
        QUrl url;
    } rows[] = {
        {"MP3", QUrl::fromLocalFile(mp3)},
        {"MP3 over HTTP", nginx.url(QFileInfo(mp3).fileName())},
        {"transport stream", QUrl::fromLocalFile(ts)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(play(row.url));
        ASSERT_TRUE(waitFor([&] { return engine.state() == Playing && engine.position() > 0.5; }, 10s));
        for (double target : {300.0, 120.0, 450.0}) {
            QElapsedTimer clock;
            clock.start();
            ASSERT_TRUE(engine.setPosition(target));
            EXPECT_TRUE(waitFor([&] { return qAbs(engine.position() - target) < 1.0; }, 1500ms))
                << "at " << engine.position() << " s, " << clock.elapsed() << " ms after the positioning to " << target;
        }
        engine.stop();
    }
}

// Sound that comes 2 s before the pictures is heard at its time, not poured out behind the first picture: the play of
// 3 s of sound lasts 3 s, every time, through FFmpeg and from a transport-stream file.
TEST_F(FfmpegControl, SoundBeforeThePicturesIsHeardAtItsTime) {
    NexusSim_SetPresentImmediately(false);
    const QStringList late = {"-f",         "lavfi",
                              "-i",         "sine=duration=4",
                              "-itsoffset", "2",
                              "-f",         "lavfi",
                              "-i",         "testsrc=size=96x64:rate=25:duration=2",
                              "-map",       "0:a",
                              "-map",       "1:v",
                              "-c:v",       "libx264",
                              "-g",         "25",
                              "-c:a",       "aac"};
    for (const QString& path : {makeMedia("ff-late-pictures.mkv", late + QStringList{"-f", "matroska"}),
                                makeMedia("ff-late-pictures.ts", late + QStringList{"-f", "mpegts"})}) {
        ASSERT_FALSE(path.isEmpty());
        for (int play = 0; play < 2; ++play) {
            SCOPED_TRACE(QString("%1, play %2").arg(path).arg(play).toStdString());
            events.clear();
            ASSERT_TRUE(this->play(QUrl::fromLocalFile(path)));
            ASSERT_TRUE(waitFor([&] { return engine.state() == Playing; }, 10s));
            QElapsedTimer clock;
            clock.start();
            ASSERT_TRUE(waitFor([&] { return events.contains("EndOfMedia"); }, 10s)) << events.join(' ').toStdString();
            EXPECT_GT(clock.elapsed(), 2500);
            engine.stop();
        }
    }
}

TEST_F(FfmpegControl, StopEndsAStalledHttpReadAtOnce) {
    const QString path = threeSecondFilm();
    ASSERT_FALSE(path.isEmpty());
    const QByteArray content = TestSupport::readFile(path);
    // A server that sends a third of the film and then nothing more, keeping the connection open.
    TestSupport::ScriptedServer stalling(
        [&](TestSupport::ScriptedServer::Connection& connection, const QByteArray&, int) {
            connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(content.size()) +
                            "\r\nConnection: close\r\n\r\n" + content.left(content.size() / 3));
            connection.waitForPeerClose(20000);
        },
        "127.0.0.2");
    ASSERT_TRUE(play(QUrl(QString::fromLatin1(stalling.url("/film.mp4")))));
    waitFor([&] { return engine.state() == Playing; }, 3s);
    QElapsedTimer clock;
    clock.start();
    engine.stop();
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_EQ(engine.state(), Idle);
}

TEST_F(FfmpegControl, MediaThatNamesOtherResourcesOpensNone) {
    const QString film = threeSecondFilm();
    ASSERT_FALSE(film.isEmpty());
    // A name beside the list, which FFmpeg's own safety rules let through.
    ASSERT_TRUE(QFile::copy(film, dir.filePath("film.mp4")));
    const QString concat = dir.filePath("list.ffconcat");
    QFile list(concat);
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    list.write("ffconcat version 1.0\nfile 'film.mp4'\n");
    list.close();
    const QByteArray playlist =
        "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3,\nfile://" + film.toUtf8() + "\n#EXT-X-ENDLIST\n";
    TestSupport::ScriptedServer server(
        [&](TestSupport::ScriptedServer::Connection& connection, const QByteArray&, int) {
            connection.send("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " +
                            QByteArray::number(playlist.size()) + "\r\nConnection: close\r\n\r\n" + playlist);
            connection.waitForPeerClose(2000);
        },
        "127.0.0.2");
    for (const QUrl& url : {QUrl::fromLocalFile(concat), QUrl(QString::fromLatin1(server.url("/film.mp4")))}) {
        SCOPED_TRACE(url.toString().toStdString());
        events.clear();
        firstPicture = false;
        ASSERT_TRUE(play(url));
        EXPECT_TRUE(waitFor([&] { return events.contains("Error") || firstPicture; }, 15s));
        EXPECT_TRUE(events.contains("Error")) << events.join(' ').toStdString();
        EXPECT_FALSE(firstPicture);
        engine.stop();
    }
}

TEST_F(FfmpegControl, ExternalAudioShorterThanTheFilmJoinsAndTheFilmPlaysToItsEnd) {
    NexusSim_SetPresentImmediately(false);
    const QString path = threeSecondFilm();
    const QString sound = makeMedia(
        "ff-external.mp3", {"-f", "lavfi", "-i", "sine=frequency=660:duration=1", "-c:a", "libmp3lame", "-f", "mp3"});
    ASSERT_FALSE(path.isEmpty());
    ASSERT_FALSE(sound.isEmpty());
    const QString sink = dir.filePath("shown.md5");
    NexusSim_SetVideoSink(NexusSim_VideoSink_eMd5, sink.toUtf8().constData());
    ASSERT_TRUE(play(QUrl::fromLocalFile(path)));
    ASSERT_TRUE(waitFor([&] { return engine.state() == Playing; }, 10s));
    ASSERT_TRUE(engine.loadExternalAudio(QUrl::fromLocalFile(sound)));
    // The film has its picture and sound as 0 and 1: the added sound comes next.
    ASSERT_TRUE(waitFor([&] { return engine.audioTracks().contains(2); }, 5s));
    const TrackInfo added = engine.audioTracks().value(2);
    EXPECT_TRUE(added.external);
    EXPECT_EQ(added.codecType, CodecType_Audio_MP3);
    // Its seek index is built beside the playing and announced for its track.
    EXPECT_TRUE(waitFor([&] { return events.contains("IndexBuildDone"); }, 10s)) << events.join(' ').toStdString();
    EXPECT_TRUE(waitFor([&] { return engine.audioTracks().value(2).isIndexed(); }, 5s));
    ASSERT_TRUE(engine.setAudioTrack(2));
    EXPECT_TRUE(waitFor([&] { return engine.currentAudioTrack() == 2; }, 5s));
    EXPECT_TRUE(waitFor([&] { return events.contains("EndOfMedia") || events.contains("Error"); }, 15s));
    EXPECT_FALSE(events.contains("Error")) << events.join(' ').toStdString();
    engine.stop();
    NexusSim_SetVideoSink(NexusSim_VideoSink_eNone, nullptr);
    const QStringList reference =
        md5Column(TestSupport::runTool("ffmpeg", {"-v", "error", "-i", path, "-map", "0:v:0", "-f", "framemd5", "-"}));
    EXPECT_EQ(md5Column(TestSupport::readFile(sink)).join(' ').toStdString(), reference.join(' ').toStdString());
}

TEST_F(FfmpegControl, TheCoverOfASoundFileIsItsArtworkNotItsPicture) {
    const QString path = makeMedia("ff-sound-with-cover.m4a", {"-f",
                                                               "lavfi",
                                                               "-i",
                                                               "testsrc=size=96x64:rate=25:duration=1",
                                                               "-f",
                                                               "lavfi",
                                                               "-i",
                                                               "sine=duration=1",
                                                               "-map",
                                                               "1:a",
                                                               "-map",
                                                               "0:v",
                                                               "-frames:v",
                                                               "1",
                                                               "-c:a",
                                                               "aac",
                                                               "-c:v",
                                                               "mjpeg",
                                                               "-disposition:v",
                                                               "attached_pic",
                                                               "-f",
                                                               "ipod"});
    ASSERT_FALSE(path.isEmpty());
    ASSERT_TRUE(play(QUrl::fromLocalFile(path)));
    ASSERT_TRUE(waitFor([&] { return events.contains("ArtworkUpdated"); }, 10s)) << events.join(' ').toStdString();
    Artwork* artwork = engine.currentArtwork();
    ASSERT_NE(artwork, nullptr);
    int pictures = 0;
    QSharedPointer<QImage> image;
    for (int type = Artwork::Other; type <= Artwork::PublisherLogotype; ++type) {
        pictures += artwork->count(Artwork::Type(type));
        if (artwork->count(Artwork::Type(type)) > 0)
            image = artwork->parse(Artwork::Type(type), 0).image;
    }
    EXPECT_EQ(pictures, 1);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(96, 64));
    EXPECT_FALSE(firstPicture); // the cover is not played as video
}

// With a URL hook that builds the URL of a position: the position goes on from the one asked for, not from the
// start of the URL that plays it, and a file that ends is the end of the media, not a broken connection.
TEST_F(FfmpegControl, AUrlHookPositionsAndEndsAsTheMediaDoes) {
    NexusSim_SetPresentImmediately(false);
    const QString path = threeSecondFilm();
    // What a service sends for "from 2 s": a film of its own whose time stamps start again at 0.
    const QString tail = makeMedia("ff-control-tail.mp4", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=3",
                                                           "-ss", "2", "-c:v", "libx264", "-g", "25", "-f", "mp4"});
    ASSERT_FALSE(path.isEmpty());
    ASSERT_FALSE(tail.isEmpty());
    struct Hook : UrlCreatorDelegate {
        bool urlAccepted() const override { return true; }
        void modifyUrl(double position, double) override {
            std::lock_guard<std::mutex> lock(mutex);
            asked << position;
        }
        QUrl waitForUrl(int) override { return answer; }
        std::mutex mutex;
        QList<double> asked;
        QUrl answer;
    } hook;
    hook.answer = QUrl::fromLocalFile(tail);
    UrlCreatorDelegate::registerDelegate(&hook);
    ASSERT_TRUE(play(QUrl::fromLocalFile(path)));
    ASSERT_TRUE(waitFor([&] { return firstPicture; }, 10s));
    ASSERT_TRUE(engine.setPosition(2.0));
    ASSERT_TRUE(waitFor([&] { return events.contains("PositionAdjusted"); }, 10s)) << events.join(' ').toStdString();
    EXPECT_TRUE(waitFor([&] { return engine.position() > 2.2; }, 5s)) << engine.position();
    EXPECT_TRUE(waitFor([&] { return events.contains("EndOfMedia") || events.contains("Error"); }, 10s));
    UrlCreatorDelegate::registerDelegate(nullptr);
    EXPECT_FALSE(events.contains("Error"));
    std::lock_guard<std::mutex> lock(hook.mutex);
    EXPECT_EQ(hook.asked, QList<double>{2.0}); // nothing asked again at the end
}

// A pause-live recording over HTTP is told to the FFmpeg injector: still growing without "end", a closed window with.
TEST(FfmpegInjectorChoice, PauseLiveRecordingsOverHttp) {
    struct Row {
        const char* url;
        int kind;
    } rows[] = {
        {"http://127.0.0.2:9/dvr/channel.ts?DVR=12&start=1700000000", StreamSource_LiveHls},
        {"https://127.0.0.2:9/dvr/channel.ts?DVR=12&start=1700000000&end=1700003600", StreamSource_Hls},
        {"http://127.0.0.2:9/dvr/channel.ts?DVR=12", StreamSource_None},
        {"http://127.0.0.2:9/film.mp4", StreamSource_None},
    };
    for (const Row& row : rows) {
        PlayerTypes::PlayArgs args;
        args.url = QUrl(QString::fromLatin1(row.url));
        std::unique_ptr<InjectorAbstract> injector(InjectorChoice::create(args, nullptr));
        auto* ffmpeg = dynamic_cast<InjectorFFMPEG*>(injector.get());
        ASSERT_NE(ffmpeg, nullptr) << row.url;
        EXPECT_EQ(ffmpeg->streamSource(), row.kind) << row.url;
    }
}
