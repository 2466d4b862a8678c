#include "hls/nginxserver.h"
#include "kestrel/player.h"
#include "kestrel/settings.h"
#include "kestrel/urlcreatordelegate.h"
#include "platform/nexusplatform.h"
#include "player/playerimpl.h"
#include "sources/scriptedserver.h"
#include "support/media.h"
#include "support/recordedplay.h"
#include "support/rudeserver.h"
#include "support/wait.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <nexus_sim.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>

using namespace Kestrel;
using namespace Kestrel::PlayerTypes;
using namespace std::chrono_literals;
using Kestrel::TestSupport::makeMedia;
using Kestrel::TestSupport::waitFor;

namespace {

const QStringList kPictureAndSound = {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=1",
                                      "-f", "lavfi", "-i", "sine=duration=1"};

/// The checksum column of a frame checksum listing.
QStringList md5Column(const QByteArray& listing) {
    QStringList md5s;
    for (const QByteArray& line : listing.split('\n')) {
        if (!line.isEmpty() && !line.startsWith('#'))
            md5s << QString::fromLatin1(line.split(',').last().trimmed());
    }
    return md5s;
}

QStringList referencePictures(const QString& path) {
    return md5Column(
        TestSupport::runTool("ffmpeg", {"-v", "error", "-i", path, "-map", "0:v:0", "-f", "framemd5", "-"}));
}

struct Outcome {
    QStringList events;
    QStringList pictures;
    bool firstPicture = false;
    double duration = 0.0;
    double lastPosition = 0.0;    ///< where the play stood when it ended
    double highestPosition = 0.0; ///< the furthest position read at the first picture or the end
    qint64 soundFrames = 0;       ///< stereo sample frames the analogue output wrote
    QByteArray sound;             ///< those frames: 16-bit stereo
};

/// The root mean square of 16-bit little-endian samples.
double rms(const QByteArray& s16) {
    const auto* samples = reinterpret_cast<const qint16*>(s16.constData());
    const int count = s16.size() / 2;
    double sum = 0.0;
    for (int i = 0; i < count; ++i)
        sum += double(samples[i]) * samples[i];
    return count > 0 ? std::sqrt(sum / count) : 0.0;
}

/// The stereo sample frames ffmpeg decodes from `path`.
qint64 referenceSoundFrames(const QString& path) {
    return TestSupport::runTool("ffmpeg", {"-v", "error", "-i", path, "-map", "0:a:0", "-ac", "2", "-f", "s16le", "-"})
               .size() /
           4;
}

class FfmpegPlayback : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
        ASSERT_TRUE(dir.isValid());
        NexusSim_SetPresentImmediately(true);
    }

    /// Plays `url` until its end or an error, the pictures' checksums going to a file.
    Outcome play(const QUrl& url, std::chrono::milliseconds timeout = 30s) {
        const QString sink = dir.filePath(QStringLiteral("shown-%1.md5").arg(++plays));
        const QString sound = dir.filePath(QStringLiteral("heard-%1.wav").arg(plays));
        NexusSim_SetVideoSink(NexusSim_VideoSink_eMd5, sink.toUtf8().constData());
        NexusSim_SetAudioSink(NexusSim_Part_eAudioDac, sound.toUtf8().constData());
        Outcome outcome;
        {
            PlayerImpl engine;
            QObject::connect(&engine, &PlayerImpl::event, &engine,
                             [&](Event e, int) { outcome.events << eventName(e); });
            QObject::connect(&engine, &PlayerImpl::firstPictureDisplayed, &engine, [&] {
                outcome.firstPicture = true;
                outcome.highestPosition = qMax(outcome.highestPosition, engine.position());
            });
            if (!user.isEmpty())
                engine.setCredentials(user, password);
            PlayArgs args;
            args.url = url;
            args.httpHeaders = headers;
            args.startOffset = start;
            args.probe = probe;
            EXPECT_TRUE(engine.play(args));
            EXPECT_TRUE(waitFor(
                [&] { return outcome.events.contains("EndOfMedia") || outcome.events.contains("Error"); }, timeout));
            outcome.duration = engine.duration();
            outcome.lastPosition = engine.position();
            outcome.highestPosition = qMax(outcome.highestPosition, outcome.lastPosition);
            engine.stop();
        }
        NexusSim_SetVideoSink(NexusSim_VideoSink_eNone, nullptr);
        NexusSim_SetAudioSink(NexusSim_Part_eAudioDac, nullptr);
        outcome.pictures = md5Column(TestSupport::readFile(sink));
        constexpr qint64 kWavHeaderBytes = 44;
        outcome.soundFrames = qMax<qint64>(0, QFileInfo(sound).size() - kWavHeaderBytes) / 4;
        outcome.sound = TestSupport::readFile(sound).mid(int(kWavHeaderBytes));
        return outcome;
    }

    QTemporaryDir dir;
    int plays = 0;
    QMap<QString, QString> headers; ///< sent with every request of the next play
    QString user;                   ///< with `password`, the credentials of the next play
    QString password;
    double start = 0.0; ///< the start position of the next play, in seconds
    bool probe = false; ///< whether the next play asks the server what it serves first
};

} // namespace

