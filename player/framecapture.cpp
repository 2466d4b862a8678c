/*
 * Takes a still of the HD video window in two steps: the window's picture is captured into one
 * surface, and the 2D engine then copies that over a black background into a second one, which
 * becomes the returned image. Whatever fails on the way, both surfaces are freed by their owners
 * and the caller gets null.
 */
#include "player/framecapture.h"

#include "core/log.h"
#include "kestrel/postprocessing.h"
#include "platform/nexusplatform.h"
#include "platform/nexusvideo.h"

#include <nexus_graphics2d.h>

#include <memory>

namespace Kestrel {

namespace {

constexpr int kMaxSide = 4096; // the 2D engine's limit for a surface side
constexpr int kBlitTimeoutMs = 1000;

struct SurfaceDeleter {
    void operator()(NEXUS_Surface* surface) const { NEXUS_Surface_Destroy(surface); }
};
using Surface = std::unique_ptr<NEXUS_Surface, SurfaceDeleter>;

Surface makeSurface(const QSize& size) {
    NEXUS_SurfaceCreateSettings settings;
    NEXUS_Surface_GetDefaultCreateSettings(&settings);
    settings.pixelFormat = NEXUS_PixelFormat_eA8_R8_G8_B8;
    // The cast to 16 bits loses nothing, as the caller has already limited both sides to 1 to
    // 4096.
    settings.width = uint16_t(size.width());
    settings.height = uint16_t(size.height());
    return Surface(NEXUS_Surface_Create(&settings));
}

} // namespace

NexusSurfaceImage* captureVideoFrame(const QSize& wanted) {
    NexusPlatform* platform = NexusPlatform::instance();
    NEXUS_DisplayHandle display = platform->displayHandleHD();
    NEXUS_VideoWindowHandle window = platform->videoWindowHandleHD();
    NEXUS_Graphics2DHandle graphics = platform->graphics2DHandle();
    if (!display || !window || !graphics) {
        KLOG(Warning, Video) << "frame capture: no HD display, HD video window or 2D engine";
        return nullptr;
    }
    // QSize counts as empty when either side is below 1, so 1280x0 takes the display's size, while
    // 5000x100 goes on to be refused by the limit.
    const QSize size = wanted.isEmpty() ? NexusVideo::displaySize(display) : wanted;
    if (size.width() < 1 || size.height() < 1 || size.width() > kMaxSide || size.height() > kMaxSide) {
        KLOG(Warning, Video) << "frame capture: refusing the size" << size;
        return nullptr;
    }
    Surface frame = makeSurface(size);
    Surface result = makeSurface(size);
    if (!frame || !result) {
        KLOG(Error, Video) << "frame capture: no surface of" << size;
        return nullptr;
    }
    if (NEXUS_VideoWindow_Capture(window, frame.get()) != NEXUS_SUCCESS) {
        KLOG(Warning, Video) << "frame capture: the video window shows no picture";
        return nullptr;
    }
    // The wait has to come before the return: the captured surface is destroyed there, and the
    // engine must have finished reading it. The fill is opaque black, alpha 0xFF.
    if (NEXUS_Graphics2D_Fill(graphics, result.get(), 0xFF000000u) != NEXUS_SUCCESS ||
        NEXUS_Graphics2D_Blit(graphics, frame.get(), result.get()) != NEXUS_SUCCESS ||
        !platform->waitForGraphics2D(kBlitTimeoutMs)) {
        KLOG(Error, Video) << "frame capture: the 2D engine failed";
        return nullptr;
    }
    return new NexusSurfaceImage(result.release());
}

} // namespace Kestrel
