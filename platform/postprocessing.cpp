#include <kestrel/postprocessing.h>

#include "core/singleton.h"

#include <nexus_graphics2d.h>

namespace Kestrel {

KESTREL_SINGLETON(PostProcessing)

void PostProcessing::setDeblockingMode(DeblockingMode) {}

PostProcessing::DeblockingMode PostProcessing::deblockingMode() const {
    return DeblockingUnsupported;
}

void PostProcessing::setIQIFilterPreset(IQIFilter, IQIFilterPreset) {}

PostProcessing::IQIFilterPreset PostProcessing::currentIQIFilterPreset(IQIFilter) const {
    return IqiPresetOff;
}

void PostProcessing::enableIQIDemoMode(bool) {}

namespace {

void destroySurface(void* surface) {
    NEXUS_Surface_Destroy(static_cast<NEXUS_Surface*>(surface));
}

QImage imageOver(NEXUS_Surface* surface) {
    NEXUS_SurfaceMemory memory{};
    if (!surface || NEXUS_Surface_GetMemory(surface, &memory) != NEXUS_SUCCESS) {
        if (surface)
            NEXUS_Surface_Destroy(surface);
        return QImage();
    }
    NEXUS_SurfaceCreateSettings settings;
    NEXUS_Surface_GetCreateSettings(surface, &settings);
    return QImage(static_cast<uchar*>(memory.buffer), settings.width, settings.height, int(memory.pitch),
                  QImage::Format_ARGB32, &destroySurface, surface);
}

} // namespace

NexusSurfaceImage::NexusSurfaceImage(NEXUS_Surface* surface)
    : QImage(imageOver(surface))
    , m_surface(surface) {}

// The surface is freed by the pixels' clean-up function, exactly once, when the last sharing QImage goes.
NexusSurfaceImage::~NexusSurfaceImage() = default;

} // namespace Kestrel
