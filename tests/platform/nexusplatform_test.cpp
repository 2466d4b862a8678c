/*
 * Brings the platform singleton up on a simulated box and compares what it reports with what the
 * simulator saw: displays, windows, server, output switches and HDMI hot-plugs. Each test calls
 * init itself, after removing any part the box should lack, and the fixture takes the platform
 * down afterwards.
 */
#include "platform/nexusplatform.h"

#include "support/platformstate.h"
#include "support/wait.h"

#include <nexus_sim.h>

#include <gtest/gtest.h>

#include <QThread>

#include <thread>

using namespace Kestrel;

namespace {

// The singleton is shared by the tests, so TearDown runs term even when an assertion has ended the
// test early. After a failed init or the test's own term it runs on a platform that is already
// down.
class NexusPlatformTest : public ::testing::Test {
protected:
    void TearDown() override { NexusPlatform::instance()->term(); }
    NexusPlatform* platform = NexusPlatform::instance();
};

TEST_F(NexusPlatformTest, BringsUpDisplaysWindowsAndServerAndTakesThemDown) {
    EXPECT_EQ(platform->gfxResolutionNativeWindow(), Gfx720);
    ASSERT_TRUE(platform->init(Gfx1080));
    EXPECT_TRUE(platform->init(Gfx576)); // a second init changes nothing
    EXPECT_EQ(platform->gfxResolutionNativeWindow(), Gfx1080);
    EXPECT_EQ(platform->getNativeWindowHandle(), nullptr);
    // Display 0 is HD and follows the graphics size given to the first init; display 1 is SD and
    // comes up in PAL.
    EXPECT_EQ(NexusSim_DisplayFormat(0), NEXUS_VideoFormat_e1080p50hz);
    EXPECT_EQ(NexusSim_DisplayFormat(1), NEXUS_VideoFormat_ePal);
    EXPECT_NE(platform->videoWindowHandleHD(), nullptr);
    EXPECT_NE(platform->videoWindowHandleSD(), nullptr);
    EXPECT_NE(platform->graphics2DHandle(), nullptr);
    EXPECT_TRUE(NexusSim_ServerRunning());

    platform->term();
    EXPECT_FALSE(platform->isInitialized());
    EXPECT_FALSE(NexusSim_IsPlatformUp());
    EXPECT_FALSE(NexusSim_ServerRunning());
    EXPECT_EQ(platform->displayHandleHD(), nullptr);
}

TEST_F(NexusPlatformTest, BoxWithoutSdDisplayStartsOnHdAlone) {
    // Made before init, so that bring-up already meets the box without the part.
    TestSupport::BoardWithout board(NexusSim_Part_eSdDisplay);
    ASSERT_TRUE(platform->init(Gfx720));
    EXPECT_EQ(platform->displayHandleSD(), nullptr);
    EXPECT_EQ(platform->videoWindowHandleSD(), nullptr);
    EXPECT_FALSE(platform->setDisplayModeSD(Pal));
}

TEST_F(NexusPlatformTest, FailedHdDisplayTakesThePlatformDownAgain) {
    TestSupport::BoardWithout board(NexusSim_Part_eHdDisplay);
    EXPECT_FALSE(platform->init(Gfx720));
    EXPECT_FALSE(platform->isInitialized());
    // A failed init must leave nothing half up: both the object's own flag and the simulator's
    // state are checked.
    EXPECT_FALSE(NexusSim_IsPlatformUp());
}

TEST_F(NexusPlatformTest, DisplayFormatChangesJoinTheServerFirstAndReportRefusals) {
    ASSERT_TRUE(platform->init(Gfx720));
    EXPECT_TRUE(platform->setDisplayModeHD(Hd720p50));
    EXPECT_EQ(NexusSim_DisplayFormat(0), NEXUS_VideoFormat_e720p50hz);
    EXPECT_TRUE(platform->setDisplayModeSD(Ntsc));
    EXPECT_EQ(NexusSim_DisplayFormat(1), NEXUS_VideoFormat_eNtsc);
    EXPECT_TRUE(platform->setDisplayModeHD(VideoMode(0))); // unknown modes give 720p
    EXPECT_EQ(NexusSim_DisplayFormat(0), NEXUS_VideoFormat_e720p);

    // One refusal is armed, so the next change reports false and the display keeps the 720p set
    // just before.
    NexusSim_FailCall("NxClient_SetDisplaySettings", NEXUS_INVALID_PARAMETER, 1);
    EXPECT_FALSE(platform->setDisplayModeHD(Hd1080p));
    EXPECT_EQ(NexusSim_DisplayFormat(0), NEXUS_VideoFormat_e720p);
}

TEST_F(NexusPlatformTest, OutputSwitchesMoveOutputsOnAndOffTheDisplays) {
    ASSERT_TRUE(platform->init(Gfx720));
    platform->setEnabledHDMIOutput(true);
    platform->setEnabledCompositeOutput(true);
    EXPECT_TRUE(NexusSim_DisplayHasOutput(0, NexusSim_Part_eHdmiOutput));
    EXPECT_TRUE(NexusSim_DisplayHasOutput(1, NexusSim_Part_eCompositeOutput));
    platform->setEnabledCompositeOutput(false);
    EXPECT_FALSE(NexusSim_DisplayHasOutput(1, NexusSim_Part_eCompositeOutput));
}

TEST_F(NexusPlatformTest, HotPlugFromAnotherThreadReachesTheApplicationThreadQueued) {
    ASSERT_TRUE(platform->init(Gfx720));
    QList<int> events;
    QThread* receiverThread = nullptr;
    // Declared after the variables the lambda captures, so it is destroyed first and the
    // connection ends before they do.
    QObject receiver;
    QObject::connect(platform, &NexusPlatform::hdmiEvent, &receiver, [&](int event) {
        events << event;
        receiverThread = QThread::currentThread();
    });
    // The join ends the emitting thread before any waiting starts; the event is then delivered
    // while waitFor runs in this thread. A plug arrives as 1, an unplug as 2.
    std::thread([] { NexusSim_SetHdmiConnected(true, false); }).join();
    ASSERT_TRUE(TestSupport::waitFor([&] { return events.size() == 1; }));
    std::thread([] { NexusSim_SetHdmiConnected(false, false); }).join();
    ASSERT_TRUE(TestSupport::waitFor([&] { return events.size() == 2; }));
    EXPECT_EQ(events, (QList<int>{1, 2}));
    EXPECT_EQ(receiverThread, QThread::currentThread());
}

} // namespace
