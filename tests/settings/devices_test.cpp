/*
 * Drives the LED, remote radio and sensor singletons on a fake board root and checks what they
 * write or report. The LED tests read the files below sys/class/leds back through one helper, so
 * they compare the text a driver would be given. The radio test calls the receiving slots by name
 * and collects the signals that follow. The sensor test expects a board without any sensors.
 */
#include "boardenv.h"

#include "hwsensors.h"
#include "ledcontrol.h"
#include "zigbeecontrol.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

namespace {

// A file that cannot be opened reads as an empty array, so an empty result does not tell a missing
// file from an empty one.
QByteArray led(const char* file) {
    QFile f(BoardRoot::current()->file(QStringLiteral("sys/class/leds/") + QLatin1String(file)));
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

} // namespace

TEST(Leds, BrightnessIsClampedAndOnlyKnownLedsAreWritten) {
    LedControl* leds = LedControl::instance();
    EXPECT_EQ(led("green/trigger"), "lirc"); // the remote control drives the green LED from the start
    const struct {
        LedControl::Led led;
        int value;
        const char* file;
        const char* written;
    } cases[] = {
        {LedControl::Red, 300, "red/brightness", "255"},
        {LedControl::Green, -5, "green/brightness", "0"},
        {LedControl::Blue, 17, "blue/brightness", "17"},
    };
    // 300 lies above the range and lands as 255, -5 lies below it and lands as 0, and 17 passes
    // unchanged.
    for (const auto& c : cases) {
        leds->setBrightness(c.led, c.value);
        EXPECT_EQ(led(c.file), c.written) << c.file;
    }
    leds->setBrightness(LedControl::Led(4), 10); // only logs
}

TEST(Leds, BlinkingAndTriggers) {
    LedControl* leds = LedControl::instance();
    QFile::remove(BoardRoot::current()->file(QStringLiteral("sys/class/leds/red/trigger")));
    leds->blink(LedControl::Red);
    EXPECT_EQ(led("red/blink"), "*");
    leds->blink(LedControl::Blue);
    EXPECT_TRUE(led("blue/trigger").isEmpty());

    leds->disableTrigger(LedControl::Green);
    EXPECT_EQ(led("green/trigger"), "none");
    // Enabling UnusedTrigger ends with the same text as disabling the trigger, while RemoteTrigger
    // below writes "lirc".
    leds->enableTrigger(LedControl::Green, LedControl::UnusedTrigger);
    EXPECT_EQ(led("green/trigger"), "none");
    leds->setTrigger(LedControl::Blue, LedControl::RemoteTrigger);
    EXPECT_EQ(led("blue/trigger"), "lirc");
}

TEST(RemoteRadio, IsAbsentAndShowsHiddenKeysAsMinusOne) {
    ZigbeeControl* radio = ZigbeeControl::instance();
    EXPECT_FALSE(radio->isSupported());
    EXPECT_FALSE(radio->isPaired());
    QList<QList<int>> requests, updates;
    QObject::connect(radio, &ZigbeeControl::pairingRequest, [&](int a, int b, int c) {
        requests << QList<int>{a, b, c};
    });
    QObject::connect(radio, &ZigbeeControl::pairingUpdated, [&](int a, int b, int c) {
        updates << QList<int>{a, b, c};
    });
    // The slots are looked up by name at run time, so renaming one still compiles and only fails
    // here. In both signals 14 comes out as -1 in the key positions, while 3, 0 and 5 pass through
    // unchanged.
    QMetaObject::invokeMethod(radio, "onPairingRequest", Q_ARG(int, 14), Q_ARG(int, 3), Q_ARG(int, 14));
    QMetaObject::invokeMethod(radio, "onPairingUpdated", Q_ARG(int, 0), Q_ARG(int, 14), Q_ARG(int, 5));
    EXPECT_EQ(requests, (QList<QList<int>>{{-1, 3, -1}}));
    EXPECT_EQ(updates, (QList<QList<int>>{{0, -1, 5}}));
}

TEST(Sensors, NoneIsThere) {
    HwSensors* sensors = HwSensors::instance();
    EXPECT_FALSE(sensors->get(HwSensors::HwSensorId(0)).isValid());
    EXPECT_TRUE(sensors->list().isEmpty());
    EXPECT_TRUE(sensors->toString(HwSensors::HwSensorId(1)).isNull());
    // After the destruction instance() has to build a new object instead of handing out a null
    // pointer.
    HwSensors::destroyInstance();
    EXPECT_NE(HwSensors::instance(), nullptr);
}
