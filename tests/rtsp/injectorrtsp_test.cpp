#include "kestrel/settings.h"
#include "platform/nexusplatform.h"
#include "player/playerimpl.h"
#include "rtsp/injectorrtsp.h"
#include "rtsp/oldplaytail.h"
#include "rtspmediaserver.h"
#include "sources/transferpolicy.h"
#include "support/capturingpipeline.h"
#include "support/media.h"
#include "support/privatenetwork.h"
#include "support/wait.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nexus_sim.h>

using namespace Kestrel;
using namespace Kestrel::PlayerTypes;
using namespace Kestrel::TestSupport;
using namespace std::chrono_literals;

namespace {

QString describe(const QList<QVariantMap>& commands) {
    QStringList out;
    for (const QVariantMap& c : commands)
        out << c.value("name").toString() + ":" + c.value("tag").toString();
    return out.join(' ');
}

QVariantMap play(const char* tag, bool noSignal = false) {
    return {{"name", "play"}, {"tag", tag}, {"offset", 1.0}, {"scale", 1.0}, {"nosignal", noSignal ? 1 : 0}};
}

QVariantMap pauseCommand(const char* tag) {
    return {{"name", "pause"}, {"tag", tag}};
}

} // namespace

// Plays and pauses replace the same-named commands waiting behind the first; a play that reports nothing stays.
TEST(InjectorRtspQueue, NewCommandsReplaceWhatWaitsBehindTheFirstOfTheirName) {
    struct Row {
        const char* name;
        QList<QVariantMap> queued;
        QVariantMap incoming;
        const char* expected;
    } rows[] = {
        {"play prunes",
         {play("A"), pauseCommand("B"), play("C"), pauseCommand("D")},
         play("E"),
         "play:A pause:B play:E"},
        {"pause after", {play("A"), pauseCommand("B"), play("E")}, pauseCommand("F"), "play:A pause:B play:E pause:F"},
        {"tail play replaced", {pauseCommand("B"), play("A")}, play("E"), "pause:B play:E"},
        {"silent play stays",
         {play("A"), pauseCommand("B"), play("C", true), pauseCommand("D"), play("G")},
         play("E"),
         "play:A pause:B play:C pause:D play:E"},
        {"without the mark",
         {play("A"), pauseCommand("B"), play("C"), pauseCommand("D"), play("G")},
         play("E"),
         "play:A pause:B play:E"},
        {"position request prunes nothing",
         {play("A"), pauseCommand("B")},
         {{"name", "get_position"}, {"tag", "P"}},
         "play:A pause:B get_position:P"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        InjectorRtsp injector;
        for (const QVariantMap& c : row.queued)
            injector.enqueueCommand(c);
        injector.enqueueCommand(row.incoming);
        EXPECT_EQ(describe(injector.pendingCommands()).toStdString(), row.expected);
    }
}

// A speed change that replaces a waiting seek keeps the seek's position: the seek is not lost.
TEST(InjectorRtspQueue, ASpeedChangeReplacingASeekKeepsItsPosition) {
    InjectorRtsp injector;
    injector.enqueueCommand({{"name", "play"}, {"offset", 42.0}, {"scale", 1.0}, {"change_udp_port", 1}});
    injector.enqueueCommand({{"name", "play"}, {"scale", 4.0}});
    const QList<QVariantMap> queue = injector.pendingCommands();
    ASSERT_EQ(queue.size(), 1);
    EXPECT_EQ(queue[0].value("offset").toDouble(), 42.0);
    EXPECT_EQ(queue[0].value("scale").toDouble(), 4.0);
    EXPECT_EQ(queue[0].value("change_udp_port").toInt(), 1);
}

TEST(InjectorRtspQueue, SlowSpeedsPlayAtNormalSpeedWithoutASignal) {
    for (double speed : {0.05, -0.05, 0.1}) {
        InjectorRtsp injector;
        injector.updateSourceStream(30.0, speed);
        ASSERT_EQ(injector.pendingCommands().size(), 1); // waits for a set-up that never comes
        const QVariantMap command = injector.pendingCommands().last();
        EXPECT_EQ(command.value("offset").toDouble(), 30.0);
        EXPECT_EQ(command.value("scale").toDouble(), speed == 0.1 ? 0.1 : 1.0);
        EXPECT_EQ(command.value("nosignal").toInt(), speed == 0.1 ? 0 : 1);
        EXPECT_FALSE(command.contains("change_udp_port"));
    }
    InjectorRtsp injector;
    injector.updateSourceStreamScale(2.0);
    EXPECT_FALSE(injector.pendingCommands().last().contains("offset"));
    EXPECT_EQ(injector.position(), 0.0);
}

namespace {

/// The injector with the injecting thread's reading in the test's hands, fed interleaved blocks by its own client.
class InterleavedInjector : public InjectorRtsp {
public:
    InterleavedInjector() {
        rtspClient()->setBinaryDelegate(this);
        rtspClient()->debug_setInputDevice(&input);
        input.open(QIODevice::ReadOnly);
    }
    void feed(const QByteArray& bytes) {
        input.buffer().append(bytes);
        rtspClient()->onSocketReadyRead();
    }
    /// The next queued chunk's bytes, or null.
    QByteArray take() {
        unsigned char* data = nullptr;
        const int size = readData(&data);
        const QByteArray bytes = size > 0 ? QByteArray(reinterpret_cast<const char*>(data), size) : QByteArray();
        releaseData(size);
        return bytes;
    }

    QBuffer input;
};

/// A '$' block of `packets` transport packets, each filled with `mark`.
QByteArray block(int packets, char mark) {
    QByteArray payload(packets * 188, mark);
    for (int i = 0; i < packets; ++i)
        payload[i * 188] = 0x47;
    QByteArray framed("$\0", 2);
    framed.append(char(payload.size() >> 8)).append(char(payload.size() & 0xFF));
    return framed + payload;
}

} // namespace

// However the connection cuts a block, it is queued once, whole, when its last byte is in.
TEST(InjectorRtspInterleaved, ABlockCutAnywhereIsQueuedOnceWhole) {
    const QByteArray bytes = block(7, 'a');
    for (int cut = 1; cut < bytes.size(); cut += 37) {
        SCOPED_TRACE(cut);
        InterleavedInjector injector;
        injector.feed(bytes.left(cut));
        EXPECT_EQ(injector.bufferBytesAvailable(), 0);
        injector.feed(bytes.mid(cut));
        EXPECT_EQ(injector.bufferBytesAvailable(), 7 * 188);
        EXPECT_EQ(injector.take(), bytes.mid(4));
    }
}

// A block that finds the pool full is read once there is room, though nothing more arrives to wake the reader.
TEST(InjectorRtspInterleaved, ABlockThatFoundThePoolFullIsReadOnceThereIsRoom) {
    InterleavedInjector injector;
    const int packets = 348; // the largest whole number of packets in a block
    const int fits = int(InjectorNetwork::kPoolLimit / (packets * 188));
    QByteArray stream;
    for (int i = 0; i < fits + 3; ++i)
        stream += block(packets, char('A' + i % 26));
    injector.feed(stream);
    ASSERT_LE(injector.bufferBytesAvailable(), fits * packets * 188);
    for (int i = 0; i < fits + 3; ++i) {
        QByteArray chunk;
        ASSERT_TRUE(waitFor([&] { return !(chunk = injector.take()).isEmpty(); }, 2s)) << "block " << i;
        EXPECT_EQ(chunk.size(), packets * 188);
        EXPECT_EQ(chunk.at(1), char('A' + i % 26)) << "block " << i;
    }
}

namespace {

/// A 96x64 H.264 stream with AAC sound of `seconds`, made once per length, at a constant 2 Mbit/s as video on demand
/// is served: the receiving side sees a steady flow.
QString asset(int seconds) {
    return makeMedia(QStringLiteral("rtsp-%1s.ts").arg(seconds),
                     {"-f", "lavfi", "-i", QStringLiteral("testsrc=size=96x64:rate=25:duration=%1").arg(seconds), "-f",
                      "lavfi", "-i", QStringLiteral("sine=duration=%1").arg(seconds), "-c:v", "libx264", "-g", "12",
                      "-c:a", "aac", "-muxrate", "2000000", "-f", "mpegts"});
}

// Read after a PLAY's reply, a datagram that goes on with the stream read before it is the old play's: the next one
// of the asset, or padding. A datagram from elsewhere is the new play's, and so is the old play a second on.
TEST(OldPlayTail, TheOldPlayGoesOnFromWhereItStoodForASecondAtMost) {
    const QByteArray ts = readFile(asset(20));
    const qint64 kDatagram = 7 * 188;
    ASSERT_GT(ts.size(), 20 * kDatagram);
    const qint64 perSecond = ts.size() / 20 / kDatagram;
    const auto datagram = [&](qint64 n) {
        return reinterpret_cast<const std::uint8_t*>(ts.constData()) + n * kDatagram;
    };
    const auto readUpTo = [&](OldPlayTail& tail, qint64 n) {
        for (qint64 i = 0; i < n; ++i)
            tail.follow(datagram(i), int(kDatagram));
    };
    // The first datagram from `n` on where a picture starts, a stamp with it.
    const auto pictureFrom = [&](qint64 n) {
        for (;; ++n) {
            for (qint64 i = 0; i < 7; ++i) {
                const std::uint8_t* p = datagram(n) + i * 188;
                if ((p[1] & 0x40) && (((p[1] & 0x1F) << 8) | p[2]) == 0x100)
                    return datagram(n);
            }
        }
    };
    const qint64 at = 2 * perSecond;
    std::uint8_t padding[kDatagram];
    for (qint64 i = 0; i < 7; ++i) {
        std::uint8_t* p = padding + i * 188;
        std::fill(p, p + 188, 0xFF);
        p[0] = 0x47;
        p[1] = 0x1F;
        p[2] = 0xFF;
        p[3] = 0x10;
    }
    const struct Row {
        const char* name;
        const std::uint8_t* next;
        bool old;
    } rows[] = {
        {"the next datagram", datagram(at), true},
        {"padding", padding, true},
        {"five seconds on", pictureFrom(at + 5 * perSecond), false},
        {"a second back", pictureFrom(at - perSecond), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        OldPlayTail tail;
        readUpTo(tail, at);
        EXPECT_EQ(tail.isOldPlay(row.next, int(kDatagram)), row.old);
    }
    // The old play as it goes on: taken for a second of its stamps, then no more.
    OldPlayTail tail;
    readUpTo(tail, at);
    qint64 taken = 0;
    while (taken < 3 * perSecond && tail.isOldPlay(datagram(at + taken), int(kDatagram)))
        ++taken;
    EXPECT_GT(taken, perSecond / 2);
    EXPECT_LT(taken, perSecond * 3 / 2);
}

namespace {

/// The presentation stamp of the PES packet at `pes`.
qint64 ptsOf(const std::uint8_t* pes) {
    return (qint64(pes[9] & 0x0E) << 29) | (qint64(pes[10]) << 22) | (qint64(pes[11] & 0xFE) << 14) |
           (qint64(pes[12]) << 7) | (pes[13] >> 1);
}

/// The stamp of the first picture's PES packet in a transport stream (video on PID 0x100), -1 if none.
qint64 firstVideoStamp(const QByteArray& ts) {
    for (int at = 0; at + 188 <= ts.size(); at += 188) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(ts.constData()) + at;
        if (!(p[1] & 0x40) || (((p[1] & 0x1F) << 8) | p[2]) != 0x100)
            continue;
        const int payload = (p[3] & 0x20) ? 5 + p[4] : 4;
        return payload + 14 <= 188 ? ptsOf(p + payload) : -1;
    }
    return -1;
}

} // namespace

// The streams found just before the first play's end is told (the server answers the position query late): a player
// may hear of that end first and start its decoders after it. What came meanwhile waits for them, where the end had
// started the injecting loop and the stored start of the stream went to decoders not there yet.
TEST(RtspFirstPlay, ThePlaysEndHeardBeforeTheStreamsStartsNothingBeforeTheDecoders) {
    ScopedCapture capture;
    const QByteArray ts = readFile(asset(4));
    RtspMediaServer server(ts, 4);
    server.setReplyDelay("GET_PARAMETER", 300);
    InjectorRtsp injector;
    injector.setRtspServerType(QStringLiteral("norvale/RAW/TCP"));
    bool streamsFound = false;
    bool playEnded = false;
    bool streamsBeforeEnd = false;
    CapturingPipeline* video = nullptr;
    CapturingPipeline* audio = nullptr;
    QObject::connect(&injector, &InjectorAbstract::aboutToStart, &injector, [&] { streamsFound = true; });
    QObject::connect(&injector, &InjectorAbstract::commandFinished, &injector, [&](int command) {
        injector.commandHandled(command);
        injector.endCommand(command);
        if (command != InjectorCommand_UpdateSource || playEnded)
            return;
        playEnded = true;
        streamsBeforeEnd = streamsFound;
        // Decoders that take a while to start.
        QTimer::singleShot(200, &injector, [&] { startDecoders(injector, &video, &audio); });
    });
    ASSERT_TRUE(injector.start(QUrl(QString::fromLatin1(server.url())), 0.0, 0xFFFF, 0xFFFF));
    ASSERT_TRUE(waitFor([&] { return video && !video->data().isEmpty(); }, 5s));
    EXPECT_TRUE(streamsBeforeEnd);
    EXPECT_EQ(ptsOf(reinterpret_cast<const std::uint8_t*>(video->data().constData())), firstVideoStamp(ts));
    injector.stop();
}

/// The player engine on a media server, with its events recorded.
class RtspPlay : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inPrivateNetwork())
            GTEST_SKIP() << "no private network";
        ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
        NexusSim_SetPresentImmediately(false); // pictures at their time: the decoder's input stays filled
        ASSERT_TRUE(dir.isValid());
        timerType = Settings::instance()->value(kTimerType);
    }
    void TearDown() override {
        NexusSim_SetVideoSink(NexusSim_VideoSink_eNone, nullptr);
        Settings::instance()->setValue(kTimerType, timerType); // the next test runs on the defaults again
    }

    /// Starts the server on an asset of `seconds`, lets `prepare` set it up, and starts the engine on it.
    void start(int seconds, const QString& serverType = QString(), const char* path = "/a.ts",
               const std::function<void(RtspMediaServer&)>& prepare = nullptr) {
        const QString file = asset(seconds);
        ASSERT_FALSE(file.isEmpty());
        media = readFile(file);
        engine.reset();
        server.reset(new RtspMediaServer(media, seconds));
        if (prepare)
            prepare(*server);
        engine.reset(new PlayerImpl);
        QObject::connect(engine.get(), &PlayerImpl::event, engine.get(), [this](Event e, int value) {
            events << eventName(e);
            if (e == Event_Error)
                errors << value;
        });
        if (!serverType.isEmpty())
            engine->setRtspServerType(serverType);
        PlayArgs args;
        args.url = QUrl(QString::fromLatin1(server->url(path)));
        ASSERT_TRUE(engine->play(args));
    }
    bool waitForPlaying(std::chrono::milliseconds timeout = 10s) {
        return waitFor([&] { return engine->state() == Playing || events.contains("Error"); }, timeout) &&
               engine->state() == Playing;
    }
    /// The "npt=" start of the last PLAY with a Range, -1 when none.
    double lastRange() const {
        double range = -1.0;
        for (const RtspMediaServer::Request& r : server->requests("PLAY")) {
            if (r.headers.contains("range"))
                range = r.headers.value("range").mid(4).split('-').value(0).toDouble();
        }
        return range;
    }
    QByteArray lastScale() const { return server->requests("PLAY").last().headers.value("scale"); }
    int count(const QByteArray& method) const { return server->requests(method).size(); }

    const QString kTimerType = QStringLiteral("injector.rtsp.position_timer_type");
    QVariant timerType;
    QTemporaryDir dir;
    QByteArray media;
    std::unique_ptr<RtspMediaServer> server;
    std::unique_ptr<PlayerImpl> engine;
    QStringList events;
    QList<int> errors;
};

} // namespace

