/*
 * Makes the URLs and byte ranges of media segments. expandTemplate turns a pattern into a
 * reference, and buildSegment resolves a reference through resolveUrl, checks the result with
 * isFetchableUrl and adds the parsed range. The functions share no state, and malformed input
 * shows as null, false or text left as written.
 */
#include "dash/mpd/segmentbuilder.h"

#include <QString>
#include <QUrl>

#include <charconv>

namespace dash::mpd {

namespace {

// Bounds the zero padding, so that a pattern cannot ask for a string of arbitrary length.
constexpr size_t MaxTemplateWidth = 32;

QUrl parsed(const std::string& text) {
    return QUrl(QString::fromStdString(text).trimmed(), QUrl::TolerantMode);
}

// The digits must fill the whole span: an empty span, a sign, a trailing character or a value
// beyond 64 bits gives false.
bool parseUnsigned(const std::string& text, size_t begin, size_t end, uint64_t& value) {
    if (begin >= end)
        return false;
    const auto result = std::from_chars(text.data() + begin, text.data() + end, value);
    return result.ec == std::errc() && result.ptr == text.data() + end;
}

// Pads but does not cut: 7 at width 5 gives "00007", 1234 at width 2 stays "1234".
std::string padded(uint64_t value, size_t width) {
    std::string digits = std::to_string(value);
    if (digits.size() < width)
        digits.insert(0, width - digits.size(), '0');
    return digits;
}

// Reads "%0Nd" (or "%Nd", "%d") between `begin` and `end`; false for anything else.
bool parseWidth(const std::string& text, size_t begin, size_t end, size_t& width) {
    width = 0;
    if (begin == end)
        return true;
    if (text[begin] != '%' || end - begin < 2 || text[end - 1] != 'd')
        return false;
    size_t pos = begin + 1;
    // The zero is only a flag. In "%05d" it is passed over and 5 is the width; "%d" and "%0d" end
    // here with width 0.
    if (pos < end - 1 && text[pos] == '0')
        ++pos;
    if (pos == end - 1)
        return true;
    uint64_t n = 0;
    if (!parseUnsigned(text, pos, end - 1, n) || n > MaxTemplateWidth)
        return false;
    width = static_cast<size_t>(n);
    return true;
}

} // namespace

std::string resolveUrl(const BaseUrlChain& bases, const std::string& reference) {
    QUrl base;
    for (const IBaseUrl* link : bases) {
        if (!link)
            continue;
        const QUrl next = parsed(link->url);
        // A location ending in "/live/a.mpd" and a base "video/" give "/live/video/"; an absolute
        // link replaces all before it.
        base = base.isEmpty() ? next : base.resolved(next);
    }
    if (reference.empty())
        return base.toString(QUrl::FullyEncoded).toStdString();
    const QUrl target = parsed(reference);
    const QUrl absolute = base.isEmpty() ? target : base.resolved(target);
    return absolute.toString(QUrl::FullyEncoded).toStdString();
}

bool isFetchableUrl(const std::string& url) {
    const QUrl parsedUrl = parsed(url);
    const QString scheme = parsedUrl.scheme().toLower();
    return parsedUrl.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !parsedUrl.host().isEmpty();
}

ISegment* buildSegment(const BaseUrlChain& bases, const std::string& reference, const std::string& range) {
    auto segment = std::make_unique<ISegment>();
    segment->uri = resolveUrl(bases, reference);
    if (!isFetchableUrl(segment->uri))
        return nullptr;
    if (!range.empty()) {
        const size_t dash = range.find('-');
        uint64_t first = 0, last = 0;
        // Both ends are required: "0-499" gives 0 and 499, while "500-", "-500" and "9-5" give
        // null, and the unique_ptr frees the segment.
        if (dash == std::string::npos || !parseUnsigned(range, 0, dash, first) ||
            !parseUnsigned(range, dash + 1, range.size(), last) || last < first)
            return nullptr;
        segment->hasByteRange = true;
        segment->range = range;
        segment->startByte = first;
        segment->endByte = last;
    }
    return segment.release();
}

std::string expandTemplate(const std::string& text, const std::string& representationId, uint32_t bandwidth,
                           uint64_t number, uint64_t time) {
    // With number 7, "seg-$Number%05d$.m4s" becomes "seg-00007.m4s". Inserted values go straight
    // to `out` and are not searched for '$' again.
    std::string out;
    out.reserve(text.size() + 16);
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t open = text.find('$', pos);
        if (open == std::string::npos) {
            out.append(text, pos, std::string::npos);
            break;
        }
        out.append(text, pos, open - pos);
        const size_t close = text.find('$', open + 1);
        if (close == std::string::npos) {
            out.append(text, open, std::string::npos);
            break;
        }
        if (close == open + 1) {
            out += '$';
            pos = close + 1;
            continue;
        }
        const std::string body = text.substr(open + 1, close - open - 1);
        const size_t percent = body.find('%');
        const std::string name = body.substr(0, percent);
        size_t width = 0;
        const bool formatOk =
            parseWidth(body, percent == std::string::npos ? body.size() : percent, body.size(), width);
        // RepresentationID is text and takes no width; with one it stays as written.
        if (formatOk && name == "RepresentationID" && percent == std::string::npos) {
            out += representationId;
        } else if (formatOk && name == "Number") {
            out += padded(number, width);
        } else if (formatOk && name == "Time") {
            out += padded(time, width);
        } else if (formatOk && name == "Bandwidth") {
            out += padded(bandwidth, width);
        } else {
            // Not an identifier: keep the first '$' and look again from the second.
            out += '$';
            // The second '$' may open a real identifier: in "$foo$Number$" the text "$foo" is kept
            // and Number is still filled.
            pos = open + 1;
            continue;
        }
        pos = close + 1;
    }
    return out;
}

} // namespace dash::mpd
