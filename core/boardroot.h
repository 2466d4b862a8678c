#pragma once

#include <QString>

namespace Kestrel {

/// Where the box's own files and tools are found.
///
/// On a box the root is empty and every path stands as written. On a PC the environment variable KESTREL_BOARD_ROOT
/// names a folder laid out like the box (host/board), and every absolute path the library opens or any board tool it
/// runs is looked up below it. The kernel's views of this process and of the network (/proc/<pid>/maps,
/// /proc/meminfo, /proc/net), /dev/shm and /bin/rm are always the real ones.
namespace BoardRoot {

/// The root in force: the value of KESTREL_BOARD_ROOT without a trailing '/', read at each call.
QString root();

/// `path` below the root. Relative paths and the real-system exceptions are returned unchanged.
QString path(const QString& path);

/// The same for a byte path, for code below Qt (signal handlers must call `pathInto` instead).
QByteArray path(const QByteArray& path);

/// Writes `path` below the root into `out` (at most `size` bytes with the NUL) without allocating: safe in a signal
/// handler once `cacheForSignalHandlers` has run. Returns false when it does not fit.
bool pathInto(const char* path, char* out, unsigned long size);

/// Remembers the root for `pathInto`; called once at start-up, before any handler is installed.
void cacheForSignalHandlers();

/// A board tool named without a path ("fw_printenv"): the name itself on a box (found on PATH), the file of that
/// name in usr/sbin, sbin, usr/bin or bin below the root otherwise.
QString tool(const QString& name);

} // namespace BoardRoot
} // namespace Kestrel
