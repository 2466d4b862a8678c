#include "rtsp/rtspclient.h"
#include "rtspserver.h"
#include "support/wait.h"

#include <gtest/gtest.h>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

TEST(RtspClock, KeepAliveTimeoutFromTheSessionLine) {
    struct Row {
        const char* session;
        int timeout;
    };
    const Row rows[] = {
        {"1234;timeout=60", 60},
        {"1234; timeout=60", -1},
        {"1234;timeout=", -1},
        {"1234;timeout=abc", -1},
        {"1234", -1},
        {"1234;timeout==30", 30},
    };
    for (const Row& row : rows) {
        RtspResponseHeader header(200, "OK", 1, 0);
        header.addValue("Session", row.session);
        EXPECT_EQ(RtspClient::getTimeoutFromHeader(header), row.timeout) << row.session;
    }
    EXPECT_EQ(RtspClient::getTimeoutFromHeader(RtspResponseHeader(200, "OK", 1, 0)), -1);
}

TEST(RtspClock, TimerValuesAdvanceThePositionByPlausibleSteps) {
    RtspServer server([](const QByteArray& r, int) { return happyAnswer(r); });
    RtspClient client;
    int answers = 0;
    QObject::connect(&client, &RtspClient::asyncResponseProcessed, [&](bool) { ++answers; });
    client.setUseRTCForPosition(false);
    ASSERT_TRUE(client.connect(QUrl(QString::fromLatin1(server.url("/a.ts")))));
    ASSERT_TRUE(waitFor([&] { return answers == 1; }));
    ASSERT_TRUE(client.play(0.0, 1.0));
    ASSERT_TRUE(waitFor([&] { return answers == 2; }));
    // The GET_PARAMETER reply set the clock at 7.5 s.
    EXPECT_DOUBLE_EQ(client.currentPosition(), 7.5);

    struct Step {
        int type;
        float value;
        double position; // after the value
    };
    const Step steps[] = {
        {1, 10.00f, 7.5},                                        // the first value only starts the count
        {1, 10.00f, 7.5},                                        // a standing timer is no measure of the rate
        {1, 10.04f, 7.54},                                       // the first real step
        {1, 10.08f, 7.58}, {1, 9.00f, 7.62},                     // the timer went back: the average step
        {1, 30.00f, 7.66},                                       // a jump: the average step
        {2, 50.00f, 7.66},                                       // a new type starts the count again
        {2, 50.04f, 7.70}, {3, 60.00f, 7.70}, {3, 60.80f, 7.70}, // a coarse jump with no average yet
    };
    for (const Step& step : steps) {
        client.processTimerValue(step.type, 0, step.value);
        EXPECT_NEAR(client.currentPosition(), step.position, 1e-4) << step.value;
    }

    // Values while a PLAY is awaited only update the last value.
    ASSERT_TRUE(client.setScale(2.0));
    client.processTimerValue(3, 0, 61.0f);
    client.processTimerValue(3, 0, 61.5f);
    EXPECT_NEAR(client.currentPosition(), 7.70, 1e-4);
}

TEST(RtspClock, ForcedPositionsAreBoundedByTheAssetKind) {
    RtspClient client;
    client.setUseRTCForPosition(true);
    client.forceCurrentPosition(-5.0);
    EXPECT_EQ(client.currentPosition(), 0.0); // an ordinary asset never goes below its start

    client.parseResourceDescription("<MediaDescription>\nMediaType=pauselive\n");
    client.forceCurrentPosition(12.0);
    EXPECT_EQ(client.currentPosition(), 0.0); // a pause-live asset never goes past live
    client.forceCurrentPosition(-30.0);
    EXPECT_LE(client.currentPosition(), -30.0); // paused behind live, the distance grows
}
