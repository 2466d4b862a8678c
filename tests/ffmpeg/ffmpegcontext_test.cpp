#include "ffmpeg/ffmpegcontext.h"

#include "kestrel/settings.h"
#include "sources/httpdevice.h"
#include "sources/scriptedserver.h"
#include "support/media.h"
#include "support/privatenetwork.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace Kestrel;

namespace {

/// Two seconds of film; `moovFirst` puts the index in front, so that it opens without seeking.
QString film(bool moovFirst = false) {
    QStringList args = {"-f",   "lavfi",   "-i", "testsrc=size=160x120:rate=25:duration=2",
                        "-f",   "lavfi",   "-i", "sine=duration=2",
                        "-c:v", "libx264", "-g", "25",
                        "-c:a", "aac"};
    if (moovFirst)
        args << "-movflags"
             << "+faststart";
    return TestSupport::makeMedia(moovFirst ? "ctx-h264-aac-faststart.mp4" : "ctx-h264-aac.mp4",
                                  args + QStringList{"-f", "mp4"});
}

/// Reads every packet of an opened context; the count, and -1 when reading ended in a failure.
int countPackets(FFMPEGContext& context) {
    int packets = 0;
    int result = 0;
    while ((result = context.readFrame()) == 1)
        ++packets;
    return result < 0 ? -1 : packets;
}

int packetsOfFile(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    FFMPEGContext context(&file, nullptr);
    context.setFileName(path);
    EXPECT_EQ(context.initialize(), 0);
    return countPackets(context);
}

/// Serves `content`; the first reply breaks off after `cutAfter` bytes. `ranges` false answers every request with
/// the whole resource, as a server that ignores ranges does.
TestSupport::ScriptedServer::Handler breakingServer(const QByteArray& content, int cutAfter, bool ranges) {
    return [=](TestSupport::ScriptedServer::Connection& connection, const QByteArray& request, int index) {
        const qint64 from = ranges ? TestSupport::rangeStart(request) : 0;
        const QByteArray body = content.mid(int(from));
        QByteArray head = from > 0 ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        if (from > 0)
            head += "Content-Range: bytes " + QByteArray::number(from) + "-" + QByteArray::number(content.size() - 1) +
                    "/" + QByteArray::number(content.size()) + "\r\n";
        head += "Connection: close\r\n\r\n";
        connection.send(head + (index == 0 ? body.left(cutAfter) : body));
        if (index > 0)
            connection.waitForPeerClose(2000);
    };
}

/// A connected client for `url` whose own reconnection is off: the context's is what these tests prove. Null when
/// it does not connect.
HttpDevice* connectedDevice(const QUrl& url, const QString& userAgent = QString(),
                            const QMap<QString, QString>& headers = {}) {
    auto* device = new HttpDevice(url, userAgent);
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it)
        device->setRequestHeaderValue(it.key(), it.value());
    device->enableReconnect(false);
    if (device->open(QIODevice::ReadOnly | QIODevice::Unbuffered) && device->waitForConnected(5000))
        return device;
    delete device;
    return nullptr;
}

QByteArray headerValue(const QByteArray& request, const QByteArray& name) {
    for (const QByteArray& line : request.split('\n')) {
        if (line.toLower().startsWith(name.toLower() + ":"))
            return line.mid(name.size() + 1).trimmed();
    }
    return {};
}

} // namespace

