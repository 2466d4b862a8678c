#pragma once
// Reads an MPD held in memory into the records of dash/mpd/mpd.h. No DTD or entity is expanded, nesting is
// bounded, and a document that is not well-formed XML or has no MPD root gives no document.

#include "dash/mpd/mpd.h"

#include <cstddef>

namespace dash {

class IDASHManager {
public:
    virtual ~IDASHManager() = default;
    /// Parses `size` bytes of `data` as an MPD fetched from `url` (NUL-terminated); a new document owned by the
    /// caller, or null.
    virtual mpd::IMPD* Parse(const char* url, const char* data, size_t size) = 0;
};

/// A new manager, owned by the caller.
IDASHManager* CreateDashManager();

} // namespace dash
