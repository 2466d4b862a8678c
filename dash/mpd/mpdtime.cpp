/*
 * Parses the two time notations of a manifest by hand and supplies the current time. Both parsers
 * move an index through the text with small helpers and give up with 0 when a part does not fit,
 * so a caller cannot tell refused text from a real zero. Dates become days by integer arithmetic,
 * without the time zone of the machine. The current time is the system clock unless a replacement
 * is set, which is shared by all threads and guarded by clockMutex.
 */
#include "dash/mpd/mpdtime.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace dash::mpd {

namespace {

// Reads an unsigned decimal number with an optional fraction at `pos`; false when there is none.
bool readNumber(const std::string& text, size_t& pos, double& value) {
    const size_t begin = pos;
    double result = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        result = result * 10 + (text[pos] - '0');
        ++pos;
    }
    if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        ++pos;
        double scale = 0.1;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            result += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
    }
    value = result;
    // At least one digit is needed: "5." and ".5" pass, a lone "." does not. `pos` may have moved
    // even when the result is false.
    return pos > begin && !(pos == begin + 1 && (text[begin] == '.' || text[begin] == ','));
}

// Takes exactly `count` digits or nothing: on failure `pos` and `value` stay as they were.
bool readDigits(const std::string& text, size_t& pos, size_t count, int& value) {
    if (pos + count > text.size())
        return false;
    int result = 0;
    for (size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9')
            return false;
        result = result * 10 + (c - '0');
    }
    pos += count;
    value = result;
    return true;
}

bool expect(const std::string& text, size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c)
        return false;
    ++pos;
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last. 1970-01-01 becomes day 306 of
    // year 1969, which is year 369 of era 4: doe is 135080, and 4 * 146097 + 135080 - 719468 gives
    // 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Guards testClock, which one thread may replace while another reads the time.
std::mutex clockMutex;
std::function<int64_t()> testClock;

} // namespace

double durationSeconds(const std::string& text) {
    size_t pos = 0;
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r'))
        ++pos;
    if (!expect(text, pos, 'P'))
        return 0;
    static constexpr double Day = 86400;
    bool inTime = false;
    bool any = false;
    double total = 0;
    while (pos < text.size()) {
        // Decides what M means: months of 30 days before the T, minutes after it. "P1DT0.5H" gives
        // 86400 + 1800 = 88200.
        if (text[pos] == 'T') {
            if (inTime)
                return 0;
            inTime = true;
            ++pos;
            continue;
        }
        double value = 0;
        // Trailing white space ends the loop here, since no number starts there; the checks after
        // the loop decide whether the text was complete.
        if (!readNumber(text, pos, value) || pos >= text.size())
            break;
        const char unit = text[pos++];
        double factor = 0;
        if (!inTime) {
            switch (unit) {
            case 'Y':
                factor = 365 * Day;
                break;
            case 'M':
                factor = 30 * Day;
                break;
            case 'W':
                factor = 7 * Day;
                break;
            case 'D':
                factor = Day;
                break;
            default:
                return 0;
            }
        } else {
            switch (unit) {
            case 'H':
                factor = 3600;
                break;
            case 'M':
                factor = 60;
                break;
            case 'S':
                factor = 1;
                break;
            default:
                return 0;
            }
        }
        total += value * factor;
        any = true;
    }
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r'))
        ++pos;
    // "P" and "PT" have no component and give 0. A very long run of digits can overflow to
    // infinity, which is refused too.
    if (!any || pos != text.size() || !std::isfinite(total))
        return 0;
    return total;
}

int64_t dateTimeMsecs(const std::string& text) {
    size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!readDigits(text, pos, 4, year) || !expect(text, pos, '-') || !readDigits(text, pos, 2, month) ||
        !expect(text, pos, '-') || !readDigits(text, pos, 2, day))
        return 0;
    if (pos < text.size() && (text[pos] == 'T' || text[pos] == 't')) {
        ++pos;
        if (!readDigits(text, pos, 2, hour) || !expect(text, pos, ':') || !readDigits(text, pos, 2, minute))
            return 0;
        // The seconds may be left out. The comma operator steps past the colon before the two
        // digits are read.
        if (pos < text.size() && text[pos] == ':' && !(++pos, readDigits(text, pos, 2, second)))
            return 0;
    }
    int64_t millis = 0;
    if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        ++pos;
        // The weights are 100, 10, 1 and then 0, so ".5" gives 500 and digits after the third add
        // nothing.
        int64_t scale = 100;
        const size_t begin = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            millis += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == begin)
            return 0;
    }
    int64_t offsetMinutes = 0;
    if (pos < text.size()) {
        if (text[pos] == 'Z' || text[pos] == 'z') {
            ++pos;
        } else if (text[pos] == '+' || text[pos] == '-') {
            const int sign = text[pos] == '-' ? -1 : 1;
            ++pos;
            int oh = 0, om = 0;
            if (!readDigits(text, pos, 2, oh))
                return 0;
            // The colon and the minutes are optional: "+02:00", "+0200" and "+02" all give 120
            // minutes.
            if (pos < text.size() && text[pos] == ':')
                ++pos;
            if (pos < text.size() && !readDigits(text, pos, 2, om))
                return 0;
            if (oh > 23 || om > 59)
                return 0;
            offsetMinutes = sign * (oh * 60 + om);
        }
    }
    if (pos != text.size())
        return 0;
    // Hour 24 and second 60 are let through and carry over in the sum below, so 24:00 is midnight
    // of the next day.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 || minute > 59 || second > 60)
        return 0;
    const int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // Local time is ahead of UTC by the offset, so it is subtracted.
    // "2024-05-01T10:00:00.250+02:00" is day 19844: 1714521600 + 36000 - 7200 = 1714550400
    // seconds, and 1714550400250 with the milliseconds.
    const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetMinutes * 60;
    return seconds * 1000 + millis;
}

int64_t nowMsecs() {
    {
        std::lock_guard<std::mutex> lock(clockMutex);
        // The replacement runs with the lock held, so it must not call nowMsecs or
        // setClockForTesting itself.
        if (testClock)
            return testClock();
    }
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void setClockForTesting(std::function<int64_t()> clock) {
    std::lock_guard<std::mutex> lock(clockMutex);
    testClock = std::move(clock);
}

} // namespace dash::mpd
