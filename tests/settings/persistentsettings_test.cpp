/*
 * Checks the persistent store, which handles boot-loader variables through fw_printenv and
 * fw_setenv and keeps other keys in an INI file. Writes are queued, can be read back at once, and
 * land after a delay, on a flush or when the store is destroyed. The tests compare what the
 * process sees with the tool log, the fake environment and the file on the partition. The failure
 * cases replace a tool, fill the partition or put a directory in the file's place. Destroying the
 * instance stands for a restart within one process.
 */
#include "boardenv.h"

#include "persistentenv.h"
#include "settings/persistentsettings.h"
#include "support/media.h"
#include "support/privatenetwork.h"
#include "support/wait.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <thread>
#include <vector>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

namespace {

// The script sources toollog.sh from the directory above its own before it runs the body. The
// owner's execute bit is added to the permissions, since the script could not be started without
// it.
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
    // Joining here fixes the order: CET-1 is queued before EST5EDT replaces it.
    worker.join();
    store()->setValue(QStringLiteral("norflash.tz"), QStringLiteral("EST5EDT"));
    EXPECT_EQ(store()->value(QStringLiteral("norflash.tz")).toString(), QStringLiteral("EST5EDT"));
    // The read above was answered from the queue, so fw_printenv did not have to run for tz.
    EXPECT_TRUE(callsOf(QStringLiteral("fw_printenv -n tz")).isEmpty());

    // The flush must still happen, in the application's thread.
    ASSERT_TRUE(waitFor([] { return !callsOf(QStringLiteral("fw_setenv")).isEmpty(); }, std::chrono::seconds(15)));
    // Two writes to one name give a single run, and the replaced CET-1 never reaches the tool.
    EXPECT_EQ(callsOf(QStringLiteral("fw_setenv")), QStringList{QStringLiteral("fw_setenv tz EST5EDT")});
    EXPECT_TRUE(bootEnv().contains(QStringLiteral("tz=EST5EDT")));
}

TEST_F(PersistentStore, AFlushFromAWorkerDoesNotCancelALaterWrite) {
    store();
    std::thread worker([] { store()->forceFlush(); }); // its stop of the timer arrives by a queued call
    worker.join();
    // This write needs its own delay to run out. If the worker's queued stop, handled later in
    // this thread, ended that delay, the value would stay in memory and the wait below would fail.
    store()->setNorflashValue(QStringLiteral("tz"), QStringLiteral("UTC0"));
    EXPECT_TRUE(waitFor([] { return !callsOf(QStringLiteral("fw_setenv")).isEmpty(); }, std::chrono::seconds(15)));
}

TEST_F(PersistentStore, ThreadsShareTheStore) {
    // Created before the threads start, so that its construction is not part of the race.
    store();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread uses names with its own number, so a value it reads back can only be the one
        // it has just written, whatever the others do.
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                const QString n = QString::number(t);
                store()->setNorflashValue(QStringLiteral("var") + n, QString::number(i));
                store()->setValue(QStringLiteral("ini/key") + n, i);
                EXPECT_EQ(store()->value(QStringLiteral("ini/key") + n).toInt(), i);
                EXPECT_EQ(store()->norflashValue(QStringLiteral("var") + n), QString::number(i));
            }
            // This flush may fall between the writes of the other threads, whose later values must
            // then be queued again and not be lost.
            if (t == 0)
                store()->forceFlush();
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Picks up what was written after the flush of thread 0. The loops end with i = 49, so that is
    // the value each variable must have.
    store()->forceFlush();
    for (int t = 0; t < 4; ++t)
        EXPECT_TRUE(bootEnv().contains(QStringLiteral("var%1=49").arg(t)));
}