TEST(FfmpegContextNetwork, ABrokenConnectionResumesAsTheFirstRequestAsked) {
    const QString path = film();
    ASSERT_FALSE(path.isEmpty());
    const QByteArray content = TestSupport::readFile(path);
    TestSupport::ScriptedServer server(breakingServer(content, content.size() / 2, true), "127.0.0.2");
    Settings::instance()->setValue(QStringLiteral("http.reconnect.delay.msec"), 2000);
    const QUrl url(QString::fromLatin1(server.url("/film.mp4")));
    const QMap<QString, QString> headers{{QStringLiteral("X-Token"), QStringLiteral("abc")}};
    HttpDevice* device = connectedDevice(url, QStringLiteral("Box/1.0"), headers);
    ASSERT_TRUE(device);
    const std::atomic<bool> abort{false};
    FFMPEGContext context(device, &abort);
    context.setFileName(url.toString());
    context.setHttpRequest(QStringLiteral("Box/1.0"), headers);
    ASSERT_EQ(context.initialize(), 0);
    EXPECT_EQ(countPackets(context), packetsOfFile(path));
    EXPECT_FALSE(context.sourceFailed());
    const QList<QByteArray> requests = server.requests();
    ASSERT_GE(requests.size(), 2);
    const QByteArray resumed = requests.last();
    EXPECT_GT(TestSupport::rangeStart(resumed), 0);
    EXPECT_EQ(headerValue(resumed, "User-Agent"), QByteArray("Box/1.0"));
    EXPECT_EQ(headerValue(resumed, "X-Token"), QByteArray("abc"));
    delete context.source();
}

TEST(FfmpegContextNetwork, AResumeAnsweredFromTheStartIsAFailureNotData) {
    const QString path = film(true);
    ASSERT_FALSE(path.isEmpty());
    const QByteArray content = TestSupport::readFile(path);
    TestSupport::ScriptedServer server(breakingServer(content, content.size() / 2, false), "127.0.0.2");
    Settings::instance()->setValue(QStringLiteral("http.reconnect.attempts"), 2);
    Settings::instance()->setValue(QStringLiteral("http.reconnect.delay.msec"), 300);
    const QUrl url(QString::fromLatin1(server.url("/film.mp4")));
    HttpDevice* device = connectedDevice(url);
    ASSERT_TRUE(device);
    FFMPEGContext context(device, nullptr);
    context.setFileName(url.toString());
    ASSERT_EQ(context.initialize(), 0);
    const int read = countPackets(context);
    EXPECT_LT(read, packetsOfFile(path));
    EXPECT_TRUE(context.sourceFailed());
    delete context.source();
}

TEST(FfmpegContext, AnUnknownStartTimeCountsAsZero) {
    const QString path = TestSupport::makeMedia("ctx-sound.wav", {"-f", "lavfi", "-i", "sine=duration=2", "-f", "wav"});
    ASSERT_FALSE(path.isEmpty());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    FFMPEGContext context(&file, nullptr);
    context.setFileName(path);
    ASSERT_EQ(context.initialize(), 0);
    EXPECT_NEAR(context.getDurationInSec(), 2.0, 0.05);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(context.readFrame(), 1);
    std::vector<uint8_t> buffer;
    int pid = -1;
    int duration = 0;
    int64_t pts = -1;
    ASSERT_GT(context.readPESPacket(buffer, &pid, &duration, &pts), 0);
    EXPECT_GT(context.positionInSeconds(), 0.0);
    EXPECT_LT(context.positionInSeconds(), 2.0);
    EXPECT_EQ(context.setPositionInSeconds(1.0), 1);
    EXPECT_DOUBLE_EQ(context.positionInSeconds(), 1.0); // the target, until a packet tells otherwise
}

namespace {

/// A file read as a stream that cannot seek: its length is learnt only by reading it.
class StreamedFile : public QFile {
public:
    using QFile::QFile;
    bool isSequential() const override { return true; }
};

} // namespace

