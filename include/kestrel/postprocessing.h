#pragma once

#include <kestrel/global.h>

#include <QImage>

struct NEXUS_Surface;

namespace Kestrel {

/// Video post-processing settings. This box offers none: setters change nothing and getters give fixed values.
class KESTREL_EXPORT PostProcessing {
public:
    enum DeblockingMode : int { DeblockingUnsupported = -1, DeblockingOff = 0, DeblockingOn = 1 };
    enum IQIFilter : int { IqiMosquitoNoise = 0, IqiBlockNoise = 1, IqiContourNoise = 2 };
    enum IQIFilterPreset : int { IqiPresetOff = 0, IqiPresetLow = 1, IqiPresetMedium = 2, IqiPresetHigh = 3 };

    /// The service, created on first use.
    static PostProcessing* instance();
    /// Deletes the service; harmless without one.
    static void destroyInstance();

    /// Does nothing.
    void setDeblockingMode(DeblockingMode mode);
    /// Always DeblockingUnsupported.
    DeblockingMode deblockingMode() const;
    /// Does nothing.
    void setIQIFilterPreset(IQIFilter filter, IQIFilterPreset preset);
    /// Always IqiPresetOff.
    IQIFilterPreset currentIQIFilterPreset(IQIFilter filter) const;
    /// Does nothing.
    void enableIQIDemoMode(bool enable);

private:
    PostProcessing() = default;
};

/// A picture whose pixels live in a platform graphics surface, which it owns: the surface goes when the last
/// QImage sharing the pixels goes, so copies stay valid on their own.
class KESTREL_EXPORT NexusSurfaceImage : public QImage {
public:
    /// Wraps `surface` (32-bit ARGB) without copying and takes it over.
    explicit NexusSurfaceImage(NEXUS_Surface* surface);
    ~NexusSurfaceImage() override;
    NEXUS_Surface* surface() const { return m_surface; }

private:
    NEXUS_Surface* m_surface;
};

} // namespace Kestrel