namespace {

/// Sends pieces of `ts` to a port on loopback from another local address, every few milliseconds, until destroyed:
/// a host that has reached the media port.
class Intruder {
public:
    Intruder(const QByteArray& ts, int port)
        : m_thread([this, ts, port] { run(ts, port); }) {}
    ~Intruder() {
        m_stop = true;
        m_thread.join();
    }
    int sent() const { return m_sent; }

private:
    void run(const QByteArray& ts, int port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1); // 127.0.0.2
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(quint16(port));
        const int datagram = 7 * 188;
        for (qint64 at = ts.size() / 2 / 188 * 188; !m_stop; at += datagram) {
            if (at + datagram > ts.size())
                at = 0;
            if (::sendto(fd, ts.constData() + at, datagram, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0)
                ++m_sent;
            std::this_thread::sleep_for(5ms);
        }
        ::close(fd);
    }

    std::atomic<bool> m_stop{false};
    std::atomic<int> m_sent{0};
    std::thread m_thread;
};

/// Whether two lists of picture digests are the same; if not, where they part and which pictures were shown.
::testing::AssertionResult samePictures(const QStringList& shown, const QStringList& expected) {
    for (int i = 0; i < qMax(shown.size(), expected.size()); ++i) {
        if (shown.value(i) == expected.value(i))
            continue;
        QStringList numbers;
        for (const QString& digest : shown)
            numbers << QString::number(expected.indexOf(digest));
        return ::testing::AssertionFailure()
               << shown.size() << " pictures for " << expected.size() << ", first difference at picture " << i
               << "; shown (-1: none of them): " << numbers.join(' ').toStdString();
    }
    return ::testing::AssertionSuccess();
}

} // namespace

