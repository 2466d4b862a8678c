#include "boardenv.h"

#include "settings/watcher.h"
#include "support/wait.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTimer>
#include <gtest/gtest.h>

#include <ctime>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

namespace {

std::atomic<int> g_reloads{0};
void countReload() {
    ++g_reloads;
}

// Lets the event loop run for a while, for checks that nothing more happens.
void settle(std::chrono::milliseconds period = std::chrono::milliseconds(600)) {
    QElapsedTimer clock;
    clock.start();
    waitFor([&] { return clock.elapsed() > period.count(); }, period * 2);
}

QString board(const char* relative) {
    return BoardRoot::current()->file(QLatin1String(relative));
}

// Writes a new file and renames it over `relative`, as configuration tools do.
void replace(const char* relative, const QByteArray& content) {
    plant(QLatin1String(relative) + QLatin1String(".new"), content);
    ::rename(board(relative).toLocal8Bit() + ".new", board(relative).toLocal8Bit());
}

class FileWatcher : public StoreOnFlash {
protected:
    void SetUp() override {
        StoreOnFlash::SetUp();
        g_reloads = 0; // counts this test's reloads only, not those of an earlier test in the process
        Watcher::setResolverReload(&countReload);
        plant(QStringLiteral("etc/resolv.conf"), "nameserver 10.0.0.1\n");
        plant(QStringLiteral("etc/stb.conf"), "DEFAULT_TZ=UTC0\n");
        qunsetenv("TZ");
        Settings::instance();
        ASSERT_TRUE(Watcher::instance()->init());
    }
    void TearDown() override {
        Watcher::destroyInstance();
        StoreOnFlash::TearDown();
    }
};

} // namespace

TEST_F(FileWatcher, ABurstOfWritesReloadsTheResolverOnce) {
    for (int i = 0; i < 3; ++i)
        plant(QStringLiteral("etc/resolv.conf"), "nameserver 10.0.0." + QByteArray::number(i) + "\n");
    ASSERT_TRUE(waitFor([] { return g_reloads > 0; }));
    settle();
    EXPECT_EQ(g_reloads, 1);
}

TEST_F(FileWatcher, AReplacedResolverFileIsWatchedAgain) {
    replace("etc/resolv.conf", "nameserver 10.0.0.2\n");
    ASSERT_TRUE(waitFor([] { return g_reloads == 1; }));
    replace("etc/resolv.conf", "nameserver 10.0.0.3\n");
    ASSERT_TRUE(waitFor([] { return g_reloads == 2; }));
    settle();
    EXPECT_EQ(g_reloads, 2);
}

TEST_F(FileWatcher, TheZoneFollowsItsSourcesAsTheyComeAndGo) {
    const auto zoneBecomes = [](const QByteArray& zone) {
        return waitFor([&] { return qgetenv("TZ") == zone; }) && localTime() == dateIn(zone);
    };
    EXPECT_TRUE(zoneBecomes("UTC0"));

    replace("etc/stb.conf", "DEFAULT_TZ=CET-1CEST,M3.5.0,M10.5.0/3\n");
    EXPECT_TRUE(zoneBecomes("CET-1CEST,M3.5.0,M10.5.0/3"));
    plant(QStringLiteral("tmp/dhcp_eth0.info"), "IP=10.0.0.2\nTZ=\"GMT+3\"\n");
    EXPECT_TRUE(zoneBecomes("GMT+3"));
    Settings::instance()->setTZ(QStringLiteral("EST5EDT"), false);
    EXPECT_TRUE(zoneBecomes("EST5EDT"));
    Settings::instance()->setTZ(QStringLiteral("<+0530>-5:30"), true);
    EXPECT_TRUE(zoneBecomes("<+0530>-5:30"));
    plant(QStringLiteral("tmp/dhcp_eth0.info"), "TZ=\"PST8PDT\"\n"); // a lower source changes nothing
    settle();
    EXPECT_EQ(qgetenv("TZ"), "<+0530>-5:30");

    Settings::instance()->setTZ(QString(), true);
    EXPECT_TRUE(zoneBecomes("EST5EDT"));
    Settings::instance()->setTZ(QString(), false);
    EXPECT_TRUE(zoneBecomes("PST8PDT"));
    // A lease file that goes away is no longer a source; the next change of the others shows it.
    QFile::remove(board("tmp/dhcp_eth0.info"));
    replace("etc/stb.conf", "DEFAULT_TZ=JST-9\n");
    EXPECT_TRUE(zoneBecomes("JST-9"));
}

TEST_F(FileWatcher, StoppingDropsPendingWorkAndQuittingTearsTheWatchDown) {
    plant(QStringLiteral("etc/resolv.conf"), "nameserver 10.0.0.9\n");
    // The change has been seen once its quiet period runs.
    ASSERT_TRUE(waitFor(
        [] { return !Watcher::instance()->findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly).isEmpty(); }));
    Watcher::instance()->term();
    settle();
    EXPECT_EQ(g_reloads, 0);

    ASSERT_TRUE(QMetaObject::invokeMethod(Watcher::instance(), "onApplicationAboutToQuit"));
    EXPECT_FALSE(Watcher::instance()->init());
    Watcher::instance()->term(); // only logs
}