TEST_F(FfmpegPlayback, ContainersPlayToTheirEndWithTheReferencePictures) {
    struct Row {
        const char* name;
        QStringList args;
        bool pictures;
    } rows[] = {
        {"ff-h264-aac.mp4", {"-c:v", "libx264", "-g", "12", "-c:a", "aac", "-f", "mp4"}, true},
        {"ff-h264-aac-moov-first.mp4",
         {"-c:v", "libx264", "-g", "12", "-c:a", "aac", "-movflags", "+faststart", "-f", "mp4"},
         true},
        {"ff-h264-aac.mkv", {"-c:v", "libx264", "-g", "12", "-c:a", "aac", "-f", "matroska"}, true},
        // B-frames: the first time stamp to decode is before 0.
        {"ff-hevc-bframes-aac.mp4",
         {"-c:v", "libx265", "-x265-params", "bframes=3:log-level=error", "-c:a", "aac", "-f", "mp4"},
         true},
        {"ff-h264-mp3.flv", {"-c:v", "libx264", "-g", "12", "-c:a", "libmp3lame", "-f", "flv"}, true},
        {"ff-mpeg4-mp3.avi", {"-c:v", "mpeg4", "-c:a", "libmp3lame", "-f", "avi"}, true},
        {"ff-sound.mp3", {"-map", "1:a", "-c:a", "libmp3lame", "-f", "mp3"}, false},
        {"ff-sound-with-cover.m4a",
         {"-map", "1:a", "-map", "0:v", "-frames:v", "1", "-c:a", "aac", "-c:v", "mjpeg", "-disposition:v",
          "attached_pic", "-f", "ipod"},
         false},
        {"ff-sound.wav", {"-map", "1:a", "-c:a", "pcm_s16le", "-f", "wav"}, false},
        {"ff-sound-flac.oga", {"-map", "1:a", "-c:a", "flac", "-f", "ogg"}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = makeMedia(row.name, kPictureAndSound + row.args);
        ASSERT_FALSE(path.isEmpty());
        const Outcome outcome = play(QUrl::fromLocalFile(path));
        EXPECT_TRUE(outcome.events.contains("EndOfMedia")) << outcome.events.join(' ').toStdString();
        EXPECT_FALSE(outcome.events.contains("Error"));
        EXPECT_EQ(outcome.firstPicture, row.pictures);
        EXPECT_NEAR(outcome.duration, 1.0, 0.1);
        if (row.pictures) {
            const QStringList expected = referencePictures(path);
            ASSERT_EQ(expected.size(), 25);
            EXPECT_EQ(outcome.pictures.join(' ').toStdString(), expected.join(' ').toStdString());
        } else {
            EXPECT_TRUE(outcome.pictures.isEmpty());
        }
    }
}

// Lossless noise makes every picture above 4 MiB, far beyond the first read buffer: none may be dropped.
TEST_F(FfmpegPlayback, PicturesAboveTheReadBufferArePlayed) {
    const QString path =
        makeMedia("ff-big-pictures.mp4", {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=5:duration=1", "-vf",
                                          "noise=alls=100:allf=t", "-c:v", "libx264", "-preset", "ultrafast", "-qp",
                                          "0", "-g", "5", "-pix_fmt", "yuv420p", "-f", "mp4"});
    ASSERT_FALSE(path.isEmpty());
    const QByteArray sizes = TestSupport::runTool(
        "ffprobe", {"-v", "error", "-select_streams", "v", "-show_entries", "packet=size", "-of", "csv=p=0", path});
    ASSERT_GT(sizes.split('\n').first().toInt(), 1 << 20) << "the key frame is not above 1 MiB";
    // Lossless noise at 1080p decodes slowly under the thread checker on a busy machine (20 to 32 s seen): the
    // deadline is for a hang, not for speed.
    const Outcome outcome = play(QUrl::fromLocalFile(path), 100s);
    EXPECT_TRUE(outcome.events.contains("EndOfMedia")) << outcome.events.join(' ').toStdString();
    const QStringList expected = referencePictures(path);
    ASSERT_EQ(expected.size(), 5);
    EXPECT_EQ(outcome.pictures.join(' ').toStdString(), expected.join(' ').toStdString());
}

TEST_F(FfmpegPlayback, WhatCannotBePlayedIsAnError) {
    const QString garbage = dir.filePath("noise.bin");
    QFile file(garbage);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(5000, '\x5A'));
    file.close();
    // Media with neither picture nor sound shows nothing: its end is no success.
    const QString subtitlesOnly = dir.filePath("cues.srt");
    ASSERT_TRUE(TestSupport::writeFile(subtitlesOnly, "1\n00:00:00,100 --> 00:00:00,900\nA cue and nothing else\n"));
    for (const QUrl& url : {QUrl::fromLocalFile(garbage), QUrl::fromLocalFile(dir.filePath("missing.mp4")),
                            QUrl::fromLocalFile(subtitlesOnly)}) {
        SCOPED_TRACE(url.toString().toStdString());
        const Outcome outcome = play(url);
        EXPECT_TRUE(outcome.events.contains("Error")) << outcome.events.join(' ').toStdString();
        EXPECT_FALSE(outcome.events.contains("EndOfMedia"));
    }
}

