/*
 * Drives the output service, the power profiles and the media capability queries on a simulated
 * box, and checks the effect on its displays, stored settings and LED files. The platform has to
 * be up before the outputs are created, and the outputs go before it is taken down. Failures are
 * provoked by arming the simulator to refuse a named call or by removing a part of the board.
 */
#include <kestrel/outputs.h>
#include <kestrel/persistentenv.h>
#include <kestrel/power.h>
#include <kestrel/sysinfo.h>

#include "platform/nexusplatform.h"
#include "platform/outputsimpl.h"

#include "support/board.h"
#include "support/media.h"
#include "support/platformstate.h"
#include "support/wait.h"

#include <nexus_sim.h>

#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <thread>

using namespace Kestrel;
using namespace std::chrono_literals;

namespace {

// Answers the premium query installed in SetUp. It outlives the single test, so a test that sets
// it has to set it back.
std::atomic<bool> g_premium{false};

class OutputsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
        setPremiumContentQuery([] { return g_premium.load(); });
    }
    // The outputs are destroyed while the platform is still up, since destroying them switches the
    // display outputs off. The unplug comes last, so the next test starts without a receiver.
    void TearDown() override {
        Outputs::destroyInstance();
        NexusPlatform::instance()->term();
        TestSupport::unplugHdmi();
    }
};

TEST_F(OutputsTest, CreatingSwitchesEveryOutputOnAndDestroyingOff) {
    Outputs* outputs = Outputs::instance();
    EXPECT_TRUE(NexusSim_DisplayHasOutput(0, NexusSim_Part_eHdmiOutput));
    EXPECT_TRUE(NexusSim_DisplayHasOutput(1, NexusSim_Part_eCompositeOutput));
    EXPECT_EQ(NexusSim_DisplayAspectRatio(0), NEXUS_DisplayAspectRatio_e16x9); // nothing stored: 16x9 anamorphic
    EXPECT_EQ(outputs->supportedVideoModes().keys(), (QList<VideoOutputs>{Composite, Hdmi}));
    EXPECT_EQ(outputs->supportedVideoModes().value(Hdmi).size(), 13);
    // Starts as true so that the check after the call would notice it being cleared.
    bool flag = true;
    EXPECT_EQ(outputs->stereoDepth(&flag), -1);
    EXPECT_TRUE(flag);
    EXPECT_FALSE(outputs->setStereoMode(Stereo2D));
    // The second call finds no instance and must do nothing.
    Outputs::destroyInstance();
    Outputs::destroyInstance();
    EXPECT_FALSE(NexusSim_DisplayHasOutput(0, NexusSim_Part_eHdmiOutput));
    EXPECT_FALSE(NexusSim_DisplayHasOutput(1, NexusSim_Part_eCompositeOutput));
}

// The object travels in the callback's pointer, so a hot-plug reaches the application thread, queued.
TEST_F(OutputsTest, UnplugFromAnotherThreadArrivesQueuedInTheApplicationThread) {
    // Plugged in before the service exists, so the unplug below is a real change of state.
    NexusSim_SetHdmiConnected(true, true);
    Outputs* outputs = Outputs::instance();
    QList<OutputsTypes::HdmiStatus> events;
    QThread* thread = nullptr;
    QObject receiver;
    // The signal is overloaded, so the variant carrying the status record has to be picked by its
    // argument type.
    QObject::connect(outputs, qOverload<OutputsTypes::HdmiStatus>(&Outputs::hdmiEvent), &receiver,
                     [&](OutputsTypes::HdmiStatus status) {
                         events << status;
                         thread = QThread::currentThread();
                     });
    std::thread([] { NexusSim_SetHdmiConnected(false, false); }).join();
    ASSERT_TRUE(TestSupport::waitFor([&] { return !events.isEmpty(); }, 5s));
    EXPECT_EQ(events.first().outputStatus, OutputsTypes::HdmiStatus::HdmiDisconnected);
    EXPECT_EQ(events.first().deviceStatus, OutputsTypes::HdmiStatus::DeviceNotPowered);
    EXPECT_EQ(thread, QThread::currentThread());
    EXPECT_EQ(outputs->hdmiStatus().outputStatus, OutputsTypes::HdmiStatus::HdmiDisconnected);

    NexusSim_FailCall("NEXUS_HdmiOutput_GetStatus", NEXUS_UNKNOWN, -1); // a failed query is the unknown record
    EXPECT_EQ(outputs->hdmiStatus().outputStatus, OutputsTypes::HdmiStatus::HdmiStatusUnknown);
    // Clears the failure armed above with -1, which would otherwise still be in force for later
    // status queries.
    NexusSim_FailCall("NEXUS_HdmiOutput_GetStatus", NEXUS_SUCCESS, 0);

    // After the service is gone no callback reaches it.
    Outputs::destroyInstance();
    // A plug with no service left; running the event loop would deliver any call still queued for
    // the destroyed object.
    NexusSim_SetHdmiConnected(true, true);
    QCoreApplication::processEvents();
}

