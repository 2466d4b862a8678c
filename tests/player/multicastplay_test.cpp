// A live channel joined in the middle of its stream, on the test's private network where 224.0.0.0/4 goes to the
// loopback: what the player shows is what ffmpeg decodes of the same bytes, in the same order.
#include "network/netfixtures.h"
#include "platform/nexusplatform.h"
#include "player/playerimpl.h"
#include "support/media.h"
#include "support/privatenetwork.h"
#include "support/recordedplay.h"
#include "support/wait.h"

#include <QElapsedTimer>
#include <QHash>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <nexus_sim.h>

using namespace Kestrel;
using namespace Kestrel::PlayerTypes;
using namespace std::chrono_literals;
using Kestrel::TestSupport::waitFor;

namespace {

constexpr quint16 kPort = 5010;
const char* const kGroup = "239.255.10.8";
constexpr int kDatagramBytes = 7 * 188;

/// Starts `engine` on the channel; true once it joined the group.
bool playChannel(PlayerImpl& engine) {
    PlayArgs args;
    args.url = QUrl(QStringLiteral("igmp://%1:%2").arg(QLatin1String(kGroup)).arg(kPort));
    return engine.play(args) && waitFor([] { return TestSupport::groupJoined(kGroup); }, 5s);
}
// A live stream that stops has no end: the pictures the decoder holds back for reordering wait for what follows.
constexpr int kHeldAtTheEnd = 4;

// Sends `ts` to the group as a multicast encoder does, seven packets a datagram, a little at a time.
void sendToGroup(const QByteArray& ts) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    ::inet_pton(AF_INET, kGroup, &to.sin_addr);
    for (int at = 0; at < ts.size(); at += kDatagramBytes) {
        const QByteArray datagram = ts.mid(at, kDatagramBytes);
        EXPECT_EQ(::sendto(fd, datagram.constData(), size_t(datagram.size()), 0, reinterpret_cast<const sockaddr*>(&to),
                           sizeof to),
                  datagram.size());
        std::this_thread::sleep_for(1ms); // no more than the receive buffer holds at once
    }
    ::close(fd);
}

/// `ts` with the continuity counters of every PID jumping at each fourth packet that starts a PES or section, as
/// where a multiplexer restarts or segments multiplexed one by one are joined: nothing is lost.
QByteArray withCounterJumps(QByteArray ts) {
    QHash<int, int> starts, shift;
    for (int at = 0; at + 188 <= ts.size(); at += 188) {
        const int pid = ((ts[at + 1] & 0x1F) << 8) | std::uint8_t(ts[at + 2]);
        if (pid == 0x1FFF || !(ts[at + 3] & 0x10))
            continue;
        if ((ts[at + 1] & 0x40) && ++starts[pid] % 4 == 0)
            shift[pid] += 7;
        ts[at + 3] = char((ts[at + 3] & 0xF0) | ((ts[at + 3] + shift.value(pid)) & 0x0F));
    }
    return ts;
}

QStringList referencePictures(const QString& path) {
    return TestSupport::md5Column(
        TestSupport::runTool("ffmpeg", {"-v", "error", "-i", path, "-map", "0:v:0", "-f", "framemd5", "-"}));
}

/// Four seconds of a channel with open groups of pictures and a pyramid of B-frames, and its frames in the order of
/// decoding.
class MulticastPlay : public ::testing::Test {
protected:
    struct Frame {
        int pos;    ///< where its PES begins
        qint64 pts; ///< 90 kHz
        bool key;
    };

    void SetUp() override {
        if (!TestSupport::inPrivateNetwork())
            GTEST_SKIP() << "no private network";
        ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
        NexusSim_SetPresentImmediately(true);
        stream = TestSupport::makeMedia(
            "mc-open-gop.ts", {"-f", "lavfi", "-i", "testsrc2=size=128x96:rate=25:duration=4", "-c:v", "libx264",
                               "-x264-params", "open_gop=1:bframes=3:b-adapt=0:keyint=31:scenecut=0", "-f", "mpegts"});
        ASSERT_FALSE(stream.isEmpty());
        whole = TestSupport::readFile(stream);
        for (const QByteArray& line :
             TestSupport::runTool("ffprobe", {"-v", "error", "-select_streams", "v", "-show_entries",
                                              "packet=pts,pos,flags", "-of", "csv=p=0", stream})
                 .split('\n')) {
            const QList<QByteArray> fields = line.split(',');
            if (fields.size() >= 3)
                frames.append({fields.at(1).toInt(), fields.at(0).toLongLong(), fields.at(2).startsWith('K')});
        }
        ASSERT_EQ(frames.size(), 100);
    }

    /// Plays the channel while `send` sends to it; returns the pictures shown once `atLeast` were.
    QStringList play(const std::function<void(const QList<Event>& events)>& send, int atLeast) {
        TestSupport::ShownPictures pictures;
        {
            TestSupport::RecordingEngine player;
            EXPECT_TRUE(playChannel(player.engine));
            const unsigned before = NexusSim_PicturesPresented();
            send(player.events);
            EXPECT_TRUE(waitFor([&] { return NexusSim_PicturesPresented() - before >= unsigned(atLeast); }, 15s));
            player.engine.stop();
        }
        return pictures.take();
    }

