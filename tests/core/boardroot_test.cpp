#include "core/boardroot.h"
#include "support/board.h"

#include <gtest/gtest.h>

using namespace Kestrel;

TEST(BoardRoot, PrefixesBoardPathsButNotTheKernelsOwnViews) {
    const QString root = TestSupport::BoardRoot::current()->path();
    ASSERT_FALSE(root.isEmpty());
    struct Row {
        const char* in;
        bool prefixed;
    } rows[] = {
        {"/mnt/persistent/kestrel.cfg", true},
        {"/proc/modules", true},
        {"/tmp/appTZ", true},
        {"/proc/self/maps", false},
        {"/proc/1234/maps", false},
        {"/proc/meminfo", false},
        {"/proc/net/igmp", false},
        {"/dev/shm/ring", false},
        {"/bin/rm", false},
        {"relative/file", false},
    };
    for (const Row& row : rows) {
        const QString in = QString::fromLatin1(row.in);
        EXPECT_EQ(BoardRoot::path(in), row.prefixed ? root + in : in) << row.in;
        EXPECT_EQ(BoardRoot::path(in.toLocal8Bit()), (row.prefixed ? root + in : in).toLocal8Bit()) << row.in;
    }
}

TEST(BoardRoot, SignalSafeFormMatches) {
    BoardRoot::cacheForSignalHandlers();
    char out[1024];
    ASSERT_TRUE(BoardRoot::pathInto("/tmp/backtrace.7", out, sizeof out));
    EXPECT_EQ(QString::fromLocal8Bit(out), BoardRoot::path(QStringLiteral("/tmp/backtrace.7")));
    ASSERT_TRUE(BoardRoot::pathInto("/proc/self/maps", out, sizeof out));
    EXPECT_STREQ(out, "/proc/self/maps");
    char tiny[4];
    EXPECT_FALSE(BoardRoot::pathInto("/tmp/backtrace.7", tiny, sizeof tiny));
}

TEST(BoardRoot, FindsBoardTools) {
    EXPECT_EQ(BoardRoot::tool(QStringLiteral("rmmod")),
              TestSupport::BoardRoot::current()->file(QStringLiteral("sbin/rmmod")));
}
