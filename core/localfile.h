#pragma once

#include <QString>

namespace Kestrel {

/// Whether the local file `path` may be opened without the opener waiting on it. A FIFO holds open() until a writer
/// comes, a device gives bytes without end or blocks, and a directory has none to give: each is refused, with `*why`
/// saying what the path is. A regular file, or a link to one, is taken; so is a name that nothing answers to yet,
/// which the opener reports itself. stat() alone is asked, which never waits on what the path is.
///
/// Thread-safe.
bool opensWithoutWaiting(const QString& path, QString* why);

/// Whether the local file `path` may be opened to write without the opener waiting on it. A FIFO holds open() until
/// a reader comes, and a directory or a socket takes no bytes: each is refused, with `*why` saying what the path is.
/// A regular file, a name that nothing answers to yet, and a device (which answers at once: /dev/null, /dev/full)
/// are taken.
///
/// Thread-safe.
bool writesWithoutWaiting(const QString& path, QString* why);

} // namespace Kestrel
