#pragma once

#include <QByteArray>
#include <QTime>

namespace Kestrel {

/// The process's local time and its time zone. The C library's zone state (the TZ variable, tzset) is not safe to
/// read in one thread while another changes it; the library reads and changes it only through here, under one lock.
namespace LocalTime {

/// The local wall-clock time of day, to the millisecond.
QTime now();

/// The TZ value in force, empty when unset.
QByteArray zone();

/// Sets TZ and applies it, so that local-time conversions see the new zone at once.
void setZone(const QByteArray& zone);

} // namespace LocalTime
} // namespace Kestrel