TEST_F(PersistentStore, NamesThatLookLikeOptionsNeverReachTheTools) {
    // An empty name, a leading dash and a '=' are each refused outright: the value is not even
    // held in memory, as the read after the write shows.
    for (const char* name : {"", "-n", "--help", "a=b"}) {
        SCOPED_TRACE(name);
        store()->setNorflashValue(QString::fromLatin1(name), QStringLiteral("x"));
        EXPECT_TRUE(store()->norflashValue(QString::fromLatin1(name)).isEmpty());
    }
    // A leading dash is refused in a name but allowed in a value. The expected call puts -- before
    // the name, so that fw_setenv does not take -5 for an option.
    store()->setNorflashValue(QStringLiteral("offset"), QStringLiteral("-5"));
    // An empty value asks for removal, and fw_setenv with a name alone deletes the variable. In
    // the expected log this run comes before the one for offset, although it was queued second.
    store()->setNorflashValue(QStringLiteral("gone"), QString());
    store()->forceFlush();
    EXPECT_EQ(callsOf(QStringLiteral("fw_setenv")),
              QStringList({QStringLiteral("fw_setenv gone"), QStringLiteral("fw_setenv -- offset -5")}));
    // The one read is the look for a reset request when the store starts. Neither the refused
    // names nor the queued ones lead to a fw_printenv run.
    EXPECT_EQ(callsOf(QStringLiteral("fw_printenv")), QStringList{QStringLiteral("fw_printenv -n do_factory_reset")});
    EXPECT_TRUE(bootEnv().contains(QStringLiteral("offset=-5")));
    EXPECT_FALSE(store()->value(QStringLiteral("norflash.gone")).isValid());
}

TEST_F(PersistentStore, AValueCannotForgeAnotherVariable) {
    // In a listing with one variable per line, the newline would make forged=X look like a
    // variable of its own, and a NUL ends an entry in the environment. Such values are refused
    // whole and not cut at the bad character.
    for (const QString& value : {QStringLiteral("a\nforged=X"), QStringLiteral("a") + QChar(0) + QStringLiteral("b")}) {
        set_persistent_env(QStringLiteral("norflash.nl_var"), value);
        EXPECT_TRUE(store()->norflashValue(QStringLiteral("nl_var")).isEmpty());
    }
    store()->setNorflashValue(QStringLiteral("a\nforged"), QStringLiteral("X"));
    set_persistent_env(QStringLiteral("norflash.kept"), QStringLiteral("a b"));
    flush_persistent_env();
    EXPECT_EQ(callsOf(QStringLiteral("fw_setenv")), QStringList{QStringLiteral("fw_setenv kept a b")});
    // Reading the whole listing would bring up a variable named forged if one had been written,
    // while the value with a plain blank has to come back complete.
    EXPECT_TRUE(store()->norflashCacheAll());
    EXPECT_FALSE(store()->value(QStringLiteral("norflash.forged")).isValid());
    EXPECT_EQ(store()->value(QStringLiteral("norflash.kept")).toString(), QStringLiteral("a b"));
}

TEST_F(PersistentStore, ReadsAreCachedOnlyWhenTheToolAnswered) {
    writeBootEnv({QStringLiteral("firmware_version=  1.2 "), QStringLiteral("url=a=b=c"), QStringLiteral("=skipped")});
    store();
    // Taken after the store exists, because its start already runs fw_printenv once for
    // do_factory_reset.
    const int before = callsOf(QStringLiteral("fw_printenv")).size();
    // Blanks at both ends belong to the value, so nothing on the way may trim them.
    EXPECT_EQ(store()->norflashValue(QStringLiteral("firmware_version")), QStringLiteral("  1.2 "));
    EXPECT_EQ(store()->norflashValue(QStringLiteral("firmware_version")), QStringLiteral("  1.2 "));
    EXPECT_TRUE(store()->norflashValue(QStringLiteral("missing")).isEmpty());
    EXPECT_TRUE(store()->norflashValue(QStringLiteral("missing")).isEmpty());
    // Three more runs: one for firmware_version, whose second read comes from the cache, and two
    // for missing, because a read without an answer is not remembered.
    EXPECT_EQ(callsOf(QStringLiteral("fw_printenv")).size(), before + 3);

    // firmware_version leaves the environment here, but the cache still holds it until the listing
    // is read.
    writeBootEnv({QStringLiteral("url=a=b=c"), QStringLiteral("=skipped")});
    ASSERT_TRUE(store()->norflashCacheAll());
    // Only the first '=' separates the name from the value, so url=a=b=c gives a=b=c.
    EXPECT_EQ(store()->norflashValue(QStringLiteral("url")), QStringLiteral("a=b=c"));
    EXPECT_TRUE(store()->norflashValue(QStringLiteral("firmware_version")).isEmpty()); // the listing replaced it
}