// A duration that grows while the media is read is signalled at most once a second, and the last growth is not
// lost when it comes within a second of the one before: it goes out by the end of the media.
TEST(FfmpegContext, TheLastDurationChangeIsSignalledNotDropped) {
    const QString path = TestSupport::makeMedia("ctx-no-duration.flv",
                                                {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=3", "-c:v",
                                                 "libx264", "-flvflags", "no_duration_filesize", "-f", "flv"});
    ASSERT_FALSE(path.isEmpty());
    StreamedFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    FFMPEGContext context(&file, nullptr);
    context.setFileName(path);
    QList<double> signalled;
    QObject::connect(&context, &FFMPEGContext::durationUpdated, [&](double seconds) { signalled << seconds; });
    ASSERT_EQ(context.initialize(), 0);
    std::vector<uint8_t> buffer;
    int pid = -1, duration = 0;
    int64_t pts = -1;
    while (context.readPESPacket(buffer, &pid, &duration, &pts) >= 0 && !context.eof()) {
    }
    ASSERT_FALSE(signalled.isEmpty());
    EXPECT_NEAR(signalled.last(), context.getDurationInSec(), 1e-9);
    EXPECT_NEAR(signalled.last(), 2.88, 0.05); // the last picture's time
}

TEST(FfmpegContext, XingFrameCountsGiveTheDuration) {
    // MPEG-1 Layer III at 44100 Hz; the Xing tag 36 bytes in, frame count present.
    QByteArray frame(200, '\0');
    frame[0] = char(0xFF);
    frame[1] = char(0xFB);
    frame[2] = char(0x90);
    frame.replace(36, 4, "Xing");
    frame[43] = 0x01;
    frame[46] = char(10000 >> 8);
    frame[47] = char(10000 & 0xFF);
    AVStream stream{};
    AVCodecParameters parameters{};
    stream.codecpar = &parameters;
    parameters.codec_id = AV_CODEC_ID_MP3;
    AVPacket packet{};
    packet.data = reinterpret_cast<uint8_t*>(frame.data());
    packet.size = frame.size();
    struct Row {
        const char* name;
        int sampleRate;
        int size;
        int seconds;
    } rows[] = {
        {"whole", 44100, frame.size(), 261},
        {"no sample rate", 0, frame.size(), -1},
        {"tag cut short", 44100, 46, -1},
    };
    for (const Row& row : rows) {
        parameters.sample_rate = row.sampleRate;
        packet.size = row.size;
        EXPECT_EQ(FFMPEGContext::calculateVBRMp3Duration(&stream, &packet), row.seconds) << row.name;
    }
}

TEST(FfmpegContext, EmulationPreventionBytesAreRemoved) {
    struct Row {
        QByteArray in;
        QByteArray out;
    } rows[] = {
        {QByteArray::fromHex("0000030100"), QByteArray::fromHex("00000100")},
        {QByteArray::fromHex("000003000003"), QByteArray::fromHex("00000000")},
        {QByteArray::fromHex("0003"), QByteArray::fromHex("0003")},
        {QByteArray::fromHex("6742000003"), QByteArray::fromHex("67420000")},
    };
    for (Row& row : rows) {
        const int size = FFMPEGContext::h264EmulationPreventionThreeByteRemove(
            reinterpret_cast<uint8_t*>(row.in.data()), row.in.size());
        EXPECT_EQ(row.in.left(size).toHex(), row.out.toHex());
    }
    EXPECT_EQ(FFMPEGContext::h264EmulationPreventionThreeByteRemove(nullptr, 4), -1);
}

TEST(FfmpegContextNetwork, ASeekAnsweredWithForbiddenIsRetriedAFewTimesOnly) {
    // Larger than the client's ring, so that going back needs a new request.
    const QString path = TestSupport::makeMedia(
        "ctx-h264-large.mp4", {"-f", "lavfi", "-i", "testsrc2=size=640x480:rate=25:duration=2", "-c:v", "libx264",
                               "-qp", "0", "-g", "25", "-movflags", "+faststart", "-f", "mp4"});
    ASSERT_FALSE(path.isEmpty());
    const QByteArray content = TestSupport::readFile(path);
    TestSupport::ScriptedServer server(
        [&](TestSupport::ScriptedServer::Connection& connection, const QByteArray& request, int) {
            if (TestSupport::rangeStart(request) > 0) {
                connection.send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                return;
            }
            connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(content.size()) +
                            "\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n" + content);
            connection.waitForPeerClose(2000);
        },
        "127.0.0.2");
    Settings::instance()->setValue(QStringLiteral("http.reconnect.attempts"), 2);
    const QUrl url(QString::fromLatin1(server.url("/film.mp4")));
    HttpDevice* device = connectedDevice(url);
    ASSERT_TRUE(device);
    FFMPEGContext context(device, nullptr);
    context.setFileName(url.toString());
    ASSERT_EQ(context.initialize(), 0);
    while (context.readFrame() == 1) {
    }
    const int before = server.requests().size();
    context.setPositionInSeconds(0.2);
    // Reading from there needs the refused range: it fails, as an error, after a bounded number of tries.
    EXPECT_EQ(context.readFrame(), -1);
    EXPECT_TRUE(context.sourceFailed());
    constexpr int kReadTries = 11;
    EXPECT_LE(server.requests().size() - before, kReadTries * (1 + 2 * 2));
    delete context.source();
}