// Linear PCM in every sample format the decoder takes, directly or converted, the multichannel codecs and Vorbis (its
// header packets carried in front of the first frame) play all their sound on the analogue output. Sound whose decoder
// refuses to start (as a box's decoder refuses a codec) is an error when it is the only stream, and the pictures play
// alone beside it.
TEST_F(FfmpegPlayback, EverySoundTheDecodersTakeIsHeardAndWhatNoDecoderTakesIsTold) {
    const QStringList tone = {"-f", "lavfi", "-i", "sine=duration=1"};
    struct Row {
        const char* name;
        QStringList args;
        const char* ending;
        bool pictures;
        bool decoderRefuses = false;
    } rows[] = {
        {"ff-pcm-f32.wav", tone + QStringList{"-c:a", "pcm_f32le", "-f", "wav"}, "EndOfMedia", false},
        {"ff-pcm-s24.wav", tone + QStringList{"-c:a", "pcm_s24le", "-f", "wav"}, "EndOfMedia", false},
        {"ff-pcm-s32.wav", tone + QStringList{"-c:a", "pcm_s32le", "-f", "wav"}, "EndOfMedia", false},
        {"ff-pcm-s24.mkv", tone + QStringList{"-c:a", "pcm_s24le", "-f", "matroska"}, "EndOfMedia", false},
        {"ff-pcm-dvd.vob", tone + QStringList{"-c:a", "pcm_dvd", "-f", "vob"}, "EndOfMedia", false},
        {"ff-ac3.mkv", tone + QStringList{"-c:a", "ac3", "-f", "matroska"}, "EndOfMedia", false},
        {"ff-eac3.mkv", tone + QStringList{"-c:a", "eac3", "-f", "matroska"}, "EndOfMedia", false},
        {"ff-dts.mkv", tone + QStringList{"-ac", "2", "-c:a", "dca", "-strict", "-2", "-f", "matroska"}, "EndOfMedia",
         false},
        {"ff-vorbis.ogg", tone + QStringList{"-c:a", "libvorbis", "-f", "ogg"}, "EndOfMedia", false},
        {"ff-h264-vorbis.mkv", kPictureAndSound + QStringList{"-c:v", "libx264", "-c:a", "libvorbis", "-f", "matroska"},
         "EndOfMedia", true},
        {"ff-refused-sound.mka", tone + QStringList{"-c:a", "aac", "-f", "matroska"}, "Error", false, true},
        {"ff-pictures-refused-sound.mkv",
         kPictureAndSound + QStringList{"-c:v", "libx264", "-c:a", "aac", "-f", "matroska"}, "EndOfMedia", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = makeMedia(row.name, row.args);
        ASSERT_FALSE(path.isEmpty());
        if (row.decoderRefuses)
            NexusSim_FailCall("NEXUS_AudioDecoder_Start", NEXUS_NOT_SUPPORTED, -1);
        const Outcome outcome = play(QUrl::fromLocalFile(path));
        NexusSim_FailCall("NEXUS_AudioDecoder_Start", NEXUS_SUCCESS, 0);
        EXPECT_EQ(outcome.events.filter(QRegularExpression("^(EndOfMedia|Error)$")).join(' ').toStdString(), row.ending)
            << outcome.events.join(' ').toStdString();
        EXPECT_EQ(outcome.firstPicture, row.pictures);
        if (QString(row.ending) == "EndOfMedia" && !row.pictures && !row.decoderRefuses) {
            EXPECT_NEAR(double(outcome.soundFrames), double(referenceSoundFrames(path)), 1152.0);
        }
    }
}

// Common encryption with no key to be had: the play ends in an error, no picture of ciphertext is shown.
TEST_F(FfmpegPlayback, AnEncryptedFileIsRefusedNotShownAsGarbage) {
    const QString key = QStringLiteral("00112233445566778899aabbccddeeff");
    const QString path =
        makeMedia("ff-cenc.mp4", kPictureAndSound + QStringList{"-c:v", "libx264", "-g", "12", "-c:a", "aac",
                                                                "-encryption_scheme", "cenc-aes-ctr", "-encryption_key",
                                                                key, "-encryption_kid", key, "-f", "mp4"});
    ASSERT_FALSE(path.isEmpty());
    QStringList paths{path};
    // A file with a protection-system box and clear leading samples, when the streams made by others are here.
    const QString shared = TestSupport::sharedMediaDir() + QStringLiteral("/cenc/dash/bear-640x360-video.mp4");
    if (!TestSupport::sharedMediaDir().isEmpty() && QFileInfo::exists(shared))
        paths << shared;
    for (const QString& encrypted : paths) {
        SCOPED_TRACE(encrypted.toStdString());
        const Outcome outcome = play(QUrl::fromLocalFile(encrypted));
        EXPECT_TRUE(outcome.events.contains("Error")) << outcome.events.join(' ').toStdString();
        EXPECT_FALSE(outcome.events.contains("EndOfMedia"));
        EXPECT_TRUE(outcome.pictures.isEmpty()) << outcome.pictures.size() << " pictures shown";
    }
}

namespace {

/// Serves `content` with ranges; the first `cuts` replies break off after `cutAfter` bytes.
TestSupport::ScriptedServer::Handler cuttingServer(const QByteArray& content, std::atomic<int>* cuts, int cutAfter) {
    return
        [content, cuts, cutAfter](TestSupport::ScriptedServer::Connection& connection, const QByteArray& request, int) {
            const qint64 from = TestSupport::rangeStart(request);
            QByteArray body = content.mid(int(from));
            const bool cut = cuts->fetch_sub(1) > 0;
            QByteArray head = from > 0 ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
            head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
            if (from > 0)
                head += "Content-Range: bytes " + QByteArray::number(from) + "-" +
                        QByteArray::number(content.size() - 1) + "/" + QByteArray::number(content.size()) + "\r\n";
            head += "Accept-Ranges: bytes\r\nConnection: close\r\n\r\n";
            if (!connection.send(head + (cut ? body.left(cutAfter) : body)))
                return;
            connection.waitForPeerClose(cut ? 0 : 2000);
        };
}

} // namespace

TEST_F(FfmpegPlayback, HttpMediaResumesWhereTheConnectionBroke) {
    const QString path = makeMedia("ff-h264-aac-http.mp4", kPictureAndSound + QStringList{"-c:v", "libx264", "-g", "12",
                                                                                          "-c:a", "aac", "-f", "mp4"});
    ASSERT_FALSE(path.isEmpty());
    const QByteArray content = TestSupport::readFile(path);
    std::atomic<int> cuts{2};
    // Not the box itself: 127.0.0.1 would be a live transport stream.
    TestSupport::ScriptedServer server(cuttingServer(content, &cuts, int(content.size() / 3)), "127.0.0.2");
    Settings::instance()->setValue(QStringLiteral("http.reconnect.delay.msec"), 1000);
    const Outcome outcome = play(QUrl(QString::fromLatin1(server.url("/film.mp4"))));
    EXPECT_TRUE(outcome.events.contains("EndOfMedia")) << outcome.events.join(' ').toStdString();
    EXPECT_FALSE(outcome.events.contains("Error"));
    EXPECT_EQ(outcome.pictures.join(' ').toStdString(), referencePictures(path).join(' ').toStdString());
    bool resumed = false;
    for (const QByteArray& request : server.requests())
        resumed = resumed || TestSupport::rangeStart(request) > 0;
    EXPECT_TRUE(resumed);
}

// A server that asks for credentials on every request, in either scheme, gets those of the play; one that refuses
// them ends the play with the event that asks for them and one error.
TEST_F(FfmpegPlayback, HttpCredentialsAnswerEveryRequest) {
    const QString path = makeMedia("ff-h264-aac-http.mp4", kPictureAndSound + QStringList{"-c:v", "libx264", "-g", "12",
                                                                                          "-c:a", "aac", "-f", "mp4"});
    ASSERT_FALSE(path.isEmpty());
    for (const auto kind : {TestSupport::RudeServer::Auth::Basic, TestSupport::RudeServer::Auth::Digest}) {
        TestSupport::RudeServer server("127.0.0.2"); // not the box itself, whose streams are live
        server.set("/film.mp4", TestSupport::readFile(path));
        server.requireCredentials(kind, "viewer", "secret");
        user = "viewer";
        password = "secret";
        const Outcome outcome = play(server.url("/film.mp4"));
        EXPECT_TRUE(outcome.events.contains("EndOfMedia")) << outcome.events.join(' ').toStdString();
        EXPECT_EQ(outcome.pictures.join(' ').toStdString(), referencePictures(path).join(' ').toStdString());
        EXPECT_GE(server.authorizedHits("/film.mp4"), 1);
        EXPECT_LE(server.refusals(), server.authorizedHits("/film.mp4"));
    }
    // Refused: the application is told once that credentials are wanted, then the play fails, soon.
    TestSupport::RudeServer refusing("127.0.0.2");
    refusing.set("/film.mp4", TestSupport::readFile(path));
    refusing.requireCredentials(TestSupport::RudeServer::Auth::Digest, "viewer", "secret");
    password = "guess";
    const Outcome refused = play(refusing.url("/film.mp4"), 10s);
    EXPECT_EQ(refused.events.count("AuthenticationRequired"), 1) << refused.events.join(' ').toStdString();
    EXPECT_EQ(refused.events.count("Error"), 1);
    EXPECT_LE(refusing.requestCount(), 4);
}

namespace {

/// A three-second film for a server that fails, with two reconnections 300 ms apart allowed; empty when ffmpeg
/// cannot make it.
QByteArray filmWithFewReconnections() {
    const QString path =
        makeMedia("ff-h264-aac-http-long.mp4", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3", "-f",
                                                "lavfi", "-i", "sine=duration=3", "-c:v", "libx264", "-g", "12", "-c:a",
                                                "aac", "-movflags", "+faststart", "-f", "mp4"});
    Settings::instance()->setValue(QStringLiteral("http.reconnect.attempts"), 2);
    Settings::instance()->setValue(QStringLiteral("http.reconnect.delay.msec"), 300);
    return path.isEmpty() ? QByteArray() : TestSupport::readFile(path);
}

} // namespace

