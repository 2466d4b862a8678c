/*
 * Exercises the free functions for persistent values, which choose the storage by the prefix of
 * the name. Names below security.certificates and security.secret-keys are read from .pem files in
 * the branding directories and refuse writes, norflash names go to the boot-loader environment,
 * and the other names used here go to the INI file. The optional flag tells a refused or missing
 * branding file from a value that is merely unset.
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

using BoardEnvironment = StoreOnFlash;

} // namespace

TEST_F(BoardEnvironment, BrandingFilesAreReadUpToTheirFirstNul) {
    // The length is passed because the data holds a NUL: ten characters, the NUL and the four of
    // "tail" make 15.
    plant(QStringLiteral("etc/branding/certificates/device.pem"), QByteArray("-----BEGIN\0tail", 15));
    bool ok = false;
    EXPECT_EQ(get_persistent_env(QStringLiteral("security.certificates.device"), &ok), QStringLiteral("-----BEGIN"));
    EXPECT_TRUE(ok);
    EXPECT_TRUE(get_persistent_env(QStringLiteral("security.secret-keys.device"), &ok).isEmpty());
    EXPECT_FALSE(ok);
    EXPECT_TRUE(get_persistent_env(QStringLiteral("security.secret-keys.device")).isEmpty()); // null flag
}

TEST_F(BoardEnvironment, BrandingNamesCannotLeaveTheirDirectory) {
    plant(QStringLiteral("etc/branding/secret-keys/device.pem"), "SECRET");
    plant(QStringLiteral("etc/outside.pem"), "OUTSIDE");
    // The first two names would resolve to the planted files, so an empty answer there means a
    // refusal and not a missing file. The third would lead back into its own directory and is
    // refused all the same.
    for (const QString& name :
         {QStringLiteral("security.certificates.../secret-keys/device"),
          QStringLiteral("security.certificates.../../outside"), QStringLiteral("security.secret-keys.sub/../device"),
          QStringLiteral("security.secret-keys.device") + QChar(0)}) {
        SCOPED_TRACE(name.toStdString());
        // Starts as true, so a false afterwards can only come from the call.
        bool ok = true;
        EXPECT_TRUE(get_persistent_env(name, &ok).isEmpty());
        EXPECT_FALSE(ok);
    }
}

TEST_F(BoardEnvironment, ReadOnlyNamesRefuseWritesAndOtherNamesAreStored) {
    plant(QStringLiteral("etc/branding/secret-keys/device.pem"), "SECRET");
    set_persistent_env(QStringLiteral("security.secret-keys.device"), QStringLiteral("changed"));
    EXPECT_EQ(get_persistent_env(QStringLiteral("security.secret-keys.device")), QStringLiteral("SECRET"));

    // An ordinary name that was never set is no error: the value is empty, but the flag is true.
    bool ok = false;
    EXPECT_TRUE(get_persistent_env(QStringLiteral("stb.outputs.sd.aspect"), &ok).isEmpty());
    EXPECT_TRUE(ok);
    set_persistent_env(QStringLiteral("stb.outputs.sd.aspect"), QStringLiteral("16:9"));
    set_persistent_env(QStringLiteral("norflash.tz"), QStringLiteral("UTC0"));
    EXPECT_EQ(get_persistent_env(QStringLiteral("norflash.tz")), QStringLiteral("UTC0"));
    // Counted after the reads above, so the difference covers only the runs started by the flush.
    const int toolRuns = BoardRoot::current()->toolCalls().size();
    flush_persistent_env();
    EXPECT_EQ(BoardRoot::current()->toolCalls().size(), toolRuns + 1); // the one variable, never the INI key
    QFile ini(BoardRoot::current()->file(QStringLiteral("mnt/persistent/kestrel.cfg")));
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    EXPECT_TRUE(ini.readAll().contains("aspect=16:9"));
}
