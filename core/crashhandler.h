#pragma once

#include "kestrel/global.h"

namespace Kestrel {

/// Installs the crash handler for SIGSEGV, SIGBUS, SIGABRT, SIGFPE and SIGILL unless "LD_PRELOAD" names
/// "libSegFault.so" or "VEX_DISABLE_CRASH_HANDLER" is "Y", "y" or "1". A signal ignored beforehand stays ignored.
///
/// On a crash the handler writes "Terminating application with signal N", "stack trace:", the process's memory map
/// and /proc/meminfo to stderr, and copies into /tmp/backtrace.PID, /tmp/mmap.PID and /tmp/meminfo.PID (below the
/// board root; never through a symbolic link). Then it restores the previous action and raises the signal again, so
/// the process ends as it would have without it. Called once, by the core's constructor.
void kestrel_registerCrashHandler();

} // namespace Kestrel

/// Kept for applications that call it; does nothing.
extern "C" KESTREL_EXPORT void dump_backtrace();
