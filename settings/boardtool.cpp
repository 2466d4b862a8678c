#include "settings/boardtool.h"

#include "core/boardroot.h"

#include <QProcess>

namespace Kestrel {

BoardToolRun runBoardTool(const QString& program, const QStringList& arguments, const QString& workingDirectory) {
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(BoardRoot::path(workingDirectory));
    const QString resolved = program.startsWith(QLatin1Char('/')) ? BoardRoot::path(program) : BoardRoot::tool(program);
    process.start(resolved, arguments, QIODevice::ReadWrite);
    process.closeWriteChannel();

    BoardToolRun run;
    if (!process.waitForFinished(kBoardToolTimeoutMsec)) {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(1000);
        }
        return run;
    }
    run.finished = process.exitStatus() == QProcess::NormalExit;
    run.exitCode = process.exitCode();
    run.output = process.readAllStandardOutput();
    return run;
}

} // namespace Kestrel
