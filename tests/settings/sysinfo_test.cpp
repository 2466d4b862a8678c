/*
 * Checks what SysInfo reports about the device: its identity from the boot environment, chip
 * figures from files under proc and from an installable status reader, and the version texts built
 * into the library. Most tests ask, change the source and ask again, which shows the caching rule:
 * a value once found stays, while a missing one is looked up anew. The chip tests use no fixture,
 * so the order of their steps matters, as does putting the reader back at the end.
 */
#include "boardenv.h"

#include "settings/chipreadings.h"
#include "settings/persistentsettings.h"
#include "settings/sysinfo_p.h"
#include "sysinfo.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

namespace {

using DeviceInformation = StoreOnFlash;

} // namespace

TEST(MacAddress, IsNormalisedOrLeftAsItCame) {
    // Six groups are padded to two upper-case digits, and an empty group becomes 00. With five
    // groups, seven groups or a non-hexadecimal digit the whole text comes back unchanged, even
    // its lower-case letters.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a:b:c:d:e:f", "0A:0B:0C:0D:0E:0F"},     {"00:1a:2b::4d:5e", "00:1A:2B:00:4D:5E"},
        {"00:1a:2b:3c:4d", "00:1a:2b:3c:4d"},     {"00:1a:2b:3c:4d:zz", "00:1a:2b:3c:4d:zz"},
        {"0000:1:2:3:4:5:6", "0000:1:2:3:4:5:6"}, {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validateMacAddress(QLatin1String(c.in)), QLatin1String(c.out)) << c.in;
}

TEST(SerialNumber, OptionsFieldTellsTheTuners) {
    // The field is characters 5 to 8 read as hexadecimal, so "30D0A000" gives 0xA000. Text that is
    // not hexadecimal gives 0, the same as no options.
    EXPECT_EQ(serialOptionsField(QStringLiteral("30D08000xxxxxxxxxxxx")), 0x8000);
    EXPECT_EQ(serialOptionsField(QStringLiteral("30D0A000xxxxxxxxxxxx")), 0xA000);
    EXPECT_EQ(serialOptionsField(QStringLiteral("30D0zzzzxxxxxxxxxxxx")), 0);
}

TEST_F(DeviceInformation, IdentityComesFromTheBoardAndTheBootLoader) {
    writeBootEnv({QStringLiteral("serial#=30c0A0000D2152000001"), QStringLiteral("ethaddr=0:1a:2b:3c:4d:5e"),
                  QStringLiteral("firmware_version=2.4.1")});
    EXPECT_EQ(SysInfo::serialNumber(), QStringLiteral("30c0A0000D2152000001"));
    EXPECT_EQ(SysInfo::boardName(), QStringLiteral("zep723x"));
    EXPECT_EQ(SysInfo::modelName(), QStringLiteral("VUD")); // lower-case cabinet: no model
    EXPECT_TRUE(SysInfo::isTunerDvbt());
    EXPECT_TRUE(SysInfo::isTunerDvbc());
    EXPECT_TRUE(SysInfo::isExternalInfraredSupported());
    EXPECT_EQ(SysInfo::macAddress(), QStringLiteral("00:1A:2B:3C:4D:5E"));
    EXPECT_EQ(SysInfo::currentFirmwareVersion(), QStringLiteral("2.4.1"));

    // With the environment emptied, both values can only come from what was kept.
    writeBootEnv({});
    EXPECT_EQ(SysInfo::serialNumber(), QStringLiteral("30c0A0000D2152000001"));
    EXPECT_EQ(SysInfo::macAddress(), QStringLiteral("00:1A:2B:3C:4D:5E"));
}

