#include "boardenv.h"

#include "persistentenv.h"
#include "settings/persistentsettings.h"
#include "support/media.h"
#include "support/wait.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

namespace {

void replaceTool(const QString& name, const QByteArray& body) {
    const QString path = BoardRoot::current()->file(QStringLiteral("sbin/") + name);
    writeFile(path, "#!/bin/sh\n. \"$(dirname \"$0\")/../toollog.sh\"\n" + body + "\n");
    QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner);
}

using PersistentStore = StoreOnFlash;

PersistentSettings* store() {
    return PersistentSettings::instance();
}

} // namespace

TEST_F(PersistentStore, WritesAreBatchedAndReadBackBeforeTheyLand) {
    // A worker without an event loop creates the store, as a network source asking for the MAC address does.
    std::thread worker([] { set_persistent_env(QStringLiteral("norflash.tz"), QStringLiteral("CET-1")); });
    worker.join();
    store()->setValue(QStringLiteral("norflash.tz"), QStringLiteral("EST5EDT"));
    EXPECT_EQ(store()->value(QStringLiteral("norflash.tz")).toString(), QStringLiteral("EST5EDT"));
    EXPECT_TRUE(callsOf(QStringLiteral("fw_printenv -n tz")).isEmpty());

    // The flush must still happen, in the application's thread.
    ASSERT_TRUE(waitFor([] { return !callsOf(QStringLiteral("fw_setenv")).isEmpty(); }, std::chrono::seconds(15)));
    EXPECT_EQ(callsOf(QStringLiteral("fw_setenv")), QStringList{QStringLiteral("fw_setenv tz EST5EDT")});
    EXPECT_TRUE(bootEnv().contains(QStringLiteral("tz=EST5EDT")));
}

TEST_F(PersistentStore, AFlushFromAWorkerDoesNotCancelALaterWrite) {
    store();
    std::thread worker([] { store()->forceFlush(); }); // its stop of the timer arrives by a queued call
    worker.join();
    store()->setNorflashValue(QStringLiteral("tz"), QStringLiteral("UTC0"));
    EXPECT_TRUE(waitFor([] { return !callsOf(QStringLiteral("fw_setenv")).isEmpty(); }, std::chrono::seconds(15)));
}

TEST_F(PersistentStore, ThreadsShareTheStore) {
    store();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                const QString n = QString::number(t);
                store()->setNorflashValue(QStringLiteral("var") + n, QString::number(i));
                store()->setValue(QStringLiteral("ini/key") + n, i);
                EXPECT_EQ(store()->value(QStringLiteral("ini/key") + n).toInt(), i);
                EXPECT_EQ(store()->norflashValue(QStringLiteral("var") + n), QString::number(i));
            }
            if (t == 0)
                store()->forceFlush();
        });
    }
    for (auto& thread : threads)
        thread.join();
    store()->forceFlush();
    for (int t = 0; t < 4; ++t)
        EXPECT_TRUE(bootEnv().contains(QStringLiteral("var%1=49").arg(t)));
}

TEST_F(PersistentStore, NamesThatLookLikeOptionsNeverReachTheTools) {
    for (const char* name : {"", "-n", "--help", "a=b"}) {
        SCOPED_TRACE(name);
        store()->setNorflashValue(QString::fromLatin1(name), QStringLiteral("x"));
        EXPECT_TRUE(store()->norflashValue(QString::fromLatin1(name)).isEmpty());
    }
    store()->setNorflashValue(QStringLiteral("offset"), QStringLiteral("-5"));
    store()->setNorflashValue(QStringLiteral("gone"), QString());
    store()->forceFlush();
    EXPECT_EQ(callsOf(QStringLiteral("fw_setenv")),
              QStringList({QStringLiteral("fw_setenv gone"), QStringLiteral("fw_setenv -- offset -5")}));
    EXPECT_EQ(callsOf(QStringLiteral("fw_printenv")), QStringList{QStringLiteral("fw_printenv -n do_factory_reset")});
    EXPECT_TRUE(bootEnv().contains(QStringLiteral("offset=-5")));
    EXPECT_FALSE(store()->value(QStringLiteral("norflash.gone")).isValid());
}

TEST_F(PersistentStore, AValueCannotForgeAnotherVariable) {
    for (const QString& value : {QStringLiteral("a\nforged=X"), QStringLiteral("a") + QChar(0) + QStringLiteral("b")}) {
        set_persistent_env(QStringLiteral("norflash.nl_var"), value);
        EXPECT_TRUE(store()->norflashValue(QStringLiteral("nl_var")).isEmpty());
    }
    store()->setNorflashValue(QStringLiteral("a\nforged"), QStringLiteral("X"));
    set_persistent_env(QStringLiteral("norflash.kept"), QStringLiteral("a b"));
    flush_persistent_env();
    EXPECT_EQ(callsOf(QStringLiteral("fw_setenv")), QStringList{QStringLiteral("fw_setenv kept a b")});
    EXPECT_TRUE(store()->norflashCacheAll());
    EXPECT_FALSE(store()->value(QStringLiteral("norflash.forged")).isValid());
    EXPECT_EQ(store()->value(QStringLiteral("norflash.kept")).toString(), QStringLiteral("a b"));
}

