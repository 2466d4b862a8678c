#pragma once
// Builds the segments of dash/mpd/mpd.h: resolves element URLs against a chain of base URLs and fills the
// identifiers of a SegmentTemplate text.

#include "dash/mpd/mpd.h"

#include <string>
#include <vector>

namespace dash::mpd {

/// The base URLs from the outermost (the document's location) inwards; each resolves against the one before.
using BaseUrlChain = std::vector<const IBaseUrl*>;

/// The absolute URL that `reference` names against the chain (RFC 3986). An empty reference is the base itself.
std::string resolveUrl(const BaseUrlChain& bases, const std::string& reference);

/// Whether an absolute URL may be fetched for a presentation: only "http" and "https".
bool isFetchableUrl(const std::string& url);

/// A new segment for `reference` with the range text `range` ("first-last", may be empty), or null when the URL
/// it names is not fetchable or the range is malformed.
ISegment* buildSegment(const BaseUrlChain& bases, const std::string& reference, const std::string& range);

/// Fills $RepresentationID$, $Bandwidth$, $Number$, $Time$ (each optionally with a %0Nd width) and $$.
/// An identifier that is malformed or not known stays as written.
std::string expandTemplate(const std::string& text, const std::string& representationId, uint32_t bandwidth,
                           uint64_t number, uint64_t time);

} // namespace dash::mpd
