#pragma once

#include "global.h"

namespace Kestrel {

/// The graphics resolution given to `Kestrel::init`, as a line count.
enum GfxResolution : int {
    Gfx480 = 480,
    Gfx576 = 576,
    Gfx720 = 720,
    Gfx1080 = 1080,
};

/// A graphics surface of the library.
class KESTREL_EXPORT Bitmap {
public:
    /// Pixel formats of graphics surfaces; 2 is the preferred format of the main graphics layer.
    enum Format : int {
        FormatInvalid = 0,
        FormatARGB4444 = 1,
        FormatARGB8888 = 2,
    };
};

/// Brings the library up: on the first call the board (when the "nexus" kernel module is loaded) and FFmpeg; later
/// calls are only counted. The main graphics layer gets the format the box prefers. Returns false when the board or
/// FFmpeg could not be brought up, and keeps returning the first call's result. Call it from the application's thread.
KESTREL_EXPORT bool init(GfxResolution resolution);
/// The same with an explicit graphics layer format (accepted, not used).
KESTREL_EXPORT bool init(GfxResolution resolution, Bitmap::Format format);
/// Destroys the library's services when it was initialised; they come back on their next use. Leaves the board
/// and FFmpeg up (they go at process exit). Always 0.
KESTREL_EXPORT int cleanup();

/// The native window for 3D graphics clients; null, as this library creates none.
KESTREL_EXPORT void* getNativeWindowHandle();
/// The graphics resolution given to the first `init`; 720 before it.
KESTREL_EXPORT GfxResolution gfxResolutionNativeWindow();

} // namespace Kestrel
