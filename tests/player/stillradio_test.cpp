// A radio channel with a still picture: one picture every 2 s beside continuous AAC sound, sent to a multicast group
// at its own pace on the test's private network. The sound plays whole, live, and the sparse pictures are no dry
// decoder: no buffering is left open while the sound plays.
#include "kestrel/playertypes.h"
#include "platform/nexusplatform.h"
#include "player/playerimpl.h"
#include "support/media.h"
#include "support/privatenetwork.h"
#include "support/realtimesender.h"
#include "support/wait.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

#include <nexus_sim.h>

using namespace Kestrel;
using namespace Kestrel::PlayerTypes;
using namespace std::chrono_literals;
using Kestrel::TestSupport::waitFor;

namespace {

constexpr quint16 kPort = 5016;
const char* const kGroup = "239.255.30.4";
constexpr int kSeconds = 6;
constexpr qint64 kBitsPerSecond = 400000;
constexpr int kSampleRate = 48000;
constexpr int kWavHeaderBytes = 44;
constexpr int kStereoFrameBytes = 4;

TEST(PlayerMulticastRadio, AStillPictureChannelPlaysAllItsSoundLiveWithNoBufferingLeftOpen) {
    if (!TestSupport::inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
    NexusSim_SetPresentImmediately(false);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A transport stream of a constant rate, as a head end sends it: a key frame every 2 s, the sound throughout.
    const QString channel = TestSupport::makeMedia(
        QStringLiteral("stillradio.ts"),
        {"-f",       "lavfi",
         "-i",       QStringLiteral("testsrc=size=320x180:rate=0.5:duration=%1").arg(kSeconds),
         "-f",       "lavfi",
         "-i",       QStringLiteral("sine=frequency=440:sample_rate=48000:duration=%1").arg(kSeconds),
         "-c:v",     "libx264",
         "-preset",  "ultrafast",
         "-g",       "1",
         "-c:a",     "aac",
         "-b:a",     "128k",
         "-ac",      "2",
         "-ar",      QString::number(kSampleRate),
         "-muxrate", QString::number(kBitsPerSecond),
         "-f",       "mpegts"});
    ASSERT_FALSE(channel.isEmpty());
    const QByteArray ts = TestSupport::readFile(channel);
    const QString wav = dir.filePath(QStringLiteral("sound.wav"));
    NexusSim_SetAudioSink(NexusSim_Part_eAudioDac, wav.toUtf8().constData());

    QList<Event> events;
    qint64 soundMs = 0;
    int openWhileSent = 0;
    {
        PlayerImpl engine;
        QObject::connect(&engine, &PlayerImpl::event, &engine, [&](Event e, int) { events << e; });
        PlayArgs args;
        args.url = QUrl(QStringLiteral("igmp://%1:%2").arg(QLatin1String(kGroup)).arg(kPort));
        ASSERT_TRUE(engine.play(args));
        ASSERT_TRUE(waitFor([] { return TestSupport::groupJoined(kGroup); }, 5s));
        {
            TestSupport::RealTimeSender sender(ts, kGroup, kPort, kBitsPerSecond);
            // The sender's pace is the channel's: it ends as the channel does.
            waitFor([] { return false; }, std::chrono::milliseconds(kSeconds * 1000));
            openWhileSent = int(events.count(Event_BufferingStarted) - events.count(Event_BufferingFinished));
        }
        // What the decoders still hold plays out: the sound has all come once they run dry.
        waitFor([&] { return int(events.count(Event_BufferingStarted) - events.count(Event_BufferingFinished)) > 0; },
                4s);
        engine.stop();
        NexusSim_SetAudioSink(NexusSim_Part_eAudioDac, nullptr); // the sound file is whole once closed
        soundMs = (QFile(wav).size() - kWavHeaderBytes) / kStereoFrameBytes * 1000 / kSampleRate;
    }
    NexusPlatform::instance()->term();

    QStringList names;
    for (Event e : events)
        names << eventName(e);
    const std::string seen = names.join(' ').toStdString();
    EXPECT_TRUE(events.contains(Event_DecodingStarted)) << seen;
    EXPECT_FALSE(events.contains(Event_Error)) << seen;
    // The group was joined before the sender began: all the sound sent plays, but for a frame or two at the ends.
    EXPECT_GT(soundMs, kSeconds * 1000 - 150) << soundMs << " ms of sound; " << seen;
    EXPECT_LE(soundMs, kSeconds * 1000 + 100) << seen;
    // Pictures 2 s apart are the channel's pace, not a decoder gone dry while the sound plays.
    // (Once the sender stops, the decoders do run dry.)
    EXPECT_EQ(openWhileSent, 0) << seen;
}

} // namespace