TEST_F(OutputsTest, PremiumContentUnderProtectionTurnsCompositeOffAndBack) {
    Outputs* outputs = Outputs::instance();
    // Without protection no receiver is needed. With it the answer follows the HDMI state: false
    // while unplugged, true once a powered receiver is there.
    NexusSim_SetHdmiConnected(false, false);
    EXPECT_TRUE(outputs->canPlaybackPremiumContent());
    outputs->setContentProtectionState(OutputsTypes::ContentProtectionOn);
    EXPECT_FALSE(outputs->canPlaybackPremiumContent()); // needs a receiver on HDMI
    NexusSim_SetHdmiConnected(true, true);
    EXPECT_TRUE(outputs->canPlaybackPremiumContent());

    // Changing the flag alone switches nothing. The service acts on it at a player state change,
    // here at Starting but not at Playing.
    g_premium = true;
    outputs->onPlayerStateChanged(PlayerTypes::Playing); // ignored
    EXPECT_TRUE(NexusSim_DisplayHasOutput(1, NexusSim_Part_eCompositeOutput));
    outputs->onPlayerStateChanged(PlayerTypes::Starting);
    EXPECT_FALSE(NexusSim_DisplayHasOutput(1, NexusSim_Part_eCompositeOutput));
    EXPECT_TRUE(NexusSim_DisplayHasOutput(0, NexusSim_Part_eHdmiOutput));

    // The last request, on, is what Idle brings back below. While premium content is protected it
    // only changes the record, not the display.
    outputs->setOutputsEnabled(Composite, false);
    outputs->setOutputsEnabled(Composite, true); // recorded, kept off while protected
    EXPECT_FALSE(NexusSim_DisplayHasOutput(1, NexusSim_Part_eCompositeOutput));

    // Cleared before Idle is reported, so that this state change finds no premium content and
    // gives composite back.
    g_premium = false;
    outputs->onPlayerStateChanged(PlayerTypes::Idle);
    EXPECT_TRUE(NexusSim_DisplayHasOutput(1, NexusSim_Part_eCompositeOutput));
}

