#include "support/privatenetwork.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QFile>

namespace Kestrel {
namespace TestSupport {

namespace {
bool g_private = false;
bool g_privateMounts = false;

/// Whether this process's root directory is a mount point. It is not inside a plain chroot, where a mount namespace
/// of our own could not be made private and would only leave /proc/self/exe naming the file outside the chroot.
bool rootIsMountPoint() {
    QFile mounts(QStringLiteral("/proc/self/mountinfo"));
    if (!mounts.open(QIODevice::ReadOnly))
        return false;
    // Fields: mount id, parent id, major:minor, root, mount point, ...
    for (const QByteArray& line : mounts.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 4 && fields.at(4) == "/")
            return true;
    }
    return false;
}
} // namespace

bool enterPrivateNetwork() {
    const int flags = geteuid() == 0 ? CLONE_NEWNET : (CLONE_NEWUSER | CLONE_NEWNET);
    if (unshare(flags) != 0) {
        std::fprintf(stderr, "test support: no private network namespace: %s\n", std::strerror(errno));
        return false;
    }
    // Mounts of our own too, none of them seen outside: a test can mount a small file system to fill up.
    g_privateMounts = rootIsMountPoint() && unshare(CLONE_NEWNS) == 0 &&
                      mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (std::system("ip link set lo up && ip route add 224.0.0.0/4 dev lo") != 0) {
        std::fprintf(stderr, "test support: could not set up the private loopback\n");
        return false;
    }
    g_private = true;
    return true;
}

bool inPrivateNetwork() {
    return g_private;
}

bool mountSmallFileSystem(const QString& directory, qint64 bytes) {
    if (!g_privateMounts)
        return false;
    const QByteArray options = "size=" + QByteArray::number(bytes);
    return mount("tmpfs", QFile::encodeName(directory).constData(), "tmpfs", 0, options.constData()) == 0;
}

void unmountSmallFileSystem(const QString& directory) {
    ::umount2(QFile::encodeName(directory).constData(), MNT_DETACH);
}

bool groupJoined(const char* group) {
    QFile table(QStringLiteral("/proc/net/igmp"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    in_addr address{};
    ::inet_pton(AF_INET, group, &address);
    return table.readAll().contains(QString::number(address.s_addr, 16).toUpper().toLatin1());
}

} // namespace TestSupport
} // namespace Kestrel