TEST_F(FfmpegPlayback, AServerGoneForGoodIsAnErrorNotTheEnd) {
    const QByteArray content = filmWithFewReconnections();
    ASSERT_FALSE(content.isEmpty());
    // The first reply breaks off after half the film; every later request is refused.
    TestSupport::ScriptedServer failing(
        [&](TestSupport::ScriptedServer::Connection& connection, const QByteArray&, int index) {
            if (index == 0) {
                const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(content.size()) +
                                        "\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n";
                connection.send(head + content.left(content.size() / 2));
                return;
            }
            connection.send("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
        },
        "127.0.0.2");
    const Outcome outcome = play(QUrl(QString::fromLatin1(failing.url("/film.mp4"))), 60s);
    EXPECT_TRUE(outcome.firstPicture);
    EXPECT_TRUE(outcome.events.contains("Error")) << outcome.events.join(' ').toStdString();
    EXPECT_FALSE(outcome.events.contains("EndOfMedia"));
}

// A server that stalls at the same byte on every connection: the transfer is taken up again once, then given up, and
// the play ends after the pictures before the stall, instead of waiting out stall after stall.
TEST_F(FfmpegPlayback, AServerThatStallsAtTheSameByteOnEveryConnectionEndsThePlaySoon) {
    const QByteArray content = filmWithFewReconnections();
    ASSERT_FALSE(content.isEmpty());
    TestSupport::RudeServer server("127.0.0.2");
    TestSupport::RudeServer::Reply reply{200, content, "Accept-Ranges: bytes\r\n"};
    reply.stallAt = int(content.size() / 2);
    reply.stallMs = 12000;
    server.set("/film.mp4", reply);
    // Without the bound, each of the demuxer's read tries waits out one more stall: a minute and more.
    const Outcome outcome = play(server.url("/film.mp4"), 25s);
    EXPECT_TRUE(outcome.firstPicture);
    EXPECT_TRUE(outcome.events.contains("EndOfMedia")) << outcome.events.join(' ').toStdString();
    EXPECT_FALSE(outcome.events.contains("Error"));
}

// A film whose index comes last, from a server that ignores ranges and stands still for 4 s three quarters into
// every answer: the probe's read of the index and the play both meet the stall. A new connection would start again
// from the first byte and meet it again, so it is waited out on the connection that has it, before the first picture
// and after it, and every picture is shown.
TEST_F(FfmpegPlayback, AStallOfAServerThatIgnoresRangesIsWaitedOutBeforeTheFirstPictureAndAfter) {
    const QString path = makeMedia("ff-h264-aac-moov-last-stalled.mp4",
                                   {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
                                    "sine=duration=2", "-c:v", "libx264", "-g", "12", "-c:a", "aac", "-f", "mp4"});
    ASSERT_FALSE(path.isEmpty());
    Settings::instance()->setValue(QStringLiteral("http.reconnect.attempts"), 3);
    Settings::instance()->setValue(QStringLiteral("http.reconnect.delay.msec"), 5000);
    const QByteArray content = TestSupport::readFile(path);
    TestSupport::RudeServer server("127.0.0.2");
    TestSupport::RudeServer::Reply reply{200, content, {}};
    reply.stallAt = int(content.size() * 3 / 4);
    reply.stallMs = 4000; // past the first stall limit, within the wait of a transfer taken up again
    server.set("/film.mp4", reply);
    const Outcome outcome = play(server.url("/film.mp4"), 45s);
    EXPECT_TRUE(outcome.events.contains("EndOfMedia")) << outcome.events.join(' ').toStdString();
    EXPECT_FALSE(outcome.events.contains("Error"));
    EXPECT_EQ(outcome.pictures.join(' ').toStdString(), referencePictures(path).join(' ').toStdString());
}

// A film whose index comes last, over HTTP: the play asks for it from its first byte once, also when the request asks
// for a probe of what the server serves (the probe's connection goes on as the film's), and for the index and then
// the samples by ranges where the server takes them. A server that ignores ranges answers each of those with the
// whole film, which is read through to the byte wanted; the play asks it nothing more.
TEST_F(FfmpegPlayback, AFilmWithItsIndexLastIsAskedForFromItsStartOnce) {
    const QString path = makeMedia("ff-h264-moov-last-large.mp4",
                                   {"-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=3,noise=alls=60:allf=t",
                                    "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "8M", "-g", "25", "-f", "mp4"});
    ASSERT_FALSE(path.isEmpty());
    constexpr int kSendBufferBytes = 64 * 1024;
    const QByteArray content = TestSupport::readFile(path);
    const QStringList reference = referencePictures(path);
    struct Row {
        const char* name;
        bool ranges;
        bool probe;
    };
    for (const Row& row : {Row{"ranges", true, false}, Row{"ranges, probed", true, true},
                           Row{"no ranges", false, false}, Row{"no ranges, probed", false, true}}) {
        TestSupport::RudeServer server("127.0.0.2"); // not the box itself, whose streams are live
        TestSupport::RudeServer::Reply reply{200, content, {}};
        reply.ranges = row.ranges;
        server.set("/film.mp4", reply);
        server.limitSendBuffer(kSendBufferBytes);
        probe = row.probe;
        const Outcome outcome = play(server.url("/film.mp4"));
        EXPECT_TRUE(outcome.events.contains("EndOfMedia")) << row.name << outcome.events.join(' ').toStdString();
        EXPECT_EQ(outcome.pictures.join(' ').toStdString(), reference.join(' ').toStdString()) << row.name;
        // An answer ends when the server finds its client gone, at its next write after the stop.
        waitFor([&] { return server.sent().size() >= server.hits("/film.mp4"); }, 3s);
        const QList<TestSupport::RudeServer::Sent> sent = server.sent();
        qint64 fromStart = 0, bytes = 0;
        QStringList shown;
        for (const TestSupport::RudeServer::Sent& answer : sent) {
            fromStart += answer.from == 0 ? 1 : 0;
            bytes += answer.bytes;
            shown << QStringLiteral("%1:%2").arg(answer.from).arg(answer.bytes);
        }
        const std::string answers = shown.join(' ').toStdString();
        EXPECT_EQ(sent.size(), 3) << row.name << ": " << answers; // the head, the index, the samples
        EXPECT_EQ(fromStart, 1) << row.name << ": " << answers;
        // What the head's connection took before it was closed is all that comes twice.
        if (row.ranges) {
            EXPECT_LT(bytes, content.size() + content.size() / 4) << row.name << ": " << answers;
        }
    }
    probe = false;
}

namespace {

/// Forwards each request to `port` on 127.0.0.2 and relays the answer: the first reply breaks off after `cutAfter`
/// bytes, the second stands still for `stallMs` half-way, the rest go through whole.
TestSupport::ScriptedServer::Handler cuttingStallingProxy(int port, int cutAfter, int stallMs) {
    return [=](TestSupport::ScriptedServer::Connection& connection, const QByteArray& request, int index) {
        const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(port));
        address.sin_addr.s_addr = htonl(0x7F000002);
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(upstream);
            return;
        }
        // One request per connection: the reply ends with the upstream's close.
        QByteArray forwarded = request;
        forwarded.replace("Connection: keep-alive", "Connection: close");
        if (!forwarded.contains("Connection: close"))
            forwarded.insert(forwarded.indexOf("\r\n") + 2, "Connection: close\r\n");
        ::send(upstream, forwarded.constData(), std::size_t(forwarded.size()), MSG_NOSIGNAL);
        QByteArray reply;
        char buffer[65536];
        for (ssize_t n; (n = ::recv(upstream, buffer, sizeof buffer, 0)) > 0;)
            reply.append(buffer, int(n));
        ::close(upstream);
        if (index == 0) {
            connection.send(reply.left(cutAfter));
            return;
        }
        if (index == 1) {
            connection.send(reply.left(reply.size() / 2));
            std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
            connection.send(reply.mid(reply.size() / 2));
        } else {
            connection.send(reply);
        }
        connection.waitForPeerClose(2000);
    };
}

} // namespace

// A film whose index comes last, from nginx that answers only with the right header, through a proxy that cuts the
// body once and stalls it once: the play resumes with ranges and shows every picture; without the header the
// refusals end it with an error.
TEST_F(FfmpegPlayback, ThroughACuttingAndStallingProxyToAServerThatWantsAHeader) {
    const QString path = makeMedia("ff-h264-aac-moov-last.mp4",
                                   {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3", "-f", "lavfi", "-i",
                                    "sine=duration=3", "-c:v", "libx264", "-g", "12", "-c:a", "aac", "-f", "mp4"});
    ASSERT_FALSE(path.isEmpty());
    TestSupport::Nginx nginx(QFileInfo(path).absolutePath(),
                             "location / { if ($http_x_pass != \"letmein\") { return 403; } }");
    ASSERT_TRUE(nginx.ready);
    const int size = int(QFileInfo(path).size());
    TestSupport::ScriptedServer proxy(cuttingStallingProxy(nginx.port, size / 3, 3000), "127.0.0.3");
    Settings::instance()->setValue(QStringLiteral("http.reconnect.delay.msec"), 300);
    const QUrl url(QString::fromLatin1(proxy.url("/")) + QFileInfo(path).fileName());

    headers.insert(QStringLiteral("X-Pass"), QStringLiteral("letmein"));
    const Outcome outcome = play(url, 60s);
    EXPECT_TRUE(outcome.events.contains("EndOfMedia")) << outcome.events.join(' ').toStdString();
    EXPECT_FALSE(outcome.events.contains("Error"));
    EXPECT_EQ(outcome.pictures.join(' ').toStdString(), referencePictures(path).join(' ').toStdString());
    int ranged = 0;
    for (const QStringList& line : nginx.log())
        ranged += line.value(4) == QLatin1String("206") ? 1 : 0;
    EXPECT_GE(ranged, 1) << "resumed with a range";

    headers.clear();
    Settings::instance()->setValue(QStringLiteral("http.reconnect.attempts"), 2);
    const Outcome refused = play(url, 60s);
    EXPECT_TRUE(refused.events.contains("Error")) << refused.events.join(' ').toStdString();
    EXPECT_FALSE(refused.events.contains("EndOfMedia"));
}

// A transport stream over HTTP whose time stamps wrap past 2^33 while it plays, an ffmpeg-made one and another
// muxer's where the streams made by others are here: the position counts on across the wrap from the first picture
// to the end, as the same file's does when played locally, rather than standing at 0 and counting from the wrap.
TEST_F(FfmpegPlayback, APositionOverHttpCountsOnAcrossAWrapOfTheStamps) {
    const QString made =
        makeMedia("ff-wrapping.ts", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=3", "-f", "lavfi",
                                     "-i", "sine=duration=3", "-c:v", "libx264", "-g", "12", "-c:a", "aac",
                                     "-output_ts_offset", "95441", "-f", "mpegts"});
    ASSERT_FALSE(made.isEmpty());
    QStringList files = {made};
    const QString shared = TestSupport::sharedMediaDir() + QStringLiteral("/ts/bear-640x360_ptswraparound.ts");
    if (!TestSupport::sharedMediaDir().isEmpty() && QFileInfo::exists(shared))
        files << shared;
    QTemporaryDir root;
    for (const QString& file : qAsConst(files)) {
        SCOPED_TRACE(file.toStdString());
        const QString name = QFileInfo(file).fileName();
        ASSERT_TRUE(QFile::copy(file, root.filePath(name)));
        TestSupport::Nginx nginx(root.path());
        ASSERT_TRUE(nginx.ready);
        const Outcome outcome = play(nginx.url(name));
        EXPECT_TRUE(outcome.events.contains("EndOfMedia")) << outcome.events.join(' ').toStdString();
        EXPECT_EQ(outcome.pictures.join(' ').toStdString(), referencePictures(file).join(' ').toStdString());
        ASSERT_GT(outcome.duration, 2.0);
        EXPECT_NEAR(outcome.lastPosition, outcome.duration, 0.3) << "the position at the end";
    }
}