TEST(FfmpegContext, FfmpegsOwnTlsTrustsNoCertificateThatSignsItself) {
    if (!TestSupport::inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QFile::copy(film(true), dir.filePath("film.mp4")));
    TestSupport::runTool("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                     "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                     dir.filePath("key.pem"), "-out", dir.filePath("cert.pem")});
    const int port = 30000 + int(QCoreApplication::applicationPid() % 20000);
    QProcess server;
    server.setWorkingDirectory(dir.path());
    server.start("openssl", {"s_server", "-quiet", "-accept", QString::number(port), "-cert", dir.filePath("cert.pem"),
                             "-key", dir.filePath("key.pem"), "-WWW"});
    ASSERT_TRUE(server.waitForStarted());
    ASSERT_TRUE(TestSupport::waitFor([&] {
        QTcpSocket probe;
        probe.connectToHost("127.0.0.1", quint16(port));
        return probe.waitForConnected(100);
    }));
    // What the demuxer falls back to when the library's client cannot connect: FFmpeg opening the URL itself.
    const std::atomic<bool> abort{false};
    FFMPEGContext context(nullptr, &abort);
    context.setFileName(QStringLiteral("https://127.0.0.1:%1/film.mp4").arg(port));
    EXPECT_LT(context.initialize(), 0);
    server.kill();
    server.waitForFinished();
}

// Detecting the container reads the head of an HTTP resource and gives it back: the bytes come from what the client
// already holds, not from a second request from the start. The next request is FFmpeg's own look at the end of a
// transport stream for its duration, and every packet is read as from the file.
TEST(FfmpegContextNetwork, TheDetectionsBytesAreNotAskedForTwice) {
    const QString path = TestSupport::makeMedia(
        "ctx-h264-aac-noisy.ts",
        {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=4,noise=alls=60:allf=t", "-f", "lavfi", "-i",
         "sine=duration=4", "-c:v", "libx264", "-b:v", "2M", "-g", "25", "-c:a", "aac", "-f", "mpegts"});
    ASSERT_FALSE(path.isEmpty());
    const QByteArray content = TestSupport::readFile(path);
    ASSERT_GT(content.size(), 500000); // beyond the part of it FFmpeg reads at its end
    TestSupport::ScriptedServer server(breakingServer(content, content.size(), true), "127.0.0.2");
    const std::unique_ptr<HttpDevice> device(connectedDevice(QUrl(QString::fromLatin1(server.url("/clip.ts")))));
    ASSERT_TRUE(device);
    {
        FFMPEGContext context(device.get(), nullptr);
        context.setFileName(device->url().toString());
        ASSERT_EQ(context.initialize(), 0);
        EXPECT_EQ(countPackets(context), packetsOfFile(path));
    }
    const QList<QByteArray> requests = server.requests();
    ASSERT_GE(requests.size(), 2);
    EXPECT_EQ(TestSupport::rangeStart(requests.at(0)), 0);
    EXPECT_GT(TestSupport::rangeStart(requests.at(1)), 0) << "the head was asked for again";
}
