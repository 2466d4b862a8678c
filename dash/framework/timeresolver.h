#pragma once
// The MPD time texts as the segment addressing needs them: durations in seconds, date-times and the clock in
// whole seconds since the epoch. Stateless; safe from any thread.

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace libdash::framework::mpd {

class TimeResolver {
public:
    /// Seconds of an ISO 8601 duration; 0 for empty or malformed text.
    static double GetDurationInSec(const std::string& duration);
    /// Seconds since the epoch of a UTC date-time (no zone means UTC); 0 for empty or malformed text.
    static uint32_t GetUTCDateTimeInSec(const std::string& dateTime);
    /// Breaks a date-time down as UTC into `out`; false (and `out` untouched) for empty or malformed text.
    static bool ResolveUTCDateTime(const std::string& dateTime, struct tm* out);
    /// The current time in seconds since the epoch.
    static uint32_t GetCurrentTimeInSec();
    /// The current time broken down as UTC, or as local time.
    static void GetCurrentUTCTime(struct tm* out);
    static void GetCurrentLocalTime(struct tm* out);
    /// The pieces of `text` cut at every `delimiter` (no trailing empty piece); non-numbers read as 0.
    static std::vector<int> SplitToI(const std::string& text, char delimiter);
    static std::vector<std::string> SplitToStr(const std::string& text, char delimiter);
};

} // namespace libdash::framework::mpd
