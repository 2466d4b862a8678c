/*
 * Traces a scope by printing ENTER on construction and LEAVE on destruction, indented by a nesting
 * count per thread; one mutex guards the counts and keeps lines whole.
 */
#include "kestrel/functiontrace.h"

#include <cstdio>
#include <pthread.h>

QMutex DumpFunctionUsage::m_printMutex;
QMap<unsigned long, int> DumpFunctionUsage::m_nestingLevel;

DumpFunctionUsage::DumpFunctionUsage(const char* name)
    : m_threadId(static_cast<unsigned long>(pthread_self()))
    , m_functionName(name) {
    QMutexLocker lock(&m_printMutex);
    const int level = ++m_nestingLevel[m_threadId];
    // One blank per level up to 9, so level 12 also gets 9.
    const int blanks = level > 0 ? qMin(level, 9) : 9;
    for (int i = 0; i < blanks; ++i)
        m_indent[i] = ' ';
    m_indent[blanks] = '\0';
    std::fprintf(stderr, "%sENTER (0x%08lx): %s\n", m_indent, m_threadId, m_functionName);
}

DumpFunctionUsage::~DumpFunctionUsage() {
    QMutexLocker lock(&m_printMutex);
    std::fprintf(stderr, "%sLEAVE (0x%08lx): %s\n", m_indent, m_threadId, m_functionName);
    --m_nestingLevel[m_threadId];
}
