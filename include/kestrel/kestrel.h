#pragma once

#include "global.h"

namespace Kestrel {

/// A graphics surface of the library.
class KESTREL_EXPORT Bitmap {
public:
    /// Pixel formats of graphics surfaces; 2 is the preferred format of the main graphics layer.
    enum Format {
        FormatInvalid = 0,
        FormatARGB4444 = 1,
        FormatARGB8888 = 2,
    };
};

} // namespace Kestrel
