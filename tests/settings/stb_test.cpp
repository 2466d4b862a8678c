/*
 * Checks the C interface from two sides: functions that decode a serial number passed to them, and
 * getters that ask the board and remember what they learn. The decoding tests are tables of serial
 * numbers put together field by field, while the getter tests rewrite the boot environment between
 * calls to tell a cached answer from a new one. The getters take the buffer's size in and give the
 * needed size out, so the order of calls on one size variable matters. The last two tests work
 * from outside the process, on a separate C program and on a stripped copy of the library.
 */
#include "boardenv.h"

#include "settings/stb_p.h"
#include "stb.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

namespace {

// A 20-character serial number: "3" "0" cabinet "0" options(4) "0" c9 c10 N1(2) N2(2) "00001".
std::string serial(char first, char second, char cabinet, const char* options, char c9, char c10, const char* n1,
                   const char* n2) {
    // For example '3', '0', 'D', "0000", 'D', '2', "15", "20" gives 30D000000D2152000001. The
    // length is 20 only if the options have four characters and n1 and n2 two each; nothing here
    // checks that.
    std::string s;
    s += first;
    s += second;
    s += cabinet;
    s += '0';
    s += options;
    s += '0';
    s += c9;
    s += c10;
    s += n1;
    s += n2;
    s += "00001";
    return s;
}

// Any non-zero result becomes "-2", so a "-2" in a table stands for failure in general and does
// not pin the error code.
std::string modelOf(const std::string& serialNumber) {
    char buffer[64] = {};
    unsigned size = sizeof buffer;
    return stbModelNameOf(serialNumber.c_str(), buffer, &size) == 0 ? buffer : "-2";
}

// The board variables are read from the board as it was made, and once: each test starts on a fresh board, with
// nothing cached by an earlier test in the process.
class BoardInformation : public ::testing::Test {
protected:
    void SetUp() override { startOnAFreshBoard(); }
};

} // namespace

