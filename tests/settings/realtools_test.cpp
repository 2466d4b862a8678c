// The store against the boot-loader tools that ship with the distribution, working on an environment image file.
#include "boardenv.h"

#include "persistentenv.h"
#include "settings/persistentsettings.h"
#include "support/wait.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <gtest/gtest.h>

#include <thread>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

namespace {

// Puts wrappers in front of the board's own tools that run the real ones on an image below the board root.
class RealBootLoaderTools : public ::testing::Test {
protected:
    // Skipping here keeps the test body from running on a machine without the real tools.
    void SetUp() override {
        if (!QFile::exists(QStringLiteral("/usr/bin/fw_setenv")))
            GTEST_SKIP() << "fw_setenv is not installed";
        startOnAFreshBoard();
        BoardRoot* board = BoardRoot::current();
        QFile image(board->file(QStringLiteral("var/uboot-env.img")));
        ASSERT_TRUE(image.open(QIODevice::WriteOnly));
        // An image of zeros holds no valid environment, so the tools start from the defaults file
        // passed with -f.
        image.write(QByteArray(kImageSize, '\0'));
        image.close();
        // The line gives device, offset and size. The size 0x4000 has to match kImageSize, or the
        // tools would work with a range other than the image.
        writeText(board->file(QStringLiteral("var/fw_env.config")),
                  board->file(QStringLiteral("var/uboot-env.img")) + QStringLiteral(" 0x0 0x4000\n"));
        // The defaults are empty, so a variable that is read back can only have been written by
        // the test.
        writeText(board->file(QStringLiteral("var/uboot-env.default")), QString());
        for (const char* tool : {"fw_printenv", "fw_setenv"})
            installWrapper(QString::fromLatin1(tool));
        // Set before the store is first used, so that it treats the partition as one that keeps
        // its files.
        PersistentSettings::setStatfsFunction(&statfsExt4);
    }
    void TearDown() override { PersistentSettings::destroyInstance(); }

    // Asks the real tool directly, past the store and the wrapper, so the answer is what the image
    // holds and the call does not show up in tools.log. An unknown name gives an empty string,
    // because only standard output is read.
    static QString realRead(const QString& name) {
        QProcess tool;
        tool.start(QStringLiteral("/usr/bin/fw_printenv"),
                   {QStringLiteral("-c"), config(), QStringLiteral("-f"), defaults(), QStringLiteral("-n"), name});
        tool.waitForFinished();
        return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
    }

private:
    static constexpr int kImageSize = 0x4000;

    static QString config() { return BoardRoot::current()->file(QStringLiteral("var/fw_env.config")); }
    static QString defaults() { return BoardRoot::current()->file(QStringLiteral("var/uboot-env.default")); }

    static void writeText(const QString& path, const QString& text) {
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(text.toUtf8());
    }

    // The wrapper logs its name and arguments on one line and then becomes the real tool through
    // exec, so the store gets the tool's own exit status. "$@" hands each argument on whole, even
    // one with blanks or an empty one.
    static void installWrapper(const QString& tool) {
        const QString path = BoardRoot::current()->file(QStringLiteral("usr/sbin/") + tool);
        QDir().mkpath(QFileInfo(path).path());
        // This form of arg() fills all four places in one pass, so a percent sign in a path is not
        // taken for another place, and %s is left for printf.
        writeText(path, QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"%1 $*\" >> '%2'\nexec /usr/bin/%1 -c '%3' -f '%4' "
                                       "\"$@\" 2>/dev/null\n")
                            .arg(tool, BoardRoot::current()->file(QStringLiteral("tools.log")), config(), defaults()));
        QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner);
    }
};

} // namespace

TEST_F(RealBootLoaderTools, TwoWritesGiveOneRunAndTheValueSurvivesARestart) {
    set_persistent_env(QStringLiteral("norflash.tz"), QStringLiteral("UTC0"));
    // The two writes come from different threads but share one queue, so only the later value,
    // GMT+3, is passed to fw_setenv.
    std::thread worker([] { set_persistent_env(QStringLiteral("norflash.tz"), QStringLiteral("GMT+3")); });
    worker.join();
    ASSERT_TRUE(waitFor([] { return !callsOf(QStringLiteral("fw_setenv")).isEmpty(); }, std::chrono::seconds(15)));
    EXPECT_EQ(callsOf(QStringLiteral("fw_setenv")), QStringList{QStringLiteral("fw_setenv tz GMT+3")});
    EXPECT_EQ(realRead(QStringLiteral("tz")), QStringLiteral("GMT+3"));

    // A new store knows nothing of the earlier write, so the next read has to get the value from
    // the image.
    PersistentSettings::destroyInstance();
    EXPECT_EQ(get_persistent_env(QStringLiteral("norflash.tz")), QStringLiteral("GMT+3"));
}

TEST_F(RealBootLoaderTools, AWriteJustBeforeShutDownLands) {
    // The real tool would take -user for an option unless the call marks the end of the options
    // first.
    set_persistent_env(QStringLiteral("norflash.ppp_login"), QStringLiteral("-user"));
    PersistentSettings::destroyInstance();
    EXPECT_EQ(realRead(QStringLiteral("ppp_login")), QStringLiteral("-user"));

    // The empty value deletes the variable, after which the real tool has nothing to print for it.
    set_persistent_env(QStringLiteral("norflash.ppp_login"), QString());
    flush_persistent_env();
    EXPECT_TRUE(realRead(QStringLiteral("ppp_login")).isEmpty());
}

TEST_F(RealBootLoaderTools, AnApplicationThatExitsAtOnceKeepsItsWrite) {
    QProcess app;
    // A separate process is needed to go through a real exit. Exit code 3 would mean that its
    // arguments or the initialisation failed. The value must be on the image once the process has
    // ended, because no timer is left to write it later.
    app.start(QStringLiteral(KESTREL_PERSISTENT_EXIT_APP), {QStringLiteral("norflash.tz"), QStringLiteral("JST-9")});
    ASSERT_TRUE(app.waitForFinished(30000));
    EXPECT_EQ(app.exitCode(), 0) << app.readAllStandardError().constData();
    EXPECT_EQ(realRead(QStringLiteral("tz")), QStringLiteral("JST-9"));
}
