#include "core/main.h"
#include "core/singleton.h"
#include "support/board.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

using Kestrel::TestSupport::BoardRoot;

namespace {

QStringList g_destroyed;

class Service {
public:
    static Service* instance();
    static void destroyInstance();
    ~Service() { g_destroyed << QStringLiteral("Service"); }
};
KESTREL_SINGLETON(Service)

void writeModules(const QByteArray& lines) {
    QFile modules(BoardRoot::current()->file("proc/modules"));
    ASSERT_TRUE(modules.open(QIODevice::WriteOnly | QIODevice::Truncate));
    modules.write(lines);
}

struct AppRun {
    QString initLine;
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    QByteArray log;
};

/// Runs the application, waits for its init report, sends SIGTERM when it is up and waits for its exit.
AppRun runApplication(const QStringList& arguments = {}) {
    QProcess app;
    app.setProcessChannelMode(QProcess::SeparateChannels);
    app.start(QStringLiteral(KESTREL_LIFECYCLE_APP), arguments);
    AppRun run;
    if (!app.waitForStarted(10000))
        return run;
    // The library logs to the same output: the report is the first line that begins with "init".
    while (run.initLine.isEmpty()) {
        if (!app.canReadLine() && !app.waitForReadyRead(30000))
            break;
        while (app.canReadLine()) {
            const QByteArray line = app.readLine();
            run.log += line;
            if (line.startsWith("init "))
                run.initLine = QString::fromLatin1(line).trimmed();
        }
    }
    if (run.initLine == QLatin1String("init true"))
        app.terminate();
    app.waitForFinished(30000);
    run.exitCode = app.exitCode();
    run.exitStatus = app.exitStatus();
    run.log += app.readAllStandardOutput() + app.readAllStandardError();
    return run;
}

// Each test starts with a new core on the board as it was made: the tests count inits, unload modules and leave tool
// calls behind.
class LifeCycle : public ::testing::Test {
protected:
    void SetUp() override {
        Kestrel::Main::destroy();
        BoardRoot::current()->restore();
        g_destroyed.clear();
    }
};

} // namespace

// The proof of the life cycle: up, event loop, SIGTERM, orderly exit that takes the board down in order.
TEST_F(LifeCycle, TermEndsTheApplicationAndTheBoardGoesDownInOrder) {
    const AppRun run = runApplication();
    EXPECT_EQ(run.initLine, "init true") << run.log.constData();
    EXPECT_EQ(run.exitStatus, QProcess::NormalExit);
    EXPECT_EQ(run.exitCode, 0) << run.log.constData();
    const QStringList expected = {"rc.splash status", "rc.splash stop", "rmmod stmfb stmcore_display_stx7105",
                                  "rmmod nexus"};
    EXPECT_EQ(BoardRoot::current()->toolCalls(), expected) << run.log.constData();
}

TEST_F(LifeCycle, WithoutTheNexusModuleInitFailsAndNoToolRuns) {
    writeModules("nexus_extra 100 0 - Live 0x0\nstmfb 110592 0 - Live 0x0\n");
    const AppRun run = runApplication();
    EXPECT_EQ(run.initLine, "init false");
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_TRUE(run.log.contains("NEXUS module is not loaded. Terminating ..."));
    // Not even at exit: a board that was never brought up is not taken down.
    EXPECT_EQ(BoardRoot::current()->toolCalls(), QStringList());
}

TEST_F(LifeCycle, ExitAfterTwoInitsLeavesTheBoardUp) {
    // Every record carries its time, also those written while the library goes at exit after the application's
    // statics made since the library came up.
    const QByteArray level = qgetenv("VEX_LOG_LEVEL");
    qputenv("VEX_LOG_LEVEL", "4");
    const AppRun run = runApplication({"--twice", "--late-static"});
    qputenv("VEX_LOG_LEVEL", level);
    EXPECT_EQ(run.exitCode, 0);
    const QRegularExpression timed(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d .*Kestrel left initialized"),
                                   QRegularExpression::MultilineOption);
    EXPECT_TRUE(timed.match(QString::fromLatin1(run.log)).hasMatch()) << run.log.constData();
    EXPECT_FALSE(BoardRoot::current()->toolCalls().contains("rmmod nexus"));
}

TEST_F(LifeCycle, SecondInitIsOnlyCountedAndCleanupDestroysServices) {
    EXPECT_EQ(Kestrel::cleanup(), 0); // before init: nothing to clean up
    Service::instance();
    EXPECT_TRUE(g_destroyed.isEmpty());

    EXPECT_EQ(Kestrel::gfxResolutionNativeWindow(), Kestrel::Gfx720);
    ASSERT_TRUE(Kestrel::init(Kestrel::Gfx1080));
    EXPECT_TRUE(Kestrel::init(Kestrel::Gfx576));
    EXPECT_EQ(BoardRoot::current()->toolCalls().count("rc.splash status"), 1);
    EXPECT_EQ(Kestrel::gfxResolutionNativeWindow(), Kestrel::Gfx1080); // the first init's, kept
    EXPECT_EQ(Kestrel::getNativeWindowHandle(), nullptr);

    EXPECT_EQ(Kestrel::cleanup(), 0);
    EXPECT_EQ(g_destroyed, QStringList{"Service"});
    EXPECT_EQ(Kestrel::cleanup(), 0); // an empty registry: only the log lines
    Service::instance();              // comes back, registered again
    Kestrel::cleanup();
    EXPECT_EQ(g_destroyed, (QStringList{"Service", "Service"}));

    Kestrel::Main::instance()->cleanup();
    Kestrel::Main::instance()->cleanup();
    EXPECT_EQ(BoardRoot::current()->toolCalls().last(), "rmmod nexus");
    Kestrel::Main::instance()->cleanup(); // unmatched: a warning, nothing else
    EXPECT_EQ(BoardRoot::current()->toolCalls().count("rmmod nexus"), 1);
}

TEST_F(LifeCycle, MissingModuleStillSetsFfmpegUpSoServicesAreReleased) {
    writeModules("");
    EXPECT_FALSE(Kestrel::init(Kestrel::Gfx720));
    EXPECT_FALSE(Kestrel::init(Kestrel::Gfx720));
    EXPECT_TRUE(Kestrel::Main::instance()->isInitialized());
    EXPECT_TRUE(BoardRoot::current()->toolCalls().isEmpty());
    Service::instance();
    Kestrel::cleanup();
    EXPECT_EQ(g_destroyed, QStringList{"Service"});
}

TEST_F(LifeCycle, TheCoreRegistersTheTypesOfQueuedSignalsOfOtherParts) {
    Kestrel::Main::instance();
    EXPECT_NE(QMetaType::type("CasKeyValue"), int(QMetaType::UnknownType));
    EXPECT_NE(QMetaType::type("Recorder::StopReason"), int(QMetaType::UnknownType)); // before any recorder exists
}