// The whole asset over either transport, with the default settings, from a server that streams right after its
// PLAY reply: every picture as the reference decoder makes it, from the start and again after a seek back to it,
// then one end and a TEARDOWN. Over UDP another host sends stream datagrams to the media port all along.
TEST_F(RtspPlay, EveryPictureFromTheStartAndAfterASeekOverUdpAndInterleaved) {
    const int seconds = 4;
    const QStringList expected =
        md5Column(runTool("ffmpeg", {"-v", "error", "-i", asset(seconds), "-map", "0:v:0", "-f", "framemd5", "-"}));
    ASSERT_EQ(expected.size(), 25 * seconds);
    for (const char* type : {"norvale/RAW/UDP", "norvale/RAW/TCP"}) {
        SCOPED_TRACE(type);
        events.clear();
        const bool udp = QByteArray(type).contains("UDP");
        const QString sink = dir.filePath(QString::fromLatin1(type).replace('/', '-') + ".md5");
        NexusSim_SetVideoSink(NexusSim_VideoSink_eMd5, sink.toUtf8().constData());
        start(seconds, QString::fromLatin1(type));
        ASSERT_TRUE(waitFor([&] { return !server->requests("SETUP").isEmpty(); }));
        const QByteArray transport = server->requests("SETUP")[0].headers.value("transport");
        std::unique_ptr<Intruder> intruder;
        if (udp) {
            ASSERT_TRUE(transport.startsWith("RAW/RAW/UDP;unicast;client_port=")) << transport.constData();
            intruder.reset(new Intruder(media, transport.split('=').last().toInt()));
        } else {
            EXPECT_EQ(transport, "RAW/RAW/TCP;unicast;client_port=0");
        }
        ASSERT_TRUE(waitFor([&] { return md5Column(readFile(sink)).size() >= 30 || events.contains("Error"); }));
        ASSERT_TRUE(engine->setPosition(0.0));
        ASSERT_TRUE(waitFor([&] { return events.contains("EndOfMedia") || events.contains("Error"); }, 20s));
        EXPECT_FALSE(events.contains("Error"));
        if (intruder) {
            EXPECT_GT(intruder->sent(), 100);
        }
        intruder.reset();
        EXPECT_TRUE(waitFor([&] { return count("TEARDOWN") == 1; }, 2s));
        // Once, however long the decoders stay dry afterwards.
        waitFor([] { return false; }, 2500ms);
        EXPECT_EQ(events.count("EndOfMedia"), 1);
        engine->stop();
        NexusSim_SetVideoSink(NexusSim_VideoSink_eNone, nullptr);
        const QStringList shown = md5Column(readFile(sink));
        ASSERT_GE(shown.size(), expected.size());
        const QStringList beforeSeek = shown.mid(0, shown.size() - expected.size());
        EXPECT_TRUE(samePictures(beforeSeek, expected.mid(0, beforeSeek.size()))) << "before the seek";
        EXPECT_TRUE(samePictures(shown.mid(beforeSeek.size()), expected)) << "after the seek";
    }
}

