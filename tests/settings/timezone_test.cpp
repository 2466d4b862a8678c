/*
 * Checks how the process's time zone is chosen from four sources, in falling rank: the persistent
 * setting, the boot zone in tmp/appTZ, the DHCP lease files and the firmware default in
 * etc/stb.conf. One test feeds the file sources singly to check how they are parsed; another fills
 * several and then clears them from the top, so that each lower one shows through. The result is
 * read from TZ and, in the first test, also from local time.
 */
#include "boardenv.h"

#include "settings.h"
#include "settings/persistentsettings.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>

#include <ctime>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

namespace {

// A POSIX rule: one hour ahead of UTC, with summer time from the last Sunday of March to the last
// Sunday of October. Its commas must survive parsing.
const char kCet[] = "CET-1CEST,M3.5.0,M10.5.0/3";

QByteArray processZone() {
    return qgetenv("TZ");
}

class TimeZone : public StoreOnFlash {
protected:
    void SetUp() override {
        // The base sets up the board that plant writes to, so it goes first. Clearing TZ keeps an
        // earlier test's zone from passing as a result.
        StoreOnFlash::SetUp();
        qunsetenv("TZ");
        plant(QStringLiteral("etc/stb.conf"), "");
    }
};

} // namespace

TEST_F(TimeZone, EachSourceGivesAZoneThatLocalTimeFollows) {
    const struct {
        const char* name;
        const char* file;
        QByteArray content;
        QByteArray zone;
    } cases[] = {
        {"firmware default with commas", "etc/stb.conf", QByteArray("DEFAULT_TZ=") + kCet + "\n", kCet},
        {"quoted firmware default", "etc/stb.conf", QByteArray("DEFAULT_TZ=\"") + kCet + "\"\n", kCet},
        {"DHCP, quoted", "tmp/dhcp.info", "IP=10.0.0.2\nTZ=\"EST5EDT\"\n", "EST5EDT"},
        {"DHCP with plus and colon", "tmp/dhcp_eth0.info", "TZ = IST-5:30\r\n", "IST-5:30"},
        {"DHCP with angle brackets", "tmp/dhcp_eth0.info", "TZ='x'\nTZ=<+03>-3\n", "<+03>-3"},
        {"app zone", "tmp/appTZ", "  GMT+3  \nignored\n", "GMT+3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plant(QString::fromLatin1(c.file), c.content);
        Settings::instance()->updateCurrentProcessTZ();
        EXPECT_EQ(processZone(), c.zone);
        EXPECT_EQ(localTime(), dateIn(c.zone));
        // A file left behind could outrank the next row's source and decide its zone.
        QFile::remove(BoardRoot::current()->file(QString::fromLatin1(c.file)));
    }
}

TEST_F(TimeZone, SourcesRankPersistentFirst) {
    plant(QStringLiteral("etc/stb.conf"), "DEFAULT_TZ=UTC0\n");
    plant(QStringLiteral("tmp/dhcp.info"), "TZ=EST5EDT;rm\nTZ=PST8PDT\n"); // a ";" makes a line no zone
    // No update is asked for here: getting the instance has to set the zone by itself.
    Settings* settings = Settings::instance();
    EXPECT_EQ(processZone(), "PST8PDT");

    EXPECT_TRUE(settings->setTZ(QStringLiteral(" JST-9 "), false));
    EXPECT_EQ(processZone(), "JST-9");
    EXPECT_TRUE(settings->setTZ(QStringLiteral("GMT+3"), true));
    EXPECT_EQ(processZone(), "GMT+3");
    EXPECT_TRUE(settings->setTZ(QStringLiteral("UTC0"), false)); // the persistent zone still ranks first
    EXPECT_EQ(processZone(), "GMT+3");

    // The zone stored while it was outranked now takes effect.
    EXPECT_TRUE(settings->setTZ(QString(), true));
    EXPECT_EQ(processZone(), "UTC0");
    EXPECT_TRUE(settings->setTZ(QString(), false));
    EXPECT_FALSE(QFile::exists(BoardRoot::current()->file(QStringLiteral("tmp/appTZ"))));
    EXPECT_EQ(processZone(), "PST8PDT");
}

TEST_F(TimeZone, TheBootZoneIsNeverWrittenThroughALink) {
    plant(QStringLiteral("var/victim"), "keep");
    QFile::link(BoardRoot::current()->file(QStringLiteral("var/victim")),
                BoardRoot::current()->file(QStringLiteral("tmp/appTZ")));
    // The call has to fail before it opens the target for writing, since truncation alone would
    // lose "keep".
    EXPECT_FALSE(Settings::instance()->setTZ(QStringLiteral("UTC0"), false));
    QFile victim(BoardRoot::current()->file(QStringLiteral("var/victim")));
    ASSERT_TRUE(victim.open(QIODevice::ReadOnly));
    EXPECT_EQ(victim.readAll(), "keep");
}
