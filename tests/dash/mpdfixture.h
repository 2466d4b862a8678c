#pragma once
// Hand-written MPDs parsed in memory, for the reader, addressing and receiver tests.

#include "dash/mpd/mpd.h"
#include "dash/mpd/mpdreader.h"

#include <memory>
#include <string>

namespace Kestrel::TestSupport {

inline std::unique_ptr<dash::mpd::IMPD> parseMpd(const std::string& xml,
                                                 const char* url = "http://127.0.0.1:8080/show/manifest.mpd") {
    std::unique_ptr<dash::IDASHManager> manager(dash::CreateDashManager());
    return std::unique_ptr<dash::mpd::IMPD>(manager->Parse(url, xml.data(), xml.size()));
}

/// A one-period MPD of `type` whose only adaptation set holds `representations` (XML text).
inline std::string mpdWith(const std::string& representations, const std::string& mpdAttributes = {},
                           const std::string& periodAttributes = {}, const std::string& setContent = {}) {
    return "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" " + mpdAttributes +
           ">\n<Period id=\"p0\" " + periodAttributes + ">\n<AdaptationSet id=\"1\" mimeType=\"video/mp4\">\n" +
           setContent + representations + "</AdaptationSet>\n</Period>\n</MPD>\n";
}

} // namespace Kestrel::TestSupport
