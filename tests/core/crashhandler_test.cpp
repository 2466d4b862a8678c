#include "core/crashhandler.h"
#include "support/board.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

using Kestrel::TestSupport::BoardRoot;

namespace {

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QString outsideTarget() {
    return BoardRoot::current()->file("outside-target");
}

char g_markerPath[512]; // prepared before the crash: a signal handler must not allocate

// The application's own handler, installed before the core: it must still run after the report.
void applicationHandler(int signal) {
    ::close(::open(g_markerPath, O_WRONLY | O_CREAT, 0644));
    std::signal(signal, SIG_DFL);
    raise(signal);
}

[[noreturn]] void crashWithPlantedLink() {
    qstrncpy(g_markerPath, BoardRoot::current()->file("app-handler-ran").toLocal8Bit().constData(),
             sizeof g_markerPath);
    std::signal(SIGSEGV, &applicationHandler);
    const QString pid = QString::number(getpid());
    QFile::link(outsideTarget(), BoardRoot::current()->file("tmp/mmap." + pid));
    Kestrel::kestrel_registerCrashHandler();
    // A real fault, on a page without access (a null store would be caught earlier by the undefined-behaviour check).
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
    std::abort();
}

QString reportFile(const char* prefix) {
    const QStringList names = QDir(BoardRoot::current()->file("tmp")).entryList({QString(prefix) + ".*"});
    return names.size() == 1 ? BoardRoot::current()->file("tmp/" + names.first()) : QString();
}

void removeReports() {
    QDir tmp(BoardRoot::current()->file("tmp"));
    for (const QString& name : tmp.entryList({"backtrace.*", "mmap.*", "meminfo.*"}, QDir::Files | QDir::System))
        tmp.remove(name);
}

} // namespace

TEST(CrashHandler, ReportsThenDiesOfTheSameSignalWithoutFollowingLinks) {
    {
        QFile target(outsideTarget());
        ASSERT_TRUE(target.open(QIODevice::WriteOnly));
        target.write("keep me");
    }
    unsetenv("VEX_DISABLE_CRASH_HANDLER");
    removeReports();
    EXPECT_EXIT(crashWithPlantedLink(), ::testing::KilledBySignal(SIGSEGV),
                "Terminating application with signal 11\nstack trace:\n.*MemTotal:");

    EXPECT_EQ(readFile(outsideTarget()), "keep me");
    EXPECT_TRUE(QFile::exists(BoardRoot::current()->file("app-handler-ran")));
    EXPECT_EQ(readFile(reportFile("backtrace")), "stack trace:\n");
    EXPECT_TRUE(readFile(reportFile("meminfo")).startsWith("MemTotal:"));
    EXPECT_TRUE(QFileInfo(reportFile("mmap")).isSymLink());
}

TEST(CrashHandler, CopiesTheMemoryMap) {
    removeReports();
    EXPECT_EXIT(
        {
            std::signal(SIGBUS, SIG_DFL); // a sanitizer's own handler would turn the signal into an exit code
            Kestrel::kestrel_registerCrashHandler();
            raise(SIGBUS);
        },
        ::testing::KilledBySignal(SIGBUS), "signal 7\nstack trace:\n");
    const QByteArray map = readFile(reportFile("mmap"));
    EXPECT_TRUE(map.contains("[stack]")) << map.left(200).constData();
}

TEST(CrashHandler, SwitchedOffByTheEnvironmentOrAPreloadedReporter) {
    struct Row {
        const char* variable;
        const char* value;
        bool installed;
    };
    const Row rows[] = {
        {"VEX_DISABLE_CRASH_HANDLER", "1", false},   {"VEX_DISABLE_CRASH_HANDLER", "y", false},
        {"VEX_DISABLE_CRASH_HANDLER", "Y", false},   {"VEX_DISABLE_CRASH_HANDLER", "yes", true},
        {"VEX_DISABLE_CRASH_HANDLER", "true", true}, {"LD_PRELOAD", "libfoo.so:/lib/libSegFault.so", false},
    };
    for (const Row& row : rows) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setenv(row.variable, row.value, 1);
            // A handler of our own first: the core of an earlier test may have installed the crash handler already.
            struct sigaction before {
            }, after;
            before.sa_handler = &applicationHandler;
            sigaction(SIGFPE, &before, nullptr);
            Kestrel::kestrel_registerCrashHandler();
            sigaction(SIGFPE, nullptr, &after);
            _exit(after.sa_handler == before.sa_handler ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), row.installed ? 1 : 0) << row.variable << "=" << row.value;
    }
}

TEST(CrashHandler, AnIgnoredSignalStaysIgnored) {
    std::signal(SIGILL, SIG_IGN);
    Kestrel::kestrel_registerCrashHandler();
    struct sigaction action;
    sigaction(SIGILL, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_IGN);
}