namespace {

/// How long `action` took.
template <typename Action>
qint64 millisecondsOf(Action action) {
    QElapsedTimer clock;
    clock.start();
    action();
    return clock.elapsed();
}

} // namespace

// Pause, resume, seek, fast forward and rewind: the server sees the Range and Scale of each, and the position
// follows.
TEST_F(RtspPlay, SeekPauseAndSpeedsReachTheServerAndThePositionFollows) {
    start(20);
    ASSERT_TRUE(waitForPlaying());
    // The position less the picture's time stamp: the same for every picture of the asset, on every play of it.
    ASSERT_TRUE(waitFor([&] { return engine->lastPts() >= 0; }));
    const double lead = engine->position() - double(engine->lastPts()) / 90000.0;
    const auto onThePicture = [&] {
        return std::abs(engine->position() - double(engine->lastPts()) / 90000.0 - lead) < 0.05;
    };

    ASSERT_TRUE(engine->setPosition(12.0));
    EXPECT_EQ(engine->position(), 12.0); // asked for, while the server has not answered
    ASSERT_TRUE(waitFor([&] { return lastRange() == 12.0 && engine->state() == Playing; }));
    EXPECT_EQ(lastScale(), "1");
    waitFor([] { return false; }, 500ms);
    // The picture's: from the key frame the server started at (at or before 12), half a second on.
    EXPECT_GT(engine->position(), 11.9);
    EXPECT_LT(engine->position(), 13.0);

    ASSERT_TRUE(engine->pause());
    EXPECT_EQ(engine->state(), Paused); // the picture stands at once; the server answers after
    ASSERT_TRUE(waitFor([&] { return engine->injector()->scale() == 0.0; }));
    EXPECT_EQ(count("PAUSE"), 1);
    // Pictures already due when the clock stopped may still reach the screen, late from a slow decoder (a sanitizer's
    // build decodes a few a second); after them the picture stands.
    const double pausedAt = engine->position();
    double paused = pausedAt;
    ASSERT_TRUE(waitFor([&] {
        const double before = engine->position();
        waitFor([] { return false; }, 300ms);
        paused = engine->position();
        return paused == before;
    }));
    EXPECT_LT(paused - pausedAt, 0.13);

    const int plays = count("PLAY");
    ASSERT_TRUE(engine->resume());
    ASSERT_TRUE(waitFor([&] { return count("PLAY") == plays + 1 && engine->state() == Playing; }));
    EXPECT_FALSE(server->requests("PLAY").last().headers.contains("range")); // on from where it stands
    EXPECT_EQ(lastScale(), "1");

    ASSERT_TRUE(engine->setSpeed(4.0));
    ASSERT_TRUE(waitFor([&] { return lastScale() == "4" && engine->speed() == 4.0; }));
    // Until the first picture of the fast stream is shown, late from a loaded decoder, the position is the clock's,
    // from where the server starts that stream, ahead of the picture on screen.
    ASSERT_TRUE(waitFor(onThePicture));
    double before = engine->position();
    waitFor([] { return false; }, 500ms);
    EXPECT_TRUE(onThePicture());
    EXPECT_GT(engine->position() - before, 1.5);

    ASSERT_TRUE(engine->setSpeed(-4.0));
    ASSERT_TRUE(waitFor([&] { return lastScale() == "-4" && engine->speed() == -4.0; }));
    before = engine->position();
    waitFor([] { return false; }, 500ms);
    EXPECT_LT(engine->position() - before, -1.5);
    EXPECT_FALSE(events.contains("Error"));
    EXPECT_LT(millisecondsOf([&] { engine->stop(); }), 1000);
    EXPECT_TRUE(waitFor([&] { return count("TEARDOWN") == 1; }, 2s));
}