    /// `shown` is `expected` but for the pictures still held back for reordering when the sender stopped.
    static void expectAllButTheHeldOnes(const QStringList& shown, const QStringList& expected) {
        EXPECT_GE(shown.size(), expected.size() - kHeldAtTheEnd);
        EXPECT_EQ(shown.join(' ').toStdString(), expected.mid(0, shown.size()).join(' ').toStdString())
            << shown.size() << " of " << expected.size() << " pictures shown";
    }

    QString stream;
    QByteArray whole;
    QList<Frame> frames;
};

} // namespace

// Joined where the stream is an open group of pictures (its key frame followed by pictures that also refer to the
// group before it), or in the middle of a group: the pictures whose references never came are not shown, and the
// rest follow their time stamps.
TEST_F(MulticastPlay, AChannelJoinedMidStreamShowsTheReferencePicturesInOrder) {
    int secondKey = 1;
    while (secondKey < frames.size() && !frames.at(secondKey).key)
        ++secondKey;
    ASSERT_LT(secondKey + 8, frames.size());
    // A capture starts at a packet boundary: two packets before the key frame's (the tables that precede it), or at a
    // frame in the middle of the group.
    struct Row {
        const char* name;
        int from;
    };
    const Row rows[] = {{"open group", frames.at(secondKey).pos - 2 * 188},
                        {"mid-group", frames.at(secondKey + 6).pos}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        const QString capture = dir.filePath("capture.ts");
        ASSERT_TRUE(TestSupport::writeFile(capture, whole.mid(row.from)));
        const QStringList expected = referencePictures(capture);
        ASSERT_GT(expected.size(), 2 * kHeldAtTheEnd);
        const QStringList shown =
            play([&](const QList<Event>&) { sendToGroup(whole.mid(row.from)); }, expected.size() - kHeldAtTheEnd);
        expectAllButTheHeldOnes(shown, expected);
    }
}

// A sender that pauses in the middle of a group of pictures, right after a frame that is shown after the ones that
// follow it, until the decoders have run dry: when it goes on, every picture is shown once and in order, and none
// of those held back for reordering is shown early.
TEST_F(MulticastPlay, ASenderThatPausesInAGroupOfPicturesLeavesEveryPictureInItsPlace) {
    int next = 50; // the first frame from there on that is shown before the frame sent ahead of it
    while (next + 1 < frames.size() && frames.at(next).pts > frames.at(next - 1).pts)
        ++next;
    const int pauseAt = frames.at(next).pos + 188; // its first packet ends the PES before it
    const QStringList expected = referencePictures(stream);
    ASSERT_EQ(expected.size(), 100);
    const QStringList shown = play(
        [&](const QList<Event>& events) {
            sendToGroup(whole.left(pauseAt));
            EXPECT_TRUE(waitFor([&] { return events.contains(Event_BufferingStarted); }, 5s))
                << "the decoders never ran dry";
            sendToGroup(whole.mid(pauseAt));
        },
        expected.size() - kHeldAtTheEnd);
    expectAllButTheHeldOnes(shown, expected);
}

// Counters that jump where a PES starts, with every byte there: each picture and each sound frame is whole, and all
// of them are shown, as ffmpeg shows the same bytes.
TEST_F(MulticastPlay, CountersThatJumpAtTheStartOfAPesLoseNoPicture) {
    QTemporaryDir dir;
    const QString jumping = dir.filePath("jumping.ts");
    const QByteArray sent = withCounterJumps(whole);
    ASSERT_TRUE(TestSupport::writeFile(jumping, sent));
    const QStringList expected = referencePictures(jumping);
    ASSERT_EQ(expected, referencePictures(stream)) << "ffmpeg shows the pictures of the same bytes whole";
    const QStringList shown = play([&](const QList<Event>&) { sendToGroup(sent); }, expected.size() - kHeldAtTheEnd);
    expectAllButTheHeldOnes(shown, expected);
}

// Transport stream carried in RTP is no format the player takes: one line says so and the play ends in the Error
// event at once, not with a warning per datagram and a start time-out.
TEST_F(MulticastPlay, RtpWrappedTransportStreamEndsInTheErrorEventAtOnce) {
    QByteArray rtp;
    for (int at = 0, sequence = 0; at + kDatagramBytes <= whole.size(); at += kDatagramBytes, ++sequence) {
        QByteArray header(12, '\0');
        header[0] = char(0x80); // version 2
        header[1] = 33;         // MPEG-2 transport stream
        header[2] = char(sequence >> 8);
        header[3] = char(sequence);
        rtp += header + whole.mid(at, kDatagramBytes);
    }
    TestSupport::StderrCapture log;
    TestSupport::RecordingEngine player;
    ASSERT_TRUE(playChannel(player.engine));
    std::thread sender([&] {
        // The datagrams of one second, as an RTP sender sends them.
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        ::inet_pton(AF_INET, kGroup, &to.sin_addr);
        for (int at = 0; at < rtp.size() / 4; at += kDatagramBytes + 12) {
            ::sendto(fd, rtp.constData() + at, kDatagramBytes + 12, 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to);
            std::this_thread::sleep_for(2ms);
        }
        ::close(fd);
    });
    EXPECT_TRUE(
        waitFor([&] { return player.saw(Event_Error); }, std::chrono::milliseconds(PlayerImpl::kStartTimeoutMs) + 30s));
    sender.join();
    player.engine.stop();
    EXPECT_EQ(log.count("start time-out"), 0) << "the play ended only by its start time-out";
    EXPECT_EQ(log.count("carried in RTP"), 1);
    EXPECT_EQ(log.count("dropped a datagram"), 0);
}