TEST_F(OutputsTest, AspectRatioIsAppliedKeptAndSurvivesARestart) {
    Outputs* outputs = Outputs::instance();
    int changes = 0;
    QObject::connect(outputs, &Outputs::aspectRatioChanged, [&] { ++changes; });
    // Refused, and without a signal: the counter stands at 1 only after the next, accepted change.
    EXPECT_FALSE(outputs->setAspectRatio(0, Ratio16x9Center)); // not offered by the displays
    EXPECT_TRUE(outputs->setAspectRatio(3, Ratio4x3Full));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(NexusSim_DisplayAspectRatio(0), NEXUS_DisplayAspectRatio_e4x3);
    EXPECT_EQ(NexusSim_DisplayAspectRatio(1), NEXUS_DisplayAspectRatio_e4x3);
    EXPECT_EQ(get_persistent_env("stb.outputs.sd.aspect"), "4x3full");

    // Both displays refusing means the ratio was not applied.
    NexusSim_FailCall("NEXUS_Display_SetSettings", NEXUS_INVALID_PARAMETER, 2);
    // Two armed refusals cover one settings call for each of the two displays. The ratio read back
    // is still the earlier 4x3 one.
    EXPECT_FALSE(outputs->setAspectRatio(0, Ratio16x9Anamorphic));
    EXPECT_EQ(outputs->aspectRatio(0), Ratio4x3Full);
    NexusSim_FailCall("NEXUS_Display_SetSettings", NEXUS_INVALID_PARAMETER, 1); // one refusal is a warning
    EXPECT_TRUE(outputs->setAspectRatio(0, Ratio4x3Safe));

    // Both the service and the platform are rebuilt, so the ratio read afterwards can only come
    // from the stored setting. 4x3 safe, like 4x3 full, reaches the display as plain 4x3.
    Outputs::destroyInstance();
    NexusPlatform::instance()->term();
    ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
    EXPECT_EQ(Outputs::instance()->aspectRatio(0), Ratio4x3Safe);
    EXPECT_EQ(NexusSim_DisplayAspectRatio(1), NEXUS_DisplayAspectRatio_e4x3);
}

TEST_F(OutputsTest, ModeChangesReachTheRightDisplayAndFailuresAreReported) {
    Outputs* outputs = Outputs::instance();
    int changes = 0;
    QObject::connect(outputs, &Outputs::modeChanged, [&] { ++changes; });
    // Composite goes to display 1. The output argument 0 further down reaches display 0, the HD
    // one.
    EXPECT_TRUE(outputs->setMode(Composite, Ntsc));
    EXPECT_EQ(NexusSim_DisplayFormat(1), NEXUS_VideoFormat_eNtsc);
    EXPECT_TRUE(outputs->setMode(0, Hd1080i50));
    EXPECT_EQ(NexusSim_DisplayFormat(0), NEXUS_VideoFormat_e1080i50hz);
    NexusSim_FailCall("NxClient_SetDisplaySettings", NEXUS_NOT_SUPPORTED, 1);
    EXPECT_FALSE(outputs->setMode(Hdmi, Hd720p50));
    // Two accepted changes give two signals; the refused one gives none.
    EXPECT_EQ(changes, 2);
}

TEST_F(OutputsTest, ScartModesAreRefusedOnThisBox) {
    Outputs* outputs = Outputs::instance();
    EXPECT_FALSE(outputs->setScartModes(ScartRgb, true));
    // The texts do not depend on the box supporting SCART: an empty set reads "Off", and several
    // modes are joined with " + ".
    EXPECT_EQ(outputs->scartModesToString(ScartModes()), "Off");
    EXPECT_EQ(outputs->scartModesToString(ScartModes(ScartYPbPr) | ScartSVideo), "YPbPr + S-Video");
}

TEST_F(OutputsTest, BoxWithoutSdOrHdmiStillStarts) {
    for (NexusSim_Part missing : {NexusSim_Part_eSdDisplay, NexusSim_Part_eHdmiOutput}) {
        // In the first round there is nothing to destroy yet; in the second this drops the service
        // created for the box without SD.
        Outputs::destroyInstance();
        TestSupport::BoardWithout board(missing);
        ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
        Outputs* outputs = Outputs::instance();
        // One missing display or output is no failure: the ratio and the switch-off still report
        // success on what is left.
        EXPECT_TRUE(outputs->setAspectRatio(0, Ratio4x3Full));
        EXPECT_TRUE(outputs->setOutputsEnabled(SysInfo::supportedOutputs(), false));
        // Without the HDMI output there is nothing to query, so the status is unknown. Without SD
        // the query works and finds no receiver plugged in.
        EXPECT_EQ(outputs->hdmiStatus().outputStatus, missing == NexusSim_Part_eHdmiOutput
                                                          ? OutputsTypes::HdmiStatus::HdmiStatusUnknown
                                                          : OutputsTypes::HdmiStatus::HdmiDisconnected);
    }
}