// A transport stream served over HTTP (so FFmpeg reads it) shows ffmpeg's pictures and plays all its sound, the
// sound read before the first picture included; with junk between its packets, which FFmpeg's own probe takes for
// a program stream, it is still read as a transport stream.
TEST_F(FfmpegPlayback, ATransportStreamOverHttpShowsEveryPictureAndPlaysAllItsSound) {
    const QString path = makeMedia(
        "ff-h264-aac.ts", kPictureAndSound + QStringList{"-c:v", "libx264", "-g", "12", "-c:a", "aac", "-f", "mpegts"});
    ASSERT_FALSE(path.isEmpty());
    const QByteArray clean = TestSupport::readFile(path);
    QByteArray junky;
    const int junkLengths[] = {12, 59, 53, 40}; // counting bytes, as a faulty capture tool writes them
    for (int at = 0, packet = 0; at + 188 <= clean.size(); at += 188, ++packet) {
        junky += clean.mid(at, 188);
        if (packet % 2 == 1) {
            for (int i = 0; i < junkLengths[(packet / 2) % 4]; ++i)
                junky += char(i);
        }
    }
    struct Row {
        const char* name;
        QByteArray content;
        QString reference; ///< the same media without junk
    };
    QList<Row> rows = {{"clean", clean, path}, {"with junk", junky, path}};
    // An HLS segment of another muxer, whose sound comes before the first picture is whole, when the streams made
    // by others are here.
    const QString segment = TestSupport::sharedMediaDir() + QStringLiteral("/hls/clear/sd-hls0000000000.ts");
    if (!TestSupport::sharedMediaDir().isEmpty() && QFileInfo::exists(segment))
        rows.append({"HLS segment", TestSupport::readFile(segment), segment});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::atomic<int> cuts{0};
        TestSupport::ScriptedServer server(cuttingServer(row.content, &cuts, 0), "127.0.0.2");
        const Outcome outcome = play(QUrl(QString::fromLatin1(server.url("/film.ts"))));
        EXPECT_TRUE(outcome.events.contains("EndOfMedia")) << outcome.events.join(' ').toStdString();
        EXPECT_EQ(outcome.pictures.join(' ').toStdString(), referencePictures(row.reference).join(' ').toStdString());
        EXPECT_NEAR(double(outcome.soundFrames), double(referenceSoundFrames(row.reference)), 1024.0);
    }
}

