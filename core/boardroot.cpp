#include "boardroot.h"

#include <QByteArray>
#include <QFileInfo>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace Kestrel {
namespace BoardRoot {

namespace {

constexpr unsigned long kMaxCachedRoot = 512;
char g_cachedRoot[kMaxCachedRoot];
std::atomic<bool> g_rootCached{false};

bool startsWith(const char* p, const char* prefix) {
    return std::strncmp(p, prefix, std::strlen(prefix)) == 0;
}

bool endsWith(const char* p, const char* suffix) {
    const size_t lp = std::strlen(p), ls = std::strlen(suffix);
    return lp >= ls && std::strcmp(p + lp - ls, suffix) == 0;
}

// Async-signal-safe: no allocation.
bool isRealSystemPath(const char* p) {
    return std::strcmp(p, "/bin/rm") == 0 || std::strcmp(p, "/proc/meminfo") == 0 || std::strcmp(p, "/dev/shm") == 0 ||
           startsWith(p, "/dev/shm/") || std::strcmp(p, "/proc/net") == 0 || startsWith(p, "/proc/net/") ||
           (startsWith(p, "/proc/") && endsWith(p, "/maps"));
}

QByteArray rootBytes() {
    QByteArray r = qgetenv("KESTREL_BOARD_ROOT");
    while (r.endsWith('/'))
        r.chop(1);
    return r;
}

} // namespace

QString root() {
    return QString::fromLocal8Bit(rootBytes());
}

QByteArray path(const QByteArray& p) {
    if (!p.startsWith('/') || isRealSystemPath(p.constData()))
        return p;
    return rootBytes() + p;
}

QString path(const QString& p) {
    if (!p.startsWith('/'))
        return p;
    const QByteArray r = rootBytes();
    if (r.isEmpty() || isRealSystemPath(p.toLocal8Bit().constData()))
        return p;
    return QString::fromLocal8Bit(r) + p;
}

void cacheForSignalHandlers() {
    const QByteArray r = rootBytes();
    const size_t n = std::min<size_t>(size_t(r.size()), kMaxCachedRoot - 1);
    std::memcpy(g_cachedRoot, r.constData(), n);
    g_cachedRoot[n] = '\0';
    g_rootCached.store(true, std::memory_order_release);
}

bool pathInto(const char* p, char* out, unsigned long size) {
    const char* prefix = g_rootCached.load(std::memory_order_acquire) ? g_cachedRoot : "";
    if (p[0] != '/' || isRealSystemPath(p))
        prefix = "";
    const size_t lp = std::strlen(prefix);
    const size_t ln = std::strlen(p);
    if (lp + ln + 1 > size)
        return false;
    std::memcpy(out, prefix, lp); // NOLINT(bugprone-not-null-terminated-result): the next copy ends it
    std::memcpy(out + lp, p, ln + 1);
    return true;
}

QString tool(const QString& name) {
    const QString r = root();
    if (r.isEmpty())
        return name;
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        QString candidate = r + QLatin1String(dir) + name;
        if (QFileInfo(candidate).isExecutable())
            return candidate;
    }
    return r + QLatin1String("/usr/sbin/") + name;
}

} // namespace BoardRoot
} // namespace Kestrel