// A resume after a pause longer than the live-silence limit, from a busy server whose media comes seconds after its
// answer: the decoders run dry and the end of the data is suspected meanwhile, but the silence counts from the
// answer, not from the last input before the pause, and the play goes on when the media comes.
TEST_F(RtspPlay, AResumeAfterALongPauseWaitsForTheMedia) {
    start(20);
    ASSERT_TRUE(waitForPlaying());
    waitFor([] { return false; }, 500ms);
    ASSERT_TRUE(engine->pause());
    ASSERT_TRUE(waitFor([&] { return engine->injector()->scale() == 0.0; }));
    waitFor([] { return false; }, std::chrono::milliseconds(TransferPolicy::kLiveSilenceMs + 1000));
    const double stood = engine->position();
    const qint64 sent = server->bytesSent();
    server->holdMediaAfterPlay(5000);
    ASSERT_TRUE(engine->resume());
    ASSERT_TRUE(waitFor([&] { return server->bytesSent() > sent || events.contains("Error"); }, 10s));
    waitFor([] { return false; }, 1500ms);
    EXPECT_FALSE(events.contains("Error"));
    EXPECT_FALSE(events.contains("EndOfMedia"));
    EXPECT_EQ(engine->state(), Playing);
    EXPECT_GT(engine->position(), stood + 1.0);
}

// With the position on the pictures' clock, rewinding into the start pauses there instead of ending.
TEST_F(RtspPlay, RewindingToTheStartPauses) {
    Settings::instance()->setValue("injector.rtsp.position_timer_type", "pts");
    start(6);
    ASSERT_TRUE(waitForPlaying());
    waitFor([] { return false; }, 1s);
    ASSERT_TRUE(engine->setSpeed(-4.0));
    ASSERT_TRUE(waitFor([&] { return count("PAUSE") == 1 && engine->state() == Paused; }, 15s));
    EXPECT_FALSE(events.contains("EndOfMedia"));
    EXPECT_FALSE(events.contains("Error"));
    EXPECT_EQ(count("TEARDOWN"), 0);
}