// A transport stream over HTTP is positioned by bytes: a start still begins with the key frame at or before it and
// shows nothing from before, also in the last group of pictures.
TEST_F(FfmpegPlayback, AStartInATransportStreamOverHttpBeginsWithTheKeyFrameAtOrBeforeIt) {
    const QString path = makeMedia("ff-start-h264.ts",
                                   {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=5", "-f", "lavfi", "-i",
                                    "sine=duration=5", "-c:v", "libx264", "-g", "25", "-c:a", "aac", "-f", "mpegts"});
    ASSERT_FALSE(path.isEmpty());
    const QStringList expected = referencePictures(path);
    ASSERT_EQ(expected.size(), 125);
    std::atomic<int> cuts{0};
    TestSupport::ScriptedServer server(cuttingServer(TestSupport::readFile(path), &cuts, 0), "127.0.0.2");
    struct Row {
        double start;
        int firstPicture; ///< of ffmpeg's, counted from 0; a key frame each second
    } rows[] = {{1.0, 25}, {2.5, 50}, {4.5, 100}, {4.9, 100}};
    for (const Row& row : rows) {
        SCOPED_TRACE(QString("from %1 s").arg(row.start).toStdString());
        start = row.start;
        const Outcome outcome = play(QUrl(QString::fromLatin1(server.url("/five.ts"))));
        EXPECT_TRUE(outcome.events.contains("EndOfMedia")) << outcome.events.join(' ').toStdString();
        EXPECT_EQ(outcome.pictures.join(' ').toStdString(), expected.mid(row.firstPicture).join(' ').toStdString())
            << outcome.pictures.size() << " pictures shown";
    }
}