TEST_F(DeviceInformation, AMissingSerialNumberIsAskedAgain) {
    writeBootEnv({});
    EXPECT_TRUE(SysInfo::serialNumber().isEmpty());
    EXPECT_FALSE(SysInfo::isTunerDvbt());
    // The fallback name must not stick either: the same call gives a real model once a serial
    // number is there.
    EXPECT_EQ(SysInfo::modelName(), QStringLiteral("VUD"));
    EXPECT_TRUE(SysInfo::macAddress().isEmpty());
    writeBootEnv({QStringLiteral("serial#=30F080000D2152000001")});
    EXPECT_EQ(SysInfo::serialNumber(), QStringLiteral("30F080000D2152000001"));
    EXPECT_FALSE(SysInfo::isExternalInfraredSupported());
    EXPECT_EQ(SysInfo::modelName(), QStringLiteral("ZEP-300T"));
}

TEST(ChipFigures, CpuClockAndAvMemoryAreReadOnceFound) {
    plant(QStringLiteral("proc/cpuinfo"), "system type : BCM7230\ncpu MHz\t\t: 742.40\nBogoMIPS : 100\n");
    EXPECT_EQ(SysInfo::cpuSpeed(), 742);
    plant(QStringLiteral("proc/cpuinfo"), "cpu MHz : 10\n");
    EXPECT_EQ(SysInfo::cpuSpeed(), 742);
    EXPECT_EQ(SysInfo::ddrSpeed(), 0);

    EXPECT_EQ(SysInfo::AVMemSize(), 0);
    // A file without a Total line still gives 0, and that 0 is not kept, or the complete file
    // planted next would go unnoticed. The 4095 found then is kept although Free changes.
    plant(QStringLiteral("proc/stavmem_core/Free_Status"), "Free = 0\n");
    EXPECT_EQ(SysInfo::AVMemSize(), 0);
    plant(QStringLiteral("proc/stavmem_core/Free_Status"), "Total = 8000\nFree = 1000\n");
    EXPECT_EQ(SysInfo::AVMemSize(), 4095);
    plant(QStringLiteral("proc/stavmem_core/Free_Status"), "Free = 2000\n");
    EXPECT_EQ(SysInfo::AVMemSize(), 4095);
}

bool avsEnabled(AvsStatus* status) {
    // The sum is 2147484648, above the largest signed 32-bit integer, so a conversion to int on
    // the way would show as a negative voltage.
    status->voltage = 0x80000000u + 1000u;
    status->temperature = -52100;
    status->enabled = true;
    return true;
}

bool avsDisabled(AvsStatus* status) {
    status->temperature = 52100;
    status->enabled = false;
    return true;
}

TEST(ChipFigures, TemperatureAndVoltageComeFromThePlatform) {
    // This needs the state before any reader is set; -1.0 means no reading.
    EXPECT_EQ(SysInfo::currentCpuTemperature(), -1.0);
    setAvsStatusReader(&avsDisabled);
    EXPECT_EQ(SysInfo::currentCpuVoltage(), -1.0);
    setAvsStatusReader(&avsEnabled);
    // The reader's figures are thousandths: -52100 becomes -52.1, a real negative temperature that
    // must not be taken for the -1.0 of no reading.
    EXPECT_DOUBLE_EQ(SysInfo::currentCpuTemperature(), -52.1);
    EXPECT_DOUBLE_EQ(SysInfo::currentCpuVoltage(), 2147484.648);
    // The reader is shared by the whole process, so a later test would otherwise see these made-up
    // figures.
    setAvsStatusReader(nullptr);
}

TEST(VersionTexts, AreTheMarkersWithoutTheirNames) {
    EXPECT_STREQ(SysInfo::sdkVersion(), "zep723x_sdk-4.8-tansy-23_refsw-20140613_qt-5.4.0");
    const QString features = QString::fromLatin1(SysInfo::sdkFeatures());
    EXPECT_TRUE(features.endsWith(QLatin1String("KESTREL_FEATURE_PREFERED_LANGUAGE_LIST ")));
    // The text ends in a space, which would count as one more, empty entry if empty parts were
    // kept. Entries marked with # count towards the 107 too.
    EXPECT_EQ(features.split(QLatin1Char(' '), Qt::SkipEmptyParts).size(), 107);
    EXPECT_TRUE(features.contains(QLatin1String(" #KESTREL_FEATURE_3D_DETECT ")));
    EXPECT_EQ(SysInfo::preferredMainGfxLayerFormat(), 2);
}
