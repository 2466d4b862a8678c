/*
 * Reduces the millisecond results of the mpdtime helpers to whole seconds or to broken-down
 * calendar time, and cuts delimited texts into strings or integers. No state is kept between
 * calls.
 */
#include "dash/framework/timeresolver.h"

#include "dash/mpd/mpdtime.h"

#include <cstdlib>

namespace libdash::framework::mpd {

double TimeResolver::GetDurationInSec(const std::string& duration) {
    return dash::mpd::durationSeconds(duration);
}

uint32_t TimeResolver::GetUTCDateTimeInSec(const std::string& dateTime) {
    const int64_t ms = dash::mpd::dateTimeMsecs(dateTime);
    // Zero, dates before 1970 and dates past the 32-bit range are all answered with 0, so a caller
    // cannot tell them from malformed text.
    if (ms <= 0 || ms / 1000 > static_cast<int64_t>(UINT32_MAX))
        return 0;
    return static_cast<uint32_t>(ms / 1000);
}

bool TimeResolver::ResolveUTCDateTime(const std::string& dateTime, struct tm* out) {
    const int64_t ms = dash::mpd::dateTimeMsecs(dateTime);
    // Only 0 is refused here, so the epoch itself counts as malformed, while a date before 1970 is
    // still broken down.
    if (ms == 0 || !out)
        return false;
    const time_t seconds = static_cast<time_t>(ms / 1000);
    return gmtime_r(&seconds, out) != nullptr;
}

uint32_t TimeResolver::GetCurrentTimeInSec() {
    return static_cast<uint32_t>(dash::mpd::nowMsecs() / 1000);
}

void TimeResolver::GetCurrentUTCTime(struct tm* out) {
    const time_t now = static_cast<time_t>(dash::mpd::nowMsecs() / 1000);
    gmtime_r(&now, out);
}

void TimeResolver::GetCurrentLocalTime(struct tm* out) {
    const time_t now = static_cast<time_t>(dash::mpd::nowMsecs() / 1000);
    localtime_r(&now, out);
}

std::vector<std::string> TimeResolver::SplitToStr(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    size_t begin = 0;
    // With ',' the text "a,,b" gives "a", "" and "b", but "a," gives only "a": the loop ends once
    // begin reaches the size. Empty text gives no pieces.
    while (begin < text.size()) {
        const size_t end = text.find(delimiter, begin);
        if (end == std::string::npos) {
            pieces.push_back(text.substr(begin));
            break;
        }
        pieces.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return pieces;
}

std::vector<int> TimeResolver::SplitToI(const std::string& text, char delimiter) {
    std::vector<int> numbers;
    // strtol reads the leading digits only: "12x" becomes 12, and an empty piece becomes 0 and
    // keeps its place.
    for (const std::string& piece : SplitToStr(text, delimiter))
        numbers.push_back(static_cast<int>(std::strtol(piece.c_str(), nullptr, 10)));
    return numbers;
}

} // namespace libdash::framework::mpd
