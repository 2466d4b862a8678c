#include "kestrel/timing.h"

#include <ctime>

namespace Kestrel {

qint64 vex_clockGetTimeEx() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void VexWatchDog::setTimeout(int timeout) {
    m_startTime = vex_clockGetTimeEx();
    m_timeout = timeout;
}

void VexWatchDog::clearTimeout() {
    m_startTime = -1;
}

bool VexWatchDog::isTimeoutOccurred() const {
    if (m_startTime == -1 || m_timeout < 0)
        return false;
    return vex_clockGetTimeEx() - m_startTime > m_timeout;
}

bool VexWatchDog::isTimeoutEnabled() const {
    return m_startTime != -1;
}

} // namespace Kestrel

void msleep(int milliseconds) {
    timespec interval;
    interval.tv_sec = milliseconds / 1000;
    interval.tv_nsec = long(milliseconds % 1000) * 1000000;
    nanosleep(&interval, nullptr);
}