TEST_F(PersistentStore, FailedWritesStayPendingAndTheNewestValueIsRetried) {
    replaceTool(QStringLiteral("fw_setenv"), "exit 1");
    store()->setNorflashValue(QStringLiteral("tz"), QStringLiteral("UTC0"));
    store()->forceFlush();
    // Takes the place of UTC0, which still waits after the failed flush. If both were kept, a
    // retry could write the old value last.
    store()->setNorflashValue(QStringLiteral("tz"), QStringLiteral("GMT+3"));
    store()->forceFlush();
    EXPECT_EQ(store()->norflashValue(QStringLiteral("tz")), QStringLiteral("GMT+3"));

    // The failing script has to be removed first, since QFile::copy() does not overwrite an
    // existing file.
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
    // Nothing was flushed and no delay was awaited, so the destruction itself has to write both
    // the variable and the INI key.
    PersistentSettings::destroyInstance();
    EXPECT_TRUE(bootEnv().contains(QStringLiteral("tz=CET-1CEST,M3.5.0,M10.5.0/3")));
    EXPECT_TRUE(callsOf(QStringLiteral("fw_setenv")).filter(QStringLiteral("volume")).isEmpty());
    // This creates a new store, so the value can only come from the file.
    EXPECT_EQ(get_persistent_env(QStringLiteral("player.audio.volume")), QStringLiteral("70"));
}

int statfsTmpfs(const char*, struct statfs* result) {
    *result = {};
    result->f_type = 0x01021994;
    return 0;
}

// Sets errno as a real statfs() does on failure.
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
    // Only the ext4 case puts the file on the partition and removes the old one from root. On
    // tmpfs, or when the file system cannot be determined, the store uses root/kestrel.cfg and
    // leaves the existing file in place.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString rootFile = BoardRoot::current()->file(QStringLiteral("root/kestrel.cfg"));
        writeFile(rootFile, "[General]\nold=1\n");
        // Has to come before instance(), because the store must find this function when it settles
        // on its path. For the same reason each round ends by destroying the store.
        PersistentSettings::setStatfsFunction(c.statfs);
        EXPECT_EQ(PersistentSettings::instance()->settingsFilePath(),
                  BoardRoot::current()->file(QString::fromLatin1(c.file)));
        EXPECT_EQ(QFile::exists(rootFile), c.rootFileKept);
        PersistentSettings::destroyInstance();
    }
}

namespace {

constexpr int kStoredKeys = 100;

// The number is padded to three digits, so 7 gives app.stored.key007.
QString storedKey(int i) {
    return QStringLiteral("app.stored.key%1").arg(i, 3, 10, QLatin1Char('0'));
}

QString storedValue(int i) {
    return QStringLiteral("value %1 kept across a reboot").arg(i);
}

// A value that makes the file grow by more than a page of the partition.
QString largeValue(char fill) {
    return QString(6000, QLatin1Char(fill));
}

// The keys the file on the partition holds now, read as a new process would: from a copy, since Qt shares what one
// process has not yet written among all its readers of the same path.
QMap<QString, QString> fileContent() {
    QTemporaryDir dir;
    const QString copy = dir.filePath(QStringLiteral("copy.cfg"));
    QFile::copy(BoardRoot::current()->file(QStringLiteral("mnt/persistent/kestrel.cfg")), copy);
    QMap<QString, QString> content;
    const QSettings file(copy, QSettings::IniFormat);
    for (const QString& key : file.allKeys())
        content.insert(key, file.value(key).toString());
    return content;
}

// Writes a file until the partition has only `room` bytes left; returns the file's path. With some room left, a
// write that needs more is cut short instead of refused at once.
QString fillUp(const QString& folder, qint64 room) {
    const QString path = folder + QStringLiteral("/filler");
    QFile filler(path);
    // Without a buffer each write goes straight to the file system, and its result tells whether
    // the block fitted. A buffered write could report success before the partition was asked.
    filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    const QByteArray block(4096, 'x');
    // A short or failed write is the sign that the partition is full, and it ends the loop.
    while (filler.write(block) == block.size()) {
    }
    // Cutting off the end gives the room back. A filler smaller than the room becomes empty
    // instead of getting a negative size.
    filler.resize(std::max<qint64>(0, filler.size() - room));
    return path;
}

} // namespace