// Positions and the duration count from the media's start, wherever its clock stands: above 2^32 ticks, where the
// decoders' 32-bit time stamps need their 33rd bit, and in Matroska, whose duration runs from its clock's zero. The
// position at the end is the last picture's (or sound's), within the duration.
TEST_F(FfmpegPlayback, PositionsAndDurationsCountFromTheMediaStart) {
    auto offsetMedia = [](const char* name, const QStringList& inputs, const QStringList& output) {
        return makeMedia(name, inputs + output);
    };
    const QStringList picturesAndSound = {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=4",
                                          "-f", "lavfi", "-i", "sine=duration=4"};
    const QStringList soundAlone = {"-f", "lavfi", "-i", "sine=duration=4"};
    const QStringList h264 = {"-c:v", "libx264", "-g", "25", "-c:a", "aac"};
    const QString highTs = offsetMedia("ff-clock-60000.ts", picturesAndSound,
                                       h264 + QStringList{"-output_ts_offset", "60000", "-f", "mpegts"});
    std::atomic<int> cuts{0};
    TestSupport::ScriptedServer server(cuttingServer(TestSupport::readFile(highTs), &cuts, 0), "127.0.0.2");
    struct Row {
        const char* name;
        QUrl url;
    } rows[] = {
        {"Matroska at 50,000 s",
         QUrl::fromLocalFile(offsetMedia("ff-clock-50000.mkv", picturesAndSound,
                                         h264 + QStringList{"-output_ts_offset", "50000", "-f", "matroska"}))},
        {"Matroska sound at 50,000 s",
         QUrl::fromLocalFile(offsetMedia("ff-clock-50000.mka", soundAlone,
                                         {"-c:a", "aac", "-output_ts_offset", "50000", "-f", "matroska"}))},
        {"Matroska at 3,600 s",
         QUrl::fromLocalFile(offsetMedia("ff-clock-3600.mkv", picturesAndSound,
                                         h264 + QStringList{"-output_ts_offset", "3600", "-f", "matroska"}))},
        {"transport stream at 60,000 s over HTTP", QUrl(QString::fromLatin1(server.url("/clock.ts")))},
        {"transport stream file at 60,000 s", QUrl::fromLocalFile(highTs)},
        {"transport stream sound file at 60,000 s",
         QUrl::fromLocalFile(offsetMedia("ff-clock-sound-60000.ts", soundAlone,
                                         {"-c:a", "aac", "-output_ts_offset", "60000", "-f", "mpegts"}))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome outcome = play(row.url);
        EXPECT_TRUE(outcome.events.contains("EndOfMedia")) << outcome.events.join(' ').toStdString();
        // A transport stream's last sound packet holds several frames: its time stamp is up to 0.2 s before the end.
        EXPECT_NEAR(outcome.duration, 4.0, 0.2);
        EXPECT_GT(outcome.lastPosition, 3.8);
        EXPECT_LE(outcome.lastPosition, outcome.duration);
    }
}

namespace {

/// Seconds from the first picture (the first sound without pictures) to the end of the last frame of any stream in
/// `path`, as ffprobe reads its packets.
double probedSpan(const QString& path) {
    const QByteArray listing =
        TestSupport::runTool("ffprobe", {"-v", "error", "-show_packets", "-show_entries",
                                         "packet=codec_type,pts,duration", "-of", "csv=p=0", path});
    qint64 origin = -1, firstSound = -1, end = -1;
    for (const QByteArray& line : listing.split('\n')) {
        const QList<QByteArray> fields = line.split(',');
        if (fields.size() < 3)
            continue;
        const qint64 pts = fields[1].toLongLong();
        if (fields[0] == "video" && origin < 0)
            origin = pts;
        if (fields[0] == "audio" && firstSound < 0)
            firstSound = pts;
        end = qMax(end, pts + fields[2].toLongLong());
    }
    return double(end - (origin >= 0 ? origin : firstSound)) / 90000.0;
}

} // namespace

// A transport stream file, and a recording of it, lasts to the end of its last frame: a sound packet's stamp is that
// of its first frame, a picture's that of its start. Its position never passes its duration.
TEST_F(FfmpegPlayback, ATransportStreamFileLastsToTheEndOfItsLastFrame) {
    const QStringList sound = {"-f", "lavfi", "-i", "sine=duration=4"};
    const QStringList pictures = {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=4"};
    const QStringList shorterSound = {"-f", "lavfi", "-i", "sine=duration=3"};
    const struct {
        const char* name;
        QStringList arguments;
    } rows[] = {
        {"AAC", sound + QStringList{"-c:a", "aac"}},
        {"MPEG audio", sound + QStringList{"-c:a", "mp2"}},
        {"AC-3", sound + QStringList{"-c:a", "ac3"}},
        {"pictures and sound", pictures + sound + QStringList{"-c:v", "libx264", "-g", "25", "-c:a", "aac"}},
        {"pictures and shorter sound",
         pictures + shorterSound + QStringList{"-c:v", "libx264", "-g", "25", "-bf", "0", "-c:a", "mp2"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = makeMedia(QStringLiteral("ts-end-%1.ts")
                                           .arg(QString::fromLatin1(row.name).toLower())
                                           .replace(QLatin1Char(' '), QLatin1Char('-')),
                                       row.arguments + QStringList{"-f", "mpegts"});
        ASSERT_FALSE(path.isEmpty());
        const QString recording = dir.filePath(QStringLiteral("recorded-%1").arg(QFileInfo(path).fileName()));
        ASSERT_TRUE(TestSupport::recordFile(path, recording));
        for (const QString& played : {path, recording}) {
            SCOPED_TRACE(played.toStdString());
            const Outcome outcome = play(QUrl::fromLocalFile(played));
            EXPECT_TRUE(outcome.events.contains("EndOfMedia")) << outcome.events.join(' ').toStdString();
            // Within one frame of sound: an AAC packet's frames are told by its bytes at the stream's rate.
            EXPECT_NEAR(outcome.duration, probedSpan(path), 0.025);
            EXPECT_LE(outcome.highestPosition, outcome.duration);
        }
    }
}

// A start in a large transport stream of a high rate, whose groups of pictures span many megabytes, begins with the
// key frame at or before it, from a file and over HTTP: not with the one after it, nor tens of seconds early.
TEST_F(FfmpegPlayback, AStartInALargeHighRateTransportStreamBeginsWithTheKeyFrameAtOrBeforeIt) {
    // 32 Mbit/s for 80 s, 320 MB, a key frame every 2 s.
    const QString path =
        makeMedia("ff-high-rate.ts", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=80", "-c:v", "libx264",
                                      "-g", "50", "-muxrate", "32M", "-f", "mpegts"});
    ASSERT_FALSE(path.isEmpty());
    const QStringList expected = referencePictures(path);
    ASSERT_EQ(expected.size(), 2000);
    TestSupport::Nginx nginx(QFileInfo(path).absolutePath());
    ASSERT_TRUE(nginx.ready);
    const struct {
        double start;
        int firstPicture;
    } starts[] = {{5.5, 100}, {41.0, 1000}, {75.5, 1850}};
    for (const QUrl& url : {QUrl::fromLocalFile(path), nginx.url(QFileInfo(path).fileName())}) {
        for (const auto& row : starts) {
            SCOPED_TRACE(QString("%1 from %2 s").arg(url.scheme()).arg(row.start).toStdString());
            start = row.start;
            const Outcome outcome = play(url);
            EXPECT_TRUE(outcome.events.contains("EndOfMedia")) << outcome.events.join(' ').toStdString();
            ASSERT_FALSE(outcome.pictures.isEmpty());
            EXPECT_EQ(expected.indexOf(outcome.pictures.first()), row.firstPicture);
            EXPECT_EQ(outcome.pictures.size(), expected.size() - row.firstPicture);
        }
    }
}

// Multichannel PCM reaches the analogue output mixed down as ffmpeg mixes it to stereo, centre, surrounds and low
// frequencies included, as every compressed codec's: here the front pair is silent.
TEST_F(FfmpegPlayback, MultichannelPcmIsMixedDownToStereo) {
    const QStringList tones = {"-f", "lavfi", "-i",
                               "aevalsrc=0|0|0.5*sin(2*PI*440*t)|0.2*sin(2*PI*60*t)|0.3*sin(2*PI*660*t)|"
                               "0.3*sin(2*PI*880*t)|0.2*sin(2*PI*990*t)|0.2*sin(2*PI*1100*t):c=7.1:s=48000:d=2"};
    const struct {
        const char* name;
        QString path;
    } rows[] = {
        {"5.1 WAV", makeMedia("ff-pcm-51.wav", tones + QStringList{"-ac", "6", "-c:a", "pcm_s16le", "-f", "wav"})},
        {"7.1 Matroska", makeMedia("ff-pcm-71.mkv", tones + QStringList{"-c:a", "pcm_s24le", "-f", "matroska"})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_FALSE(row.path.isEmpty());
        const QByteArray reference = TestSupport::runTool(
            "ffmpeg", {"-v", "error", "-i", row.path, "-map", "0:a:0", "-ac", "2", "-f", "s16le", "-"});
        const Outcome outcome = play(QUrl::fromLocalFile(row.path));
        EXPECT_TRUE(outcome.events.contains("EndOfMedia")) << outcome.events.join(' ').toStdString();
        EXPECT_EQ(outcome.sound.size(), reference.size());
        ASSERT_GT(rms(reference), 1000.0);
        EXPECT_NEAR(rms(outcome.sound) / rms(reference), 1.0, 0.02);
    }
}

// What the container says is not shown or heard is not: the pictures and sound before an edit list's start (a file
// cut without re-encoding, with sound and without) and the encoder's priming samples. The pictures before the edit's
// start still decode, as references of those after it.
TEST_F(FfmpegPlayback, PicturesAndSoundBeforeAnEditOrOfTheEncodersPrimingAreLeftOut) {
    const QString source = makeMedia("ff-edit-source.mp4",
                                     {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=6", "-f", "lavfi", "-i",
                                      "sine=duration=6", "-c:v", "libx264", "-g", "50", "-c:a", "aac", "-f", "mp4"});
    ASSERT_FALSE(source.isEmpty());
    const QString cut = dir.filePath("cut.mp4");
    ASSERT_FALSE(TestSupport::runTool("ffmpeg", TestSupport::ffmpegQuiet() +
                                                    QStringList{"-ss", "3.3", "-i", source, "-c", "copy", cut})
                     .isNull());
    const QString silentCut = dir.filePath("cut-silent.mov");
    ASSERT_FALSE(
        TestSupport::runTool("ffmpeg", TestSupport::ffmpegQuiet() +
                                           QStringList{"-ss", "3.3", "-i", source, "-c", "copy", "-an", silentCut})
            .isNull());
    for (const QString& path : {source, cut, silentCut}) {
        SCOPED_TRACE(path.toStdString());
        const Outcome outcome = play(QUrl::fromLocalFile(path));
        EXPECT_TRUE(outcome.events.contains("EndOfMedia")) << outcome.events.join(' ').toStdString();
        const QStringList expected = referencePictures(path);
        EXPECT_EQ(outcome.pictures.size(), expected.size());
        EXPECT_EQ(outcome.pictures.join(' ').toStdString(), expected.join(' ').toStdString());
        // Within what a compressed frame cut in its middle keeps: an AAC frame is 1024 samples.
        if (path != silentCut) {
            EXPECT_NEAR(double(outcome.soundFrames), double(referenceSoundFrames(path)), 512.0);
        }
        // The pictures before the edit's start count from it, not from nearly 2^33 ticks on.
        EXPECT_LE(outcome.highestPosition, outcome.duration + 0.5);
    }
}

// A transport stream with two programs, served over HTTP (so FFmpeg reads it): the first program plays to its end
// with its own pictures, and the duration is ffprobe's.
TEST_F(FfmpegPlayback, ATransportStreamWithTwoProgramsPlaysTheFirst) {
    const QString path = makeMedia("ff-two-programs.ts", {"-f",       "lavfi",
                                                          "-i",       "testsrc=size=96x64:rate=25:duration=2",
                                                          "-f",       "lavfi",
                                                          "-i",       "testsrc2=size=96x64:rate=25:duration=2",
                                                          "-map",     "0:v",
                                                          "-map",     "1:v",
                                                          "-c:v",     "libx264",
                                                          "-g",       "12",
                                                          "-program", "program_num=1:title=first:st=0",
                                                          "-program", "program_num=2:title=second:st=1",
                                                          "-f",       "mpegts"});
    ASSERT_FALSE(path.isEmpty());
    const QByteArray content = TestSupport::readFile(path);
    std::atomic<int> cuts{0};
    TestSupport::ScriptedServer server(cuttingServer(content, &cuts, 0), "127.0.0.2");
    const Outcome outcome = play(QUrl(QString::fromLatin1(server.url("/two.ts"))));
    EXPECT_TRUE(outcome.events.contains("EndOfMedia")) << outcome.events.join(' ').toStdString();
    EXPECT_EQ(outcome.pictures.join(' ').toStdString(), referencePictures(path).join(' ').toStdString());
    const double probed =
        TestSupport::runTool("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path})
            .trimmed()
            .toDouble();
    EXPECT_NEAR(outcome.duration, probed, 0.1);
}

namespace {

/// The application's URL hook of a pause-live service: it gives the URL of the recording's first piece, and at the
/// end of each piece the next one, noting the position each was asked for; nothing after the last.
struct PieceByPiece : UrlCreatorDelegate {
    bool urlAccepted() const override { return true; }
    void modifyUrl(double position, double) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (position > 0.0) {
            asked << position;
            ++current;
        }
    }
    QUrl waitForUrl(int) override {
        std::lock_guard<std::mutex> lock(mutex);
        return current < pieces.size() ? pieces[current] : QUrl();
    }
    std::mutex mutex;
    QList<QUrl> pieces;
    int current = 0;
    QList<double> asked;
};

} // namespace

// A pause-live recording served over HTTP as it grows, one piece at a time: the play goes from one piece to the next
// and shows every picture of the recording once, in order.
TEST_F(FfmpegPlayback, APauseLiveRecordingGoesOnPieceByPiece) {
    const QString path =
        makeMedia("ff-h264-aac-3s.ts", TestSupport::testSourceInputs("96x64", 3) +
                                           QStringList{"-c:v", "libx264", "-g", "25", "-c:a", "aac", "-f", "mpegts"});
    ASSERT_FALSE(path.isEmpty());
    ASSERT_FALSE(TestSupport::runTool("ffmpeg", TestSupport::ffmpegQuiet() + QStringList{"-i", path, "-c", "copy", "-f",
                                                                                         "segment", "-segment_time",
                                                                                         "1", "-reset_timestamps", "0",
                                                                                         dir.filePath("piece%d.ts")})
                     .isNull());
    // A server per piece: one that answers a connection at a time would keep the next piece waiting while the
    // player still holds the one before.
    std::vector<std::unique_ptr<TestSupport::RudeServer>> servers;
    PieceByPiece hook;
    for (int i = 0; QFileInfo::exists(dir.filePath(QStringLiteral("piece%1.ts").arg(i))); ++i) {
        servers.push_back(std::make_unique<TestSupport::RudeServer>("127.0.0.2")); // not the box itself
        servers.back()->set("/recording/piece.ts",
                            TestSupport::readFile(dir.filePath(QStringLiteral("piece%1.ts").arg(i))));
        hook.pieces << servers.back()->url(("/recording/piece.ts?DVR=7&start=" + QByteArray::number(i)).constData());
    }
    ASSERT_EQ(hook.pieces.size(), 3);
    UrlCreatorDelegate::registerDelegate(&hook);
    NexusSim_SetPresentImmediately(false); // in real time: the decoders still hold the piece's end when it is read
    const Outcome outcome = play(hook.pieces.first());
    UrlCreatorDelegate::registerDelegate(nullptr);
    EXPECT_TRUE(outcome.events.contains("EndOfMedia")) << outcome.events.join(' ').toStdString();
    EXPECT_FALSE(outcome.events.contains("Error"));
    EXPECT_EQ(outcome.pictures.join(' ').toStdString(), referencePictures(path).join(' ').toStdString());
    for (const auto& server : servers)
        EXPECT_EQ(server->hits("/recording/piece.ts"), 1);
    std::lock_guard<std::mutex> lock(hook.mutex);
    ASSERT_EQ(hook.asked.size(), hook.pieces.size()) << "each piece's end asks for the next";
    for (double position : hook.asked)
        EXPECT_NEAR(position, 1.0, 0.1) << "the length of the piece played";
}