TEST_F(PersistentStore, ReadsAreCachedOnlyWhenTheToolAnswered) {
    writeBootEnv({QStringLiteral("firmware_version=  1.2 "), QStringLiteral("url=a=b=c"), QStringLiteral("=skipped")});
    store();
    const int before = callsOf(QStringLiteral("fw_printenv")).size();
    EXPECT_EQ(store()->norflashValue(QStringLiteral("firmware_version")), QStringLiteral("  1.2 "));
    EXPECT_EQ(store()->norflashValue(QStringLiteral("firmware_version")), QStringLiteral("  1.2 "));
    EXPECT_TRUE(store()->norflashValue(QStringLiteral("missing")).isEmpty());
    EXPECT_TRUE(store()->norflashValue(QStringLiteral("missing")).isEmpty());
    EXPECT_EQ(callsOf(QStringLiteral("fw_printenv")).size(), before + 3);

    writeBootEnv({QStringLiteral("url=a=b=c"), QStringLiteral("=skipped")});
    ASSERT_TRUE(store()->norflashCacheAll());
    EXPECT_EQ(store()->norflashValue(QStringLiteral("url")), QStringLiteral("a=b=c"));
    EXPECT_TRUE(store()->norflashValue(QStringLiteral("firmware_version")).isEmpty()); // the listing replaced it
}

TEST_F(PersistentStore, FailedWritesStayPendingAndTheNewestValueIsRetried) {
    replaceTool(QStringLiteral("fw_setenv"), "exit 1");
    store()->setNorflashValue(QStringLiteral("tz"), QStringLiteral("UTC0"));
    store()->forceFlush();
    store()->setNorflashValue(QStringLiteral("tz"), QStringLiteral("GMT+3"));
    store()->forceFlush();
    EXPECT_EQ(store()->norflashValue(QStringLiteral("tz")), QStringLiteral("GMT+3"));

    QFile::remove(BoardRoot::current()->file(QStringLiteral("sbin/fw_setenv")));
    QFile::copy(sourceDir() + QStringLiteral("/host/board/sbin/fw_setenv"),
                BoardRoot::current()->file(QStringLiteral("sbin/fw_setenv")));
    store()->forceFlush();
    EXPECT_EQ(callsOf(QStringLiteral("fw_setenv")).last(), QStringLiteral("fw_setenv tz GMT+3"));
    EXPECT_TRUE(bootEnv().contains(QStringLiteral("tz=GMT+3")));
}

TEST_F(PersistentStore, PendingWritesLandWhenTheStoreGoes) {
    set_persistent_env(QStringLiteral("norflash.tz"), QStringLiteral("CET-1CEST,M3.5.0,M10.5.0/3"));
    set_persistent_env(QStringLiteral("player.audio.volume"), QStringLiteral("70"));
    PersistentSettings::destroyInstance();
    EXPECT_TRUE(bootEnv().contains(QStringLiteral("tz=CET-1CEST,M3.5.0,M10.5.0/3")));
    EXPECT_TRUE(callsOf(QStringLiteral("fw_setenv")).filter(QStringLiteral("volume")).isEmpty());
    EXPECT_EQ(get_persistent_env(QStringLiteral("player.audio.volume")), QStringLiteral("70"));
}

int statfsTmpfs(const char*, struct statfs* result) {
    *result = {};
    result->f_type = 0x01021994;
    return 0;
}

int statfsFails(const char*, struct statfs*) {
    errno = ENOENT;
    return -1;
}

TEST(PersistentSettingsFile, FollowsTheFileSystemOfThePersistentPartition) {
    const struct {
        const char* name;
        PersistentSettings::StatfsFunction statfs;
        const char* file;
        bool rootFileKept;
    } cases[] = {
        {"ext4", &statfsExt4, "mnt/persistent/kestrel.cfg", false},
        {"tmpfs", &statfsTmpfs, "root/kestrel.cfg", true},
        {"statfs fails", &statfsFails, "root/kestrel.cfg", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString rootFile = BoardRoot::current()->file(QStringLiteral("root/kestrel.cfg"));
        writeFile(rootFile, "[General]\nold=1\n");
        PersistentSettings::setStatfsFunction(c.statfs);
        EXPECT_EQ(PersistentSettings::instance()->settingsFilePath(),
                  BoardRoot::current()->file(QString::fromLatin1(c.file)));
        EXPECT_EQ(QFile::exists(rootFile), c.rootFileKept);
        PersistentSettings::destroyInstance();
    }
}
