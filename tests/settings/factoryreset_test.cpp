/*
 * Checks that a factory reset clears the persistent state and spares what has to outlive it. The
 * reset tests plant boot-loader variables and files, start the reset and compare what is left. The
 * software path, clear_persistent_env(), also drops the network and time zone variables. The
 * hardware path runs when the store is created while do_factory_reset is set, and it removes only
 * that request from the environment. Dot entries and kestrel.cfg stay in both cases, the latter
 * without any key.
 */
#include "boardenv.h"

#include "persistentenv.h"
#include "settings/persistentsettings.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

namespace {

// The software reset removes these and the hardware reset keeps them. Numbered interfaces, lo, the
// default interface, ppp and time zone names are mixed so that each kind is tried.
const QStringList kNetworkAndZone = {
    QStringLiteral("eth0_ip=10.0.0.2"),      QStringLiteral("wlan1_netmask=255.0.0.0"),
    QStringLiteral("default_netiface=eth0"), QStringLiteral("lo_ip=127.0.0.1"),
    QStringLiteral("ppp_login=me"),          QStringLiteral("tz=UTC0"),
    QStringLiteral("old_tzdata=1"),
};
const QStringList kKeptVariables = {
    QStringLiteral("ethaddr=00:1A:2B:3C:4D:5E"),
    QStringLiteral("eth_ip=10.0.0.9"), // no digits before the suffix: not an interface address
    QStringLiteral("firmware_version=2.1"),
};

// Without an argument it names the partition directory itself, which remainingEntries() relies on.
QString persistent(const QString& relative = QString()) {
    return BoardRoot::current()->file(QStringLiteral("mnt/persistent/") + relative);
}

// The parent directories are made first, because opening a file for writing does not create them.
void touch(const QString& path) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("x");
}

// A partition holding what an application and the content-protection clients leave behind, an entry named like an
// option of rm, and a link to a file outside the partition.
void fillPartition() {
    QFile ini(persistent(QStringLiteral("kestrel.cfg")));
    ini.open(QIODevice::WriteOnly | QIODevice::Truncate);
    ini.write("[General]\nstb.outputs.sd.aspect=4:3\n");
    ini.close();
    touch(persistent(QStringLiteral("--help")));
    touch(persistent(QStringLiteral("verimatrix/Verimatrix.store")));
    touch(persistent(QStringLiteral("recordings.db")));
    touch(persistent(QStringLiteral(".ssh/authorized_keys")));
    touch(persistent(QStringLiteral(".hidden")));
    touch(BoardRoot::current()->file(QStringLiteral("var/precious")));
    // A removal that followed this link would take var/precious along, so both reset tests check
    // that the file still exists.
    QFile::link(BoardRoot::current()->file(QStringLiteral("var/precious")), persistent(QStringLiteral("link")));
}

// What is left of the partition, apart from the skeleton's own marker.
QStringList remainingEntries() {
    // Hidden has to be asked for, or .ssh and .hidden would be missing from the list. Sorting by
    // name gives a fixed order to compare with.
    QStringList entries =
        QDir(persistent()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    entries.removeAll(QStringLiteral(".keep"));
    return entries;
}

QByteArray settingsFile() {
    QFile ini(persistent(QStringLiteral("kestrel.cfg")));
    ini.open(QIODevice::ReadOnly);
    return ini.readAll();
}

using FactoryReset = StoreOnFlash;

} // namespace

TEST_F(FactoryReset, SoftwareResetRemovesNetworkVariablesSettingsAndFiles) {
    writeBootEnv(kNetworkAndZone + kKeptVariables);
    fillPartition();
    set_persistent_env(QStringLiteral("player.audio.volume"), QStringLiteral("40"));
    set_persistent_env(QStringLiteral("norflash.ppp_password"), QStringLiteral("secret")); // still pending

    clear_persistent_env();

    // Both lists are sorted because the check is about which variables are left, not about their
    // order.
    QStringList env = bootEnv();
    env.sort();
    QStringList kept = kKeptVariables;
    kept.sort();
    EXPECT_EQ(env, kept);
    EXPECT_EQ(remainingEntries(),
              QStringList({QStringLiteral(".hidden"), QStringLiteral(".ssh"), QStringLiteral("kestrel.cfg")}));
    EXPECT_TRUE(QFile::exists(persistent(QStringLiteral(".ssh/authorized_keys"))));
    EXPECT_TRUE(QFile::exists(BoardRoot::current()->file(QStringLiteral("var/precious"))));
    // The first key was put straight into the file and the second was set through the API; neither
    // may be readable after the reset.
    EXPECT_TRUE(get_persistent_env(QStringLiteral("stb.outputs.sd.aspect")).isEmpty());
    EXPECT_TRUE(get_persistent_env(QStringLiteral("player.audio.volume")).isEmpty());
    // A file without any '=' holds no key, even if a section header is left in it.
    EXPECT_FALSE(settingsFile().contains('='));
    EXPECT_TRUE(get_persistent_env(QStringLiteral("norflash.ppp_password")).isEmpty());
}

TEST_F(FactoryReset, HardwareResetRunsOnceAndKeepsTheBootLoaderVariables) {
    // The padded form shows that blanks around the 1 do not hide the request.
    for (const char* request : {"1", " 1 "}) {
        SCOPED_TRACE(request);
        writeBootEnv(kNetworkAndZone + QStringList{QStringLiteral("do_factory_reset=") + QLatin1String(request)});
        fillPartition();
        // Creating the store is all it takes to run the reset. The request is then gone from the
        // environment, so the next start does not reset again.
        PersistentSettings::instance();
        EXPECT_EQ(bootEnv(), kNetworkAndZone);
        EXPECT_EQ(remainingEntries(),
                  QStringList({QStringLiteral(".hidden"), QStringLiteral(".ssh"), QStringLiteral("kestrel.cfg")}));
        EXPECT_TRUE(QFile::exists(BoardRoot::current()->file(QStringLiteral("var/precious"))));
        EXPECT_FALSE(settingsFile().contains('='));
        // Without this, instance() would return the existing object in the next round and the new
        // request would go unseen.
        PersistentSettings::destroyInstance();
    }

    // 0 is no request, so recordings.db, which the rounds above saw removed, survives this start.
    writeBootEnv({QStringLiteral("do_factory_reset=0")});
    touch(persistent(QStringLiteral("recordings.db")));
    PersistentSettings::instance();
    EXPECT_TRUE(QFile::exists(persistent(QStringLiteral("recordings.db"))));
}

TEST_F(FactoryReset, APartitionWithOnlyKeptEntriesRunsNothing) {
    touch(persistent(QStringLiteral(".ssh/id")));
    // With nothing to remove, rm must not be started at all, rather than be run with an empty
    // list.
    PersistentSettings::instance()->storageCleanup();
    EXPECT_TRUE(callsOf(QStringLiteral("rm")).isEmpty());
    EXPECT_TRUE(QFile::exists(persistent(QStringLiteral(".ssh/id"))));
}
