#include "ffmpeg/injectornfs.h"
#include "kestrel/player.h"
#include "platform/nexusplatform.h"
#include "player/playerimpl.h"
#include "support/board.h"
#include "support/media.h"
#include "support/wait.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>

using namespace Kestrel;
using namespace std::chrono_literals;
using TestSupport::waitFor;

namespace {

// The path helpers below go through here, so a BoardRoot must exist before a test uses them.
TestSupport::BoardRoot& board() {
    return *TestSupport::BoardRoot::current();
}

/// Puts a file into the export `host:dir` of the test server.
void exportFile(const QString& host, const QString& dir, const QString& name, const QString& from = QString()) {
    // `dir` begins with a slash, so "server" and "/export/movies" become
    // srv/nfs/server/export/movies.
    const QString folder = board().file(QStringLiteral("srv/nfs/%1%2").arg(host, dir));
    // A failed ASSERT in this helper leaves the helper only; the test that called it runs on.
    ASSERT_TRUE(QDir().mkpath(folder));
    if (from.isEmpty()) {
        QFile file(folder + '/' + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not media");
    } else {
        // QFile::copy() does not overwrite, so exporting a film over an existing name fails.
        ASSERT_TRUE(QFile::copy(from, folder + '/' + name));
    }
}

// Opening for writing empties the file, so each call replaces the earlier behaviour, and empty
// `lines` clear it.
void setMountBehaviour(const QByteArray& lines) {
    QFile file(board().file("srv/nfs-mount.behaviour"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(lines);
}

// The anchor and the trailing space match the tool's whole name: asking for "mount" does not
// return the "umount" lines.
QStringList callsOf(const QString& tool) {
    return board().toolCalls().filter(QRegularExpression("^" + tool + " "));
}

QString mountPoint(const QString& name) {
    return board().file("mnt/nfsmedia/" + name);
}

/// Counts the failures an injector reports.
struct FailureCount {
    int size() const { return count; }
    int count = 0;
};

/// An injector started on `url`, with a count of its failures.
struct Started {
    // The signal is connected before start(), so an early failure is counted too. The lambda holds
    // `this`, so the object must stay where it was built.
    explicit Started(const QString& url)
        : injector(new InjectorNfs) {
        QObject::connect(injector.get(), &InjectorAbstract::failedToStart, [this] { ++failures.count; });
        // Tells only whether the URL was accepted. A mount that fails later still leaves this
        // true.
        result = injector->start(QUrl(url), 0, 0xFFFF, 0xFFFF);
    }
    std::unique_ptr<InjectorNfs> injector;
    FailureCount failures;
    bool result = false;
};

// Each test starts on the board as it was made: the tool log empty, no exports, no mount behaviour and no mount
// points left by an earlier test in the process.
class NfsInjector : public ::testing::Test {
protected:
    void SetUp() override { board().restore(); }
};

} // namespace

TEST_F(NfsInjector, MountsTheFilesDirectoryWithTheExactCommandLine) {
    struct Row {
        const char* url;
        const char* host;
        const char* dir;
        const char* file;
        const char* source;
    };
    // User and port are left out of the mount source, and percent codes are decoded, so %23 and
    // %3F end up in the file name instead of starting a fragment or a query. An IPv6 host keeps
    // its brackets in the source but not in the name of the mount point.
    const Row rows[] = {
        {"nfs://server/export/movies/film.mkv", "server", "/export/movies", "film.mkv", "server:/export/movies"},
        {"nfs://server/film.mkv", "server", "/", "film.mkv", "server:/"},
        {"nfs://user@server:2049/export/My%20Film.mkv", "server", "/export", "My Film.mkv", "server:/export"},
        {"NFS://server/export/a%23b%3F.mkv", "server", "/export", "a#b?.mkv", "server:/export"},
        {"nfs://[::1]/export/film.mkv", "::1", "/export", "film.mkv", "[::1]:/export"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        // The log is removed for each row, so the calls can be compared with a list of exactly one
        // line.
        QFile::remove(board().file("tools.log"));
        exportFile(row.host, row.dir, row.file);
        Started started(row.url);
        ASSERT_TRUE(started.result);
        // The mount succeeds; the file is no media, so the FFmpeg side fails, later and on its own thread.
        ASSERT_TRUE(waitFor([&] { return !callsOf("mount").isEmpty(); }));
        const QString point = mountPoint(row.host);
        EXPECT_EQ(callsOf("mount"), QStringList{QStringLiteral("mount -t nfs -o nolock %1 %2").arg(row.source, point)});
        EXPECT_TRUE(waitFor([&] { return QFileInfo(point + '/' + row.file).exists(); }));
        EXPECT_TRUE(started.injector->stop());
        EXPECT_EQ(callsOf("umount"), QStringList{QStringLiteral("umount -l -f %1").arg(point)});
        // The destructor runs after stop() and must not unmount a second time.
        started.injector.reset();
        EXPECT_EQ(callsOf("umount").size(), 1) << "a stop already unmounted";
    }
}

TEST_F(NfsInjector, RefusedUrlsMountNothing) {
    exportFile("h", "/e", "film.mkv");
    // In order: another scheme, no host, ".." as the file name, no file name after the slash, and
    // no path at all.
    for (const char* url : {"http://h/e/film.mkv", "nfs:///e/film.mkv", "nfs://h/e/..", "nfs://h/e/", "nfs://h"}) {
        Started started(url);
        EXPECT_FALSE(started.result) << url;
        // A stop after a refused start must not call umount for something that was never mounted.
        started.injector->stop();
    }
    EXPECT_TRUE(callsOf("mount").isEmpty());
    EXPECT_TRUE(callsOf("umount").isEmpty());
}

TEST_F(NfsInjector, MountFailuresAreReportedOnce) {
    struct Row {
        const char* name;
        QByteArray behaviour;
        const char* url;
        int error;
    };
    exportFile("h", "/e", "film.mkv");
    // Error 1 stands for a mount that failed, by exit code or by crash; error 2 for a mount that
    // worked but does not hold the file.
    const Row rows[] = {
        {"mount exits with 32", "code=32\n", "nfs://h/e/film.mkv", 1},
        {"mount crashes", "crash=1\n", "nfs://h/e/film.mkv", 1},
        {"file missing", "", "nfs://h/e/other.mkv", 2},
        // Decoded once, the name is "..%2F..%2Fetc%2Fpasswd": a missing file below the mount point.
        {"traversal", "", "nfs://h/e/..%252F..%252F..%252Fetc%252Fpasswd", 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        setMountBehaviour(row.behaviour);
        Started started(row.url);
        ASSERT_TRUE(started.result);
        ASSERT_TRUE(waitFor([&] { return started.failures.size() > 0; }));
        EXPECT_EQ(started.injector->injectorLastError(), row.error);
        // Waits a little longer, so that a second report of the same failure would be seen.
        EXPECT_FALSE(waitFor([&] { return started.failures.size() > 1; }, 300ms));
        started.injector->stop();
    }

    // A mount program that cannot run.
    setMountBehaviour("");
    // Here the program does not start at all, so there is neither an exit code nor a crash, yet
    // the error is the same 1.
    QFile::remove(board().file("bin/mount"));
    Started started("nfs://h/e/film.mkv");
    ASSERT_TRUE(started.result);
    ASSERT_TRUE(waitFor([&] { return started.failures.size() > 0; }));
    EXPECT_EQ(started.injector->injectorLastError(), 1);
    EXPECT_FALSE(waitFor([&] { return started.failures.size() > 1; }, 300ms));
}

TEST_F(NfsInjector, AStopDuringASlowMountEndsItAndReportsNothing) {
    exportFile("h", "/e", "film.mkv");
    setMountBehaviour("delay=10\n");
    Started started("nfs://h/e/film.mkv");
    ASSERT_TRUE(started.result);
    // The log line shows that mount is already running, so the stop falls in the middle of it.
    ASSERT_TRUE(waitFor([&] { return !callsOf("mount").isEmpty(); }));
    EXPECT_TRUE(started.injector->stop());
    // Unmounted although mount never finished, as it may have taken effect by then.
    EXPECT_EQ(callsOf("umount").size(), 1);
    EXPECT_FALSE(waitFor([&] { return started.failures.size() > 0; }, 500ms));
}

TEST_F(NfsInjector, TwoPlaysFromOneHostUseTheirOwnMountPoints) {
    exportFile("h", "/e", "a.mkv");
    exportFile("h", "/f", "b.mkv");
    // The delay keeps both mounts under way together, so the second play finds the name "h" taken
    // and gets "h-2".
    setMountBehaviour("delay=10\n");
    Started first("nfs://h/e/a.mkv");
    Started second("nfs://h/f/b.mkv");
    ASSERT_TRUE(first.result && second.result);
    ASSERT_TRUE(waitFor([&] { return callsOf("mount").size() == 2; }));
    // Looked up with contains(), since the two mounts may be logged in either order.
    EXPECT_TRUE(callsOf("mount").contains("mount -t nfs -o nolock h:/e " + mountPoint("h")));
    EXPECT_TRUE(callsOf("mount").contains("mount -t nfs -o nolock h:/f " + mountPoint("h-2")));
    first.injector->stop();
    // Stopping the first play must leave the mount point of the second alone.
    EXPECT_EQ(callsOf("umount"), QStringList{"umount -l -f " + mountPoint("h")});
    second.injector->stop();
    EXPECT_EQ(callsOf("umount").last(), "umount -l -f " + mountPoint("h-2"));
}

TEST_F(NfsInjector, AnNfsUrlPlaysThroughThePlayer) {
    ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
    const QString media = TestSupport::makeMedia(
        "nfs-film.mkv", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=1", "-f", "lavfi", "-i",
                         "sine=duration=1", "-c:v", "libx264", "-c:a", "aac", "-f", "matroska"});
    ASSERT_FALSE(media.isEmpty());
    exportFile("server", "/export/movies", "film.mkv", media);
    QStringList events;
    {
        // The engine lives in its own block, so it is gone before the calls are compared. `events`
        // is declared outside because the lambda writes to it for as long as the engine lives.
        PlayerImpl engine;
        QObject::connect(&engine, &PlayerImpl::event, &engine,
                         [&](PlayerTypes::Event e, int) { events << PlayerTypes::eventName(e); });
        PlayerTypes::PlayArgs args;
        args.url = QUrl("nfs://server/export/movies/film.mkv");
        EXPECT_TRUE(engine.play(args));
        // An Error ends the wait as well, so a failed play does not use up the 30 seconds; the
        // check below then prints the events.
        EXPECT_TRUE(waitFor([&] { return events.contains("EndOfMedia") || events.contains("Error"); }, 30s));
        engine.stop();
    }
    EXPECT_TRUE(events.contains("EndOfMedia")) << events.join(' ').toStdString();
    EXPECT_EQ(callsOf("mount"), QStringList{"mount -t nfs -o nolock server:/export/movies " + mountPoint("server")});
    EXPECT_EQ(callsOf("umount"), QStringList{"umount -l -f " + mountPoint("server")});
}
