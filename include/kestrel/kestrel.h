#pragma once

#include "global.h"

namespace Kestrel {

/// The graphics resolution given to `Kestrel::init`, as a line count.
enum GfxResolution {
    Gfx480 = 480,
    Gfx576 = 576,
    Gfx720 = 720,
    Gfx1080 = 1080,
};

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
