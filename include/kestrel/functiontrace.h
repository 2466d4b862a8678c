#pragma once

#include "global.h"

#include <QMap>
#include <QMutex>

/// Traces a scope to stderr: "ENTER (0x<thread>): name" when made and "LEAVE ..." when destroyed, indented by the
/// thread's nesting depth (up to nine blanks). Lines of different threads never interleave.
class KESTREL_EXPORT DumpFunctionUsage {
public:
    /// `name` is not copied: it must outlive the tracer (a literal or Q_FUNC_INFO).
    explicit DumpFunctionUsage(const char* name);
    /// Prints the LEAVE line and lowers the thread's nesting depth.
    ~DumpFunctionUsage();
    DumpFunctionUsage(const DumpFunctionUsage&) = delete;
    DumpFunctionUsage& operator=(const DumpFunctionUsage&) = delete;

private:
    unsigned long m_threadId;
    char m_indent[10];
    const char* m_functionName;

    static QMutex m_printMutex; // guards the output and m_nestingLevel
    static QMap<unsigned long, int> m_nestingLevel;
};