TEST_F(BoardInformation, ModelNameFromTheSerialNumber) {
    const struct {
        std::string serial;
        const char* model;
    } cases[] = {
        {serial('3', '0', 'F', "9000", 'D', '2', "15", "20"), "ZEP-300WT"},
        {serial('3', '0', 'F', "0000", 'D', '2', "15", "20"), "ZEP-300"},
        {serial('3', '0', 'F', "F000", 'D', '2', "15", "20"), "ZEP-300CS"}, // 'F' is 0x46: the code's bits count
        {serial('3', '0', 'C', "9000", 'D', '2', "15", "20"), "ZEP-100"},
        {serial('3', '0', 'D', "0000", 'D', '2', "15", "20"), "ZEP-200"},
        {serial('2', '0', 'C', "0000", 'D', '2', "15", "20"), "-2"},
        {serial('3', '0', 'X', "0000", 'D', '2', "15", "20"), "-2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(modelOf(c.serial), c.model) << c.serial;

    // The name "ZEP-300WT" has 9 characters and needs 10 bytes with its terminator. A buffer of 4
    // must be refused with -1, the needed size reported, and the old text left whole rather than
    // cut short.
    char small[4] = "abc";
    unsigned size = sizeof small;
    EXPECT_EQ(stbModelNameOf(cases[0].serial.c_str(), small, &size), -1);
    EXPECT_EQ(size, 10u);
    EXPECT_STREQ(small, "abc");
}

TEST_F(BoardInformation, FeaturesAndRevisionFromTheSerialNumber) {
    constexpr int kAac = 0x8000, kDts = 0x2000;
    // The last rows share the tail 9, 0, "12", "00" and differ only in the first two characters:
    // "33" gives revision 5, "30" gives 0 and "20" gives -1. An unknown revision does not clear
    // the decoder bits.
    const struct {
        std::string serial;
        int decoders; // the AAC and DTS bits
        int revision;
    } cases[] = {
        {serial('3', '0', 'D', "0000", 'D', '2', "15", "20"), kAac | kDts, 3},
        {serial('3', '0', 'D', "0000", 'D', '3', "16", "20"), kAac | kDts, 4},
        {serial('3', '0', 'D', "0000", 'D', '4', "16", "20"), kAac, 4},
        {serial('3', '0', 'D', "0000", 'A', '2', "15", "27"), 0, 4},
        {serial('3', '0', 'D', "0000", '3', '0', "13", "39"), kAac, 1},
        {serial('3', '0', 'D', "0000", '0', '0', "13", "06"), kAac, 2},
        {serial('3', '0', 'D', "0000", 'c', '0', "14", "36"), kAac, 3},
        {serial('3', '3', 'D', "0000", 'F', '4', "17", "00"), kAac, -1},
        {serial('3', '3', 'D', "0000", 'F', '2', "17", "00"), kAac, 6},
        {serial('3', '3', 'D', "0000", '9', '0', "12", "00"), kAac, 5},
        {serial('3', '0', 'D', "0000", '9', '0', "12", "00"), kAac, 0},
        {serial('2', '0', 'D', "0000", '9', '0', "12", "00"), kAac, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        // The mask leaves other feature bits out of the comparison, so the table stays valid when
        // those differ.
        EXPECT_EQ(stbFeaturesOf(c.serial.c_str()) & (kAac | kDts), c.decoders);
        EXPECT_EQ(stbHardwareRevisionOf(c.serial.c_str()), c.revision);
    }
    // The options are read as far as hexadecimal digits go: a "G" after the field ends them.
    EXPECT_EQ(stbFeaturesOf("33D00014GA0120000001"), 0x20 | 0x1000 | 0x1 | 0x80 | 0x200);
    // A failure is the plain number -2, not a set of bits, so a caller has to compare for it
    // before testing any feature.
    EXPECT_EQ(stbFeaturesOf("3"), -2);
}

TEST_F(BoardInformation, BoardVariablesAreReadOnceAndBuffersMeasured) {
    char buffer[32] = {};
    unsigned size = 20;
    // The failed call stores 21 in size, 20 characters and the terminator, which is why the same
    // call succeeds next without size being set again.
    EXPECT_EQ(stb_get_serial_number(buffer, &size), -1); // the board's value needs 21 bytes
    EXPECT_EQ(size, 21u);
    EXPECT_EQ(stb_get_serial_number(buffer, &size), 0);
    EXPECT_STREQ(buffer, "30D080000D2152000001");
    size = 20;
    EXPECT_EQ(stb_get_serial_number(buffer, &size), -1); // now from the cache
    EXPECT_EQ(size, 21u);

    // Five groups are no address, and the -3 must not be remembered: the corrected value is read
    // next, and only that one survives the emptied environment.
    writeBootEnv({QStringLiteral("ethaddr=00:1A:2B:3C:4D")});
    size = sizeof buffer;
    EXPECT_EQ(stb_get_mac_address(buffer, &size), -3);
    writeBootEnv({QStringLiteral("ethaddr=00:1A:2B:3C:4D:5E")});
    EXPECT_EQ(stb_get_mac_address(buffer, &size), 0);
    EXPECT_STREQ(buffer, "00:1A:2B:3C:4D:5E");
    writeBootEnv({});
    EXPECT_EQ(stb_get_mac_address(buffer, &size), 0);
    // Four runs are one for each call not answered from the cache: two for the serial number, as
    // the call with too small a buffer kept nothing, and two for the address, the malformed one
    // and the good one.
    EXPECT_EQ(callsOf(QStringLiteral("nvram_env.sh")).size(), 4);

    size = 7;
    EXPECT_EQ(stb_get_board_name(buffer, &size), -1);
    EXPECT_EQ(size, 8u);
    // size is still the 8 reported for "zep723x", exactly enough for the 7 characters of "bcm7230"
    // and the terminator.
    EXPECT_EQ(stb_get_board_family(buffer, &size), 0);
    EXPECT_STREQ(buffer, "bcm7230");
}

TEST_F(BoardInformation, AValueWithoutLineEndKeepsItsLastCharacter) {
    // The script prints no newline, so a reader that always dropped the last character would lose
    // the final 1.
    plant(QStringLiteral("sbin/nvram_env.sh"), "#!/bin/sh\nprintf '30D080000D2152000001'\n");
    char buffer[32] = {};
    unsigned size = sizeof buffer;
    EXPECT_EQ(stb_get_serial_number(buffer, &size), 0);
    EXPECT_STREQ(buffer, "30D080000D2152000001");
}

TEST_F(BoardInformation, ACProgramUsesTheLibrary) {
    QProcess program;
    program.start(QStringLiteral(KESTREL_STB_C_PROGRAM), QStringList());
    ASSERT_TRUE(program.waitForFinished());
    // The exit code is the number of getters that failed, and the error text names them.
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().constData();
    EXPECT_EQ(QString::fromLatin1(program.readAllStandardOutput()),
              QStringLiteral("serial 30D080000D2152000001\nmac 00:1A:2B:3C:4D:5E\nboard zep723x\nfamily bcm7230\n"
                             "model ZEP-200\nfeatures 0xb0a1\nrevision 3\n"));
}

TEST_F(BoardInformation, TheStrippedLibraryCarriesItsMarkers) {
    QTemporaryDir dir;
    const QString stripped = dir.filePath(QStringLiteral("libkestrel.so.1"));
    ASSERT_EQ(
        QProcess::execute(QStringLiteral("strip"), {QStringLiteral("-o"), stripped, QStringLiteral(KESTREL_LIBRARY)}),
        0);
    QProcess strings;
    strings.start(QStringLiteral("strings"), {stripped});
    ASSERT_TRUE(strings.waitForFinished());
    const QByteArray text = strings.readAllStandardOutput();
    // The line end in the expected text makes sure that nothing follows the version in its marker;
    // the features are checked only by how they begin.
    EXPECT_TRUE(text.contains("KESTREL_VERSION=zep723x_sdk-4.8-tansy-23_refsw-20140613_qt-5.4.0\n"));
    EXPECT_TRUE(text.contains("KESTREL_FEATURES=KESTREL_1080P_MODES KESTREL_PLAYER_SINGLETON "));
}
