#pragma once
// The time texts of an MPD, read once for the whole DASH side: ISO 8601 durations and UTC date-times, and the
// clock that live addressing compares them with.

#include <cstdint>
#include <functional>
#include <string>

namespace dash::mpd {

/// Seconds of an ISO 8601 duration such as "PT1H2M3.5S" or "P1DT0.5H"; years count 365 days and months 30.
/// Empty or malformed text gives 0, as does a negative duration.
double durationSeconds(const std::string& text);

/// Milliseconds since 1970-01-01T00:00:00Z of an ISO 8601 date-time such as "2024-05-01T10:00:00.250+02:00".
/// Without a zone the time is UTC; empty or malformed text gives 0.
int64_t dateTimeMsecs(const std::string& text);

/// The wall clock in milliseconds since the epoch.
int64_t nowMsecs();

/// Replaces the wall clock (tests); an empty function restores it.
void setClockForTesting(std::function<int64_t()> clock);

} // namespace dash::mpd
