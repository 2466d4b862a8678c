#include "core/log.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <gtest/gtest.h>

using namespace Kestrel;

namespace {

/// The configured levels, with the modules that differ from `base` listed by name.
QMap<QString, int> differences(const QVector<int>& levels, int base) {
    QMap<QString, int> result;
    for (int m = 0; m < levels.size(); ++m) {
        if (levels[m] != base)
            result.insert(Log::moduleName(m), levels[m]);
    }
    return result;
}

struct ChildRun {
    QString out;
    QString err;
};

/// Set in the child process of a sink test: it writes the records instead of checking them.
const char kChildVariable[] = "KESTREL_LOG_SINK_CHILD";

/// The records a sink test's child writes.
void writeRecords() {
    KLOG(Info, Core) << "first";
    KLOG(VerboseDebug, Core) << "verbose";
    KLOG(Warning, Core) << "to stderr";
    KLOG(Error, Hls) << "allowed";
    QThread::msleep(25);
    KLOG(Warning, Hls) << "HLS/warning";
    KLOG(Emergency, Player) << "player/ never";
    QThread::msleep(25);
    KLOG(Info, Core) << "second";
    {
        LogMessage kept(Log::Info, Log::Core, Q_FUNC_INFO);
        kept << "kept" << Qt::showbase << Qt::hex << 42;
        kept << 42LL; // always decimal
    }
}

/// Runs the current test again in a fresh process whose sink reads `configuration` when it is created.
ChildRun runChild(const QByteArray& configuration) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("VEX_LOG_LEVEL", QString::fromLatin1(configuration));
    environment.insert(kChildVariable, QStringLiteral("1"));
    environment.remove("VEX_LOG");
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=%1.%2")
                     .arg(QLatin1String(test->test_suite_name()), QLatin1String(test->name()))});
    child.waitForFinished(30000);
    return {QString::fromLocal8Bit(child.readAllStandardOutput()),
            QString::fromLocal8Bit(child.readAllStandardError())};
}

int deltaOf(const QString& text, const QString& marker) {
    const QRegularExpression line("\\(\\s*\\+(\\d+)\\) " + QRegularExpression::escape(marker));
    const QRegularExpressionMatch match = line.match(text);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

} // namespace

TEST(LogConfiguration, VariableRules) {
    struct Row {
        const char* name;
        const char* value;
        int global;
        QMap<QString, int> modules;
    };
    const Row rows[] = {
        {"unset or empty", "", 7, {}},
        {"global then modules", "3:rtsp=debug:HLS=8", 3, {{"rtsp", 7}, {"HLS", 8}}},
        {"modules only", "player=5", 7, {{"player", 5}}},
        {"unknown level keeps the module", "warning:core=loud", 4, {}},
        {"large numbers give 8", "12", 8, {}},
        {"nine gives 8", "9", 8, {}},
        {"hundred gives 8", "100", 8, {}},
        {"max_level by name gives 9", "max_level", 9, {}},
        {"names are case-sensitive", "Debug", 7, {}},
        {"empty item ignored", "3::core=6", 3, {{"core", 6}}},
        {"three parts ignored", "3:core=6=7", 3, {}},
        {"unknown module ignored", "3:Core=6", 3, {}},
        {"empty level keeps the module", "3:core=", 3, {}},
        {"negative global kept", "-1", -1, {}},
        {"negative module kept", "core=-1", 7, {{"core", -1}}},
        {"later item wins", "core=3:core=5", 7, {{"core", 5}}},
        {"module spelled as in lines", "FFPMEG=2", 7, {{"FFPMEG", 2}}},
    };
    for (const Row& row : rows) {
        const QVector<int> levels = Log::configuredLevels(row.value);
        ASSERT_EQ(levels.size(), int(Log::ModuleCount)) << row.name;
        const int base = levels[Log::Samba]; // a module no row names
        EXPECT_EQ(base, row.global) << row.name;
        EXPECT_EQ(differences(levels, base), row.modules) << row.name;
    }
}

TEST(LogSink, FiltersRoutesAndTimesLines) {
    if (qEnvironmentVariableIsSet(kChildVariable)) {
        writeRecords();
        return;
    }
    const ChildRun run = runChild("3:core=7:player=-1");
    // The start-up listing: once, one line per module, a negative level shown as its number.
    EXPECT_EQ(run.err.count("Kestrel::Log::Log()"), int(Log::ModuleCount)) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("Kestrel::Log::Log()       core = debug"));
    EXPECT_TRUE(run.err.contains("Kestrel::Log::Log()     player = -1"));
    EXPECT_TRUE(run.err.contains("Kestrel::Log::Log()        HLS = error"));

    EXPECT_TRUE(
        run.out.contains(QRegularExpression("\\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\(\\s*\\+\\d+\\) core/info : first \n")))
        << run.out.toStdString();
    EXPECT_TRUE(run.err.contains("core/warning : to stderr \n"));
    EXPECT_TRUE(run.err.contains("HLS/error : allowed \n"));
    for (const char* dropped : {"verbose", "HLS/warning", "player/"})
        EXPECT_FALSE(run.out.contains(dropped) || run.err.contains(dropped)) << dropped;
    // The dropped records between did not restart the line timer.
    EXPECT_GE(deltaOf(run.out, "core/info : second"), 40) << run.out.toStdString();
    // A manipulator stays in force for the rest of the record; a long long stays decimal.
    EXPECT_TRUE(run.out.contains("core/info : kept 0x2a 42 "));
}