// Late replies, a keep-alive each second and a burst of seeks: never two requests in flight, and the last seek wins.
TEST_F(RtspPlay, LateRepliesAndABurstOfSeeksKeepOneRequestInFlight) {
    start(20);
    server->setReplyDelay(QByteArray(), 200);
    server->setSessionTimeout(2); // kept alive at half of it
    ASSERT_TRUE(waitForPlaying(15s));
    // Pictures come before the first PLAY is complete; its position answer, late, moves the clock on.
    ASSERT_TRUE(waitFor([&] { return engine->position() > 0.0; }));
    for (double position : {3.0, 6.0, 9.0, 12.0, 15.0})
        ASSERT_TRUE(engine->setPosition(position));
    EXPECT_EQ(engine->position(), 15.0); // the last asked for: the others are gone
    ASSERT_TRUE(waitFor([&] { return lastRange() == 15.0 && engine->state() == Playing; }, 10s));
    QList<double> ranges;
    for (const RtspMediaServer::Request& r : server->requests("PLAY"))
        ranges << r.headers.value("range").mid(4).split('-').value(0).toDouble();
    EXPECT_EQ(ranges, (QList<double>{0.0, 3.0, 15.0}));
    const int before = count("GET_PARAMETER");
    waitFor([] { return false; }, 2500ms);
    EXPECT_GE(count("GET_PARAMETER") - before, 2); // the keep-alive
    EXPECT_EQ(server->overlaps(), 0);
    EXPECT_FALSE(events.contains("Error"));
}

// A broken connection, and a second break while the session is being rebuilt: play resumes where it stood, not at
// the start of the asset.
TEST_F(RtspPlay, TwoBreaksInARowResumeWhereItStood) {
    start(20);
    ASSERT_TRUE(waitForPlaying());
    ASSERT_TRUE(engine->setPosition(10.0));
    ASSERT_TRUE(waitFor([&] { return lastRange() == 10.0 && engine->state() == Playing; }));
    waitFor([] { return false; }, 1s);
    const double stood = engine->position();
    server->breakAt("SETUP");
    server->dropConnection();
    ASSERT_TRUE(waitFor([&] {
        return server->connections() == 3 && !server->requests("PLAY").isEmpty() &&
               server->requests("PLAY").last().connection == 3;
    }));
    EXPECT_NEAR(lastRange(), stood, 1.0);
    EXPECT_EQ(lastScale(), "1");
    EXPECT_TRUE(waitFor([&] { return engine->state() == Playing; }));
    EXPECT_FALSE(events.contains("Error"));
}

