#pragma once
// What the stand-in board's programs (shell scripts standing for the box's tools) take of a launch: a box's own
// tools are no shell scripts, so the benchmarks set this share apart.

#include "support/board.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <utility>

namespace Kestrel {
namespace Bench {

/// Wraps every program of `board` so that each run adds the microseconds it took to "tooltime.log" at the root.
inline bool timeTools(const TestSupport::BoardRoot& board) {
    QStringList tools;
    for (QDirIterator it(board.path(), QDir::Files | QDir::Executable, QDirIterator::Subdirectories); it.hasNext();)
        tools << it.next();
    for (const QString& tool : tools) {
        if (!QFile::rename(tool, tool + ".real"))
            return false;
        QFile wrapper(tool);
        if (!wrapper.open(QIODevice::WriteOnly))
            return false;
        // bash's own clock: nothing but the program itself lies between the two readings.
        wrapper.write("#!/bin/bash\ns=${EPOCHREALTIME/./}\n\"$0.real\" \"$@\"\nr=$?\n"
                      "echo $((${EPOCHREALTIME/./} - s)) >> \"$KESTREL_BOARD_ROOT/tooltime.log\"\nexit $r\n");
        wrapper.close();
        wrapper.setPermissions(QFile::permissions(tool + ".real"));
    }
    return !tools.isEmpty();
}

/// The runs of the board's programs logged by `timeTools` and the milliseconds they took in all.
inline std::pair<int, double> toolTime(const TestSupport::BoardRoot& board) {
    QFile log(board.file(QStringLiteral("tooltime.log")));
    if (!log.open(QIODevice::ReadOnly))
        return {0, 0};
    int runs = 0;
    double us = 0;
    for (const QByteArray& line : log.readAll().split('\n')) {
        if (!line.isEmpty()) {
            ++runs;
            us += line.toDouble();
        }
    }
    return {runs, us / 1e3};
}

} // namespace Bench
} // namespace Kestrel