// A full flash partition is an ordinary state for a box: what is stored survives it, the new value waits for room.
TEST_F(PersistentStore, AFullPartitionKeepsWhatIsStoredAndTheChangeLandsOnceThereIsRoom) {
    const QString partition = BoardRoot::current()->file(QStringLiteral("mnt/persistent"));
    // The test must not go on without the small mount, since fillUp() would then write until the
    // disk below the board root was full.
    if (!mountSmallFileSystem(partition, 256 * 1024))
        GTEST_SKIP() << "no private mounts here";
    for (int i = 0; i < kStoredKeys; ++i)
        set_persistent_env(storedKey(i), storedValue(i));
    flush_persistent_env();
    // These keys have to be on the partition before it is filled, because every round below
    // compares the file with them.
    ASSERT_EQ(fileContent().size(), kStoredKeys);
    const QString filler = fillUp(partition, 8192);

    // A new key, a stored key and a call past the free functions each meet the full partition.
    // None of the changes lands, so they add up from round to round until there is room.
    const struct {
        const char* name;
        std::function<void()> change;
        QString key;
        QString value;
    } changes[] = {
        {"a new key", [] { set_persistent_env(QStringLiteral("app.label"), largeValue('a')); },
         QStringLiteral("app.label"), largeValue('a')},
        {"a stored key changed", [] { set_persistent_env(storedKey(7), largeValue('c')); }, storedKey(7),
         largeValue('c')},
        {"through the store itself", [] { store()->setValue(QStringLiteral("app.other"), largeValue('s')); },
         QStringLiteral("app.other"), largeValue('s')},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        c.change();
        flush_persistent_env();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("settings not stored"), std::string::npos) << log;
        EXPECT_NE(log.find("bytes free on its partition"), std::string::npos) << log;
        EXPECT_EQ(get_persistent_env(c.key), c.value); // this process still sees its change
        const QMap<QString, QString> content = fileContent();
        // The failed write may neither shorten the file nor let a new key in. Key 7 also still has
        // its old value here, although the process already sees the new one.
        EXPECT_EQ(content.size(), kStoredKeys);
        for (int i = 0; i < kStoredKeys; ++i)
            EXPECT_EQ(content.value(storedKey(i)), storedValue(i)) << storedKey(i).toStdString();
    }

    // With room again the waiting changes land by themselves, with everything stored before.
    QFile::remove(filler);
    // Two of the three changes add a key and the third replaces key 7, which makes 102. There is
    // no flush here, so the store has to try again by itself.
    ASSERT_TRUE(waitFor([] { return fileContent().size() == kStoredKeys + 2; }, std::chrono::seconds(20)));
    const QMap<QString, QString> content = fileContent();
    EXPECT_EQ(content.value(QStringLiteral("app.label")), largeValue('a'));
    EXPECT_EQ(content.value(QStringLiteral("app.other")), largeValue('s'));
    EXPECT_EQ(content.value(storedKey(7)), largeValue('c'));
    EXPECT_EQ(content.value(storedKey(8)), storedValue(8));
    // The store goes first, because its destruction writes what is pending and needs the partition
    // still mounted.
    PersistentSettings::destroyInstance();
    unmountSmallFileSystem(partition);
}

TEST_F(PersistentStore, AFolderInTheFilesPlaceIsLeftAloneAndTheWriteSaysWhy) {
    const QString file = BoardRoot::current()->file(QStringLiteral("mnt/persistent/kestrel.cfg"));
    QFile::remove(file);
    // The inner directory keeps the outer one from being empty, so a plain remove or rename could
    // not clear the place; only a recursive deletion would.
    ASSERT_TRUE(QDir().mkpath(file + QStringLiteral("/inside")));
    testing::internal::CaptureStderr();
    set_persistent_env(QStringLiteral("player.audio.volume"), QStringLiteral("0.4"));
    flush_persistent_env();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("settings not stored"), std::string::npos) << log;
    EXPECT_NE(log.find("not a file"), std::string::npos) << log;
    EXPECT_TRUE(QFileInfo(file + QStringLiteral("/inside")).isDir());
    EXPECT_EQ(get_persistent_env(QStringLiteral("player.audio.volume")), QStringLiteral("0.4"));
    // In this order a last attempt to write still meets the directory, and no file is left behind
    // once the folder is removed.
    PersistentSettings::destroyInstance();
    QDir(file).removeRecursively();
}
