#pragma once

#include <QString>

namespace Kestrel {
namespace TestSupport {

/// Moves this process into a network namespace of its own with only a loopback, which also carries 224.0.0.0/4,
/// so that no test packet can leave the machine, and into a mount namespace of its own. Must run before any thread
/// starts. Returns false (and says why on stderr) when the kernel refuses.
bool enterPrivateNetwork();

/// Whether enterPrivateNetwork succeeded; tests that open sockets skip without it.
bool inPrivateNetwork();

/// Whether this network's membership table lists the multicast `group` (dotted IPv4).
bool groupJoined(const char* group);

/// Mounts a memory file system of `bytes` on `directory`, seen by this process only; false when it cannot.
bool mountSmallFileSystem(const QString& directory, qint64 bytes);

/// Takes a file system that mountSmallFileSystem put on `directory` away again, uncovering what lay there.
void unmountSmallFileSystem(const QString& directory);

} // namespace TestSupport
} // namespace Kestrel
