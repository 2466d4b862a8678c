// Board tools run as child processes with a time limit: what they print and how they end reach the caller, and a
// tool that leaves a helper behind does not hold the caller up.
#include "settings/boardtool.h"
#include "support/board.h"
#include "support/media.h"

#include <QElapsedTimer>
#include <QFile>
#include <gtest/gtest.h>

using namespace Kestrel;
using Kestrel::TestSupport::BoardRoot;

namespace {

// Puts a shell script into the board root's sbin folder, where the tests expect runBoardTool() to
// find it by bare name. The execute bit is added to the permissions the file already has.
void writeTool(const QString& name, const QByteArray& body) {
    const QString path = BoardRoot::current()->file(QStringLiteral("sbin/") + name);
    TestSupport::writeFile(path, "#!/bin/sh\n" + body + "\n");
    QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner);
}

} // namespace

TEST(BoardTool, OutputExitCodeAndWorkingDirectoryReachTheCaller) {
    writeTool("kt-echo", "echo \"$1 $2\"; pwd; exit 3");
    // The first argument holds a space: were it split, $1 and $2 would be "a" and "b" and the "c"
    // would be lost. The working directory is given as the board sees it and expected as the board
    // root's tmp folder.
    const BoardToolRun run =
        runBoardTool(QStringLiteral("kt-echo"), {QStringLiteral("a b"), QStringLiteral("c")}, QStringLiteral("/tmp"));
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_FALSE(run.succeeded());
    EXPECT_EQ(run.output, "a b c\n" + QFile::encodeName(BoardRoot::current()->file(QStringLiteral("tmp"))) + "\n");

    const BoardToolRun missing = runBoardTool(QStringLiteral("kt-no-such-tool"), {});
    EXPECT_FALSE(missing.succeeded());
}

TEST(BoardTool, AHelperLeftRunningDoesNotHoldTheCallerUp) {
    // The sleep inherits the output pipe and holds it open for 20 s, so a caller that waited for
    // end of file would miss the 5 s bound.
    writeTool("kt-daemon", "echo started; sleep 20 & exit 0");
    QElapsedTimer clock;
    clock.start();
    const BoardToolRun run = runBoardTool(QStringLiteral("kt-daemon"), {});
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_TRUE(run.succeeded());
    EXPECT_EQ(run.output, "started\n");
}

TEST(BoardTool, AToolThatClosesItsOutputBeforeItEndsIsAwaited) {
    // Here end of file comes 0.3 s before the exit; taking it for the end would miss exit code 4.
    writeTool("kt-late", "echo done; exec >&-; sleep 0.3; exit 4");
    const BoardToolRun run = runBoardTool(QStringLiteral("kt-late"), {});
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 4);
    EXPECT_EQ(run.output, "done\n");
}
