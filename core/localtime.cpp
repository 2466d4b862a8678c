#include "core/localtime.h"

#include <cstdlib>
#include <ctime>
#include <mutex>

namespace Kestrel {
namespace LocalTime {

namespace {
std::mutex g_zoneLock;
}

QTime now() {
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    tm local{};
    {
        std::lock_guard<std::mutex> guard(g_zoneLock);
        localtime_r(&wall.tv_sec, &local);
    }
    return QTime(local.tm_hour, local.tm_min, std::min(local.tm_sec, 59), int(wall.tv_nsec / 1000000));
}

QByteArray zone() {
    std::lock_guard<std::mutex> guard(g_zoneLock);
    const char* tz = std::getenv("TZ");
    return tz ? QByteArray(tz) : QByteArray();
}

void setZone(const QByteArray& zone) {
    std::lock_guard<std::mutex> guard(g_zoneLock);
    ::setenv("TZ", zone.constData(), 1);
    ::tzset();
}

} // namespace LocalTime
} // namespace Kestrel
