#pragma once

#include "global.h"

#include <QtGlobal>

namespace Kestrel {

/// The monotonic clock in microseconds; never decreases, whatever happens to the wall clock.
KESTREL_EXPORT qint64 vex_clockGetTimeEx();

/// A time-out on `vex_clockGetTimeEx`. No lock: one object is used by one thread at a time.
class KESTREL_EXPORT VexWatchDog {
public:
    /// A disarmed watchdog with a time-out of 0.
    VexWatchDog() = default;

    /// Arms (or re-arms) the watchdog: the interval of `timeout` microseconds starts now.
    void setTimeout(int timeout);
    /// Disarms the watchdog; the time-out keeps its value.
    void clearTimeout();
    /// True when armed and more than the time-out has elapsed; a negative time-out never expires.
    bool isTimeoutOccurred() const;
    /// True when armed.
    bool isTimeoutEnabled() const;

private:
    qint64 m_startTime = -1; // clock value at arming, -1 when not armed
    qint32 m_timeout = 0;    // microseconds
};

} // namespace Kestrel

/// Sleeps `milliseconds`; a signal ends the sleep early and it is not resumed.
KESTREL_EXPORT void msleep(int milliseconds);
