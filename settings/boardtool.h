#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace Kestrel {

/// How long any board tool may run before it is given up and killed.
constexpr int kBoardToolTimeoutMsec = 10000;

/// The outcome of one board tool run.
struct BoardToolRun {
    bool finished = false; ///< The tool ended within the time limit.
    int exitCode = -1;
    QByteArray output; ///< Its standard output.

    bool succeeded() const { return finished && exitCode == 0; }
};

/// Runs a board tool directly (no shell) and waits for it at most kBoardToolTimeoutMsec. A bare name
/// ("fw_setenv") is found below the board root; an absolute path goes through BoardRoot::path. A tool that does not end
/// in time is killed. Blocks the calling thread, which needs no event loop.
BoardToolRun runBoardTool(const QString& program, const QStringList& arguments,
                          const QString& workingDirectory = QString());

} // namespace Kestrel