// The server is killed and started again while playing fast: play resumes at its position and speed.
// A server that answers a positioned PLAY at the byte the time gives starts inside a group of pictures, and the
// position is the picture's, as before the seek. A server whose media goes out apart from its answers sends the last
// of the old play after the reply, a key frame among it: that is not the new play.
TEST_F(RtspPlay, ThePositionFollowsThePictureOnServersThatStartAnywhere) {
    const struct Row {
        const char* name;
        bool midGroup;
        bool trail;
    } rows[] = {
        {"starts where the bytes say", true, false},
        {"starts at a key frame, the old play after the reply", false, true},
        {"starts where the bytes say, the old play after the reply", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        start(20, QString(), "/a.ts", [&](RtspMediaServer& s) {
            s.startMidGroup(row.midGroup);
            s.trailOldPlay(row.trail);
        });
        ASSERT_TRUE(waitForPlaying());
        // The position less the picture's time stamp: the same for every picture of the asset.
        const auto lead = [&] { return engine->position() - double(engine->lastPts()) / 90000.0; };
        ASSERT_TRUE(waitFor([&] { return engine->lastPts() >= 0; }));
        waitFor([] { return false; }, 500ms);
        const double before = lead();
        ASSERT_TRUE(engine->setPosition(11.0)); // mid-group: the key frames are at 10.96 and 11.44
        ASSERT_TRUE(waitFor([&] { return lastRange() == 11.0 && engine->state() == Playing; }));
        // Past the key frame at 11.44 on the picture's own time line.
        ASSERT_TRUE(waitFor([&] { return engine->lastPts() / 90000.0 + before > 11.6; }));
        waitFor([] { return false; }, 500ms);
        EXPECT_NEAR(lead(), before, 0.15) << "at " << engine->position();
    }
}

TEST_F(RtspPlay, AServerStartedAgainResumesAtThePositionAndSpeed) {
    start(20);
    ASSERT_TRUE(waitForPlaying());
    ASSERT_TRUE(engine->setSpeed(2.0));
    ASSERT_TRUE(waitFor([&] { return lastScale() == "2" && engine->speed() == 2.0; }));
    waitFor([] { return false; }, 500ms);
    const double stood = engine->position();
    server->kill(true);
    ASSERT_TRUE(waitFor(
        [&] { return !server->requests("PLAY").isEmpty() && server->requests("PLAY").last().connection == 2; }));
    EXPECT_NEAR(lastRange(), stood, 1.0);
    EXPECT_EQ(lastScale(), "2");
    EXPECT_FALSE(events.contains("Error"));
}

// Servers that cannot serve end the request in an Error event, never in a hang.
TEST_F(RtspPlay, BrokenServersEndInAnError) {
    Settings::instance()->setValue("injector.rtsp.protocol.reply_timeout_msec", 500);
    struct Row {
        const char* name;
        std::function<void(RtspMediaServer&)> misbehave;
        bool afterPlaying;
        int error;
    } rows[] = {
        {"no such asset", [](RtspMediaServer& s) { s.failMethod("DESCRIBE", 404); }, false, Error_MediaNotFound},
        {"asset gone at a seek", [](RtspMediaServer& s) { s.failMethod("PLAY", 404); }, true, Error_MediaNotFound},
        {"server error", [](RtspMediaServer& s) { s.failMethod("PLAY", 500); }, true, Error_ConnectionTerminated},
        {"unreadable replies", [](RtspMediaServer& s) { s.failMethod("DESCRIBE", 0); }, false,
         Error_ConnectionTerminated},
        {"silent server", [](RtspMediaServer& s) { s.goSilent(true); }, true, Error_ConnectionTerminated},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        events.clear();
        errors.clear();
        if (row.afterPlaying) {
            start(20);
            ASSERT_TRUE(waitForPlaying());
            row.misbehave(*server);
            ASSERT_TRUE(engine->setPosition(5.0));
        } else {
            start(20, QString(), "/a.ts", [&](RtspMediaServer& s) { row.misbehave(s); });
        }
        ASSERT_TRUE(waitFor([&] { return events.contains("Error"); }, 15s));
        EXPECT_EQ(errors.value(0), row.error);
        EXPECT_LT(millisecondsOf([&] { engine->stop(); }), 1000);
    }
}

namespace {

struct SilentAsset {
    const char* name;
    QByteArray description; ///< empty: an SDP of the asset's duration
};

void PrintTo(const SilentAsset& row, std::ostream* out) {
    *out << row.name;
}

class RtspSilentForGood : public RtspPlay, public ::testing::WithParamInterface<SilentAsset> {};

} // namespace

// A server that stops sending for good while its session stands, before the end of the asset or on a live one: the
// play waits for it as for a silence it comes back from (the contract table's silent head end), and ends by the
// live-silence rule in an Error, never in an EndOfMedia. The rows run side by side.
TEST_P(RtspSilentForGood, EndsByTheLiveSilenceRule) {
    const SilentAsset& row = GetParam();
    start(20, QString(), "/a.ts", [&](RtspMediaServer& s) {
        if (!row.description.isEmpty())
            s.setDescription(QByteArray(), row.description);
    });
    ASSERT_TRUE(waitForPlaying());
    waitFor([] { return false; }, 1s);
    server->goSilent(true);
    QElapsedTimer silent;
    silent.start();
    ASSERT_TRUE(waitFor([&] { return events.contains("Error") || events.contains("EndOfMedia"); },
                        std::chrono::milliseconds(TransferPolicy::kLiveSilenceMs + 8000)));
    EXPECT_FALSE(events.contains("EndOfMedia"));
    EXPECT_EQ(errors.value(0), Error_ConnectionTerminated);
    // From the last datagram, which may come a little after the server was told to fall silent.
    EXPECT_GE(silent.elapsed(), TransferPolicy::kLiveSilenceMs - 500);
    EXPECT_LT(silent.elapsed(), TransferPolicy::kLiveSilenceMs + 3000);
    EXPECT_TRUE(waitFor([&] { return count("TEARDOWN") == 1; }, 2s));
}

INSTANTIATE_TEST_SUITE_P(
    Assets, RtspSilentForGood,
    ::testing::Values(SilentAsset{"OnDemand", QByteArray()},
                      SilentAsset{"Live", "<MediaDescription>\r\nMediaType=live\r\n</MediaDescription>\r\n"},
                      SilentAsset{
                          "PauseLive",
                          "<MediaDescription>\r\nDuration=20000000\r\nMediaType=pauselive\r\n</MediaDescription>\r\n"}),
    [](const ::testing::TestParamInfo<SilentAsset>& info) { return std::string(info.param.name); });

// Redirects are followed: at the set-up, and for a PLAY, after which the session goes on at the asked position there.
TEST_F(RtspPlay, RedirectsAreFollowedAndTheSessionGoesOnThere) {
    start(20, QString(), "/a.ts", [](RtspMediaServer& s) { s.redirect("/a.ts", s.url("/b.ts")); });
    ASSERT_TRUE(waitForPlaying());
    ASSERT_EQ(server->requests("SETUP").size(), 1);
    EXPECT_EQ(server->requests("SETUP")[0].path, "/b.ts");

    server->answerOnceWith("PLAY", "RTSP/1.0 300 Moved\r\nCSeq: 9\r\nLocation: " + server->url("/c.ts") + "\r\n\r\n");
    ASSERT_TRUE(engine->setPosition(8.0));
    ASSERT_TRUE(waitFor([&] {
        const QList<RtspMediaServer::Request> plays = server->requests("PLAY");
        return plays.size() >= 3 && plays.last().path == "/c.ts";
    }));
    EXPECT_EQ(lastRange(), 8.0);
    EXPECT_TRUE(waitFor([&] { return engine->state() == Playing; }));
    EXPECT_FALSE(events.contains("Error"));
}

// A server that names itself by a "Tidewell" line gets a new UDP port, announced by a new SETUP, with each seek.
TEST_F(RtspPlay, ASeekMovesToANewPortWhereTheServerAsksForIt) {
    const QString sink = dir.filePath("port.md5");
    NexusSim_SetVideoSink(NexusSim_VideoSink_eMd5, sink.toUtf8().constData());
    start(20, QString(), "/a.ts", [](RtspMediaServer& s) { s.setDescription("Tidewell: 2.1\r\n", QByteArray()); });
    ASSERT_TRUE(waitForPlaying());
    ASSERT_TRUE(engine->setPosition(6.0));
    ASSERT_TRUE(waitFor([&] { return lastRange() == 6.0 && engine->state() == Playing; }));
    const QList<RtspMediaServer::Request> setups = server->requests("SETUP");
    ASSERT_EQ(setups.size(), 2);
    EXPECT_NE(setups[0].headers.value("transport"), setups[1].headers.value("transport"));
    EXPECT_FALSE(setups[1].headers.contains("session"));
    // The demultiplexer held back at the new SETUP is running again: pictures of the new position are shown.
    const int shown = md5Column(readFile(sink)).size();
    EXPECT_TRUE(waitFor([&] { return md5Column(readFile(sink)).size() > shown + 10; }));
    EXPECT_FALSE(events.contains("Error"));
}

// Stop returns at once in every state, and a session that stands is torn down.
TEST_F(RtspPlay, StopIsPromptInEveryStateAndTearsTheSessionDown) {
    for (const char* state : {"setting up", "playing", "paused"}) {
        SCOPED_TRACE(state);
        events.clear();
        start(20, QString(), "/a.ts", [&](RtspMediaServer& s) {
            if (QByteArray(state) == "setting up")
                s.setReplyDelay("SETUP", 1500);
        });
        if (QByteArray(state) == "setting up") {
            ASSERT_TRUE(waitFor([&] { return count("SETUP") == 1; }));
        } else {
            ASSERT_TRUE(waitForPlaying());
            if (QByteArray(state) == "paused") {
                ASSERT_TRUE(engine->pause());
                ASSERT_TRUE(waitFor([&] { return engine->state() == Paused; }));
            }
        }
        EXPECT_LT(millisecondsOf([&] { engine->stop(); }), 1000);
        EXPECT_TRUE(waitFor([&] { return count("TEARDOWN") == 1; }, 4s));
    }
}

// The server type names the dialect before its first "/" and, with "RAW/TCP" or "RAW/UDP", the media transport.
TEST_F(RtspPlay, TheServerTypeChoosesDialectAndTransport) {
    struct Row {
        const char* type;
        const char* transport;
        bool openRange; // the Kasenna dialect writes "npt=x-"
    } rows[] = {
        {"", "RAW/RAW/UDP", false},
        {"kasenna/RAW/TCP", "RAW/RAW/TCP", true},
        {"norvale/RAW/UDP", "RAW/RAW/UDP", false},
        {"kasenna", "RAW/RAW/UDP", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        start(20, QString::fromLatin1(row.type));
        ASSERT_TRUE(waitForPlaying());
        EXPECT_TRUE(server->requests("SETUP")[0].headers.value("transport").startsWith(row.transport));
        EXPECT_EQ(server->requests("PLAY")[0].headers.value("range").endsWith('-'), row.openRange);
        engine->stop();
    }
}

// With the position on the pictures' clock, it follows the pictures shown, from the start and after a seek.
TEST_F(RtspPlay, ThePictureClockFollowsThePictures) {
    Settings::instance()->setValue("injector.rtsp.position_timer_type", "pts");
    start(20);
    ASSERT_TRUE(waitForPlaying());
    // The clock moves in the steps of the feed: it is seen moving, and not jumping ahead.
    ASSERT_TRUE(waitFor([&] { return engine->position() >= 1.5; }));
    EXPECT_LT(engine->position(), 3.5);
    ASSERT_TRUE(engine->setPosition(10.0));
    ASSERT_TRUE(waitFor([&] { return lastRange() == 10.0 && engine->state() == Playing; }));
    ASSERT_TRUE(waitFor([&] { return engine->position() >= 11.5; }));
    EXPECT_LT(engine->position(), 13.5);
    EXPECT_FALSE(events.contains("EndOfMedia"));
}

// Both description forms give the player the asset's duration, once the set-up is done.
TEST_F(RtspPlay, BothDescriptionFormsGiveTheDuration) {
    const QByteArray keyValues =
        "<MediaDescription>\r\nDuration=20000000\r\nTrickSpeeds=2 4 -2\r\n</MediaDescription>\r\n";
    for (const QByteArray& body : {QByteArray(), keyValues}) {
        SCOPED_TRACE(body.constData());
        events.clear();
        start(20, QString(), "/a.ts", [&](RtspMediaServer& s) { s.setDescription(QByteArray(), body); });
        ASSERT_TRUE(waitForPlaying());
        EXPECT_EQ(engine->duration(), 20.0);
        EXPECT_TRUE(events.contains("DurationUpdated"));
        engine->stop();
    }
}

// A server that refuses position queries still plays: each PLAY completes without the server's position.
TEST_F(RtspPlay, AServerThatRefusesPositionQueriesStillPlays) {
    start(20, QString(), "/a.ts", [](RtspMediaServer& s) { s.failMethod("GET_PARAMETER", 501); });
    ASSERT_TRUE(waitForPlaying());
    ASSERT_TRUE(engine->setPosition(8.0));
    ASSERT_TRUE(waitFor([&] { return lastRange() == 8.0 && engine->state() == Playing; }));
    EXPECT_GE(count("GET_PARAMETER"), 2);
    EXPECT_EQ(count("TEARDOWN"), 0);
    EXPECT_FALSE(events.contains("Error"));
}