TEST_F(OutputsTest, MediaCapabilities) {
    EXPECT_EQ(SysInfo::supportedOutputs(), VideoOutputs(Composite) | Hdmi);
    EXPECT_EQ(SysInfo::supportedVideoCodecs().size(), 8);
    const QList<CodecType> audio = SysInfo::supportedAudioCodecs();
    EXPECT_TRUE(audio.contains(CodecType_Audio_AC3));
    EXPECT_TRUE(audio.contains(CodecType_Audio_MPEG1));
    // The decoders take their set-up data from the headers in front of the frames.
    EXPECT_TRUE(audio.contains(CodecType_Audio_WMA));
    EXPECT_TRUE(audio.contains(CodecType_Audio_Vorbis));
    // The type is matched without regard to case, but a parameter such as codecs is not stripped,
    // so the next query fails.
    EXPECT_TRUE(SysInfo::isMimeTypeSupported("Video/MP4"));
    EXPECT_FALSE(SysInfo::isMimeTypeSupported("video/mp4; codecs=avc1"));
    EXPECT_EQ(SysInfo::supportedMimeTypes().size(), 16);
    EXPECT_GT(SysInfo::currentCpuTemperature(), 0.0);
}

} // namespace

namespace {

// Reads a LED attribute below the current board's root directory instead of the machine's own
// sysfs. Trimming removes the line end, so values compare as plain text.
QByteArray ledFile(const char* led, const char* file) {
    return TestSupport::readFile(
               TestSupport::BoardRoot::current()->file(QString("sys/class/leds/%1/%2").arg(led, file)))
        .trimmed();
}

TEST_F(OutputsTest, StandbyTurnsOutputsOffAndLightsOnlyTheRedLed) {
    Power* power = Power::instance();
    EXPECT_EQ(power->currentPowerProfile(), Power::Active);
    // The second round asks for Standby while already in it, which must succeed again and leave
    // the same state.
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(power->changePowerProfile(Power::Standby));
        EXPECT_FALSE(NexusSim_DisplayHasOutput(0, NexusSim_Part_eHdmiOutput));
        EXPECT_FALSE(NexusSim_DisplayHasOutput(1, NexusSim_Part_eCompositeOutput));
        EXPECT_EQ(ledFile("red", "brightness"), "255");
        EXPECT_EQ(ledFile("green", "brightness"), "0");
        // With a trigger set, the kernel drives the LED itself, so brightness 0 alone would not
        // keep it dark.
        EXPECT_EQ(ledFile("green", "trigger"), "none");
    }
    EXPECT_TRUE(power->changePowerProfile(Power::Active));
    EXPECT_TRUE(NexusSim_DisplayHasOutput(0, NexusSim_Part_eHdmiOutput));
    EXPECT_TRUE(NexusSim_DisplayHasOutput(1, NexusSim_Part_eCompositeOutput));
    EXPECT_EQ(ledFile("red", "brightness"), "0");
    EXPECT_EQ(ledFile("green", "brightness"), "255");
    EXPECT_EQ(ledFile("green", "trigger"), "lirc");
    // A profile value other than the two named ones used here is accepted and becomes the current
    // one, and HDMI stays on.
    EXPECT_TRUE(power->changePowerProfile(Power::PowerProfile(2)));
    EXPECT_EQ(power->currentPowerProfile(), Power::PowerProfile(2));
    EXPECT_TRUE(NexusSim_DisplayHasOutput(0, NexusSim_Part_eHdmiOutput));
    Power::destroyInstance();
}

} // namespace

namespace {

// Asking before the platform is up must not leave the decoders closed for good.
TEST(MediaCapabilitiesBeforeBringUp, AnswerNoneAndDoNotSpoilTheDecoders) {
    // There is no fixture here, so the platform is down at this point and both lists are empty.
    // The test takes it down itself at the end.
    EXPECT_TRUE(SysInfo::supportedVideoCodecs().isEmpty());
    EXPECT_TRUE(SysInfo::supportedAudioCodecs().isEmpty());
    ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
    EXPECT_EQ(SysInfo::supportedVideoCodecs().size(), 8);
    EXPECT_FALSE(SysInfo::supportedAudioCodecs().isEmpty());
    NexusPlatform::instance()->term();
}

} // namespace
