/*
 * Checks that an image wrapped around a Nexus surface shares the surface's lifetime with its
 * copies, and that post-processing answers with fixed values whatever is set.
 */
#include <kestrel/postprocessing.h>

#include "platform/nexusplatform.h"

#include <nexus_sim.h>

#include <gtest/gtest.h>

using namespace Kestrel;

namespace {

// The pixel format stays at the default, which the image below reports as ARGB32. The image takes
// over the surface, so the caller does not destroy it.
NEXUS_SurfaceHandle makeSurface() {
    NEXUS_SurfaceCreateSettings settings;
    NEXUS_Surface_GetDefaultCreateSettings(&settings);
    settings.width = 64;
    settings.height = 32;
    return NEXUS_Surface_Create(&settings);
}

// A copy that outlives the image keeps its pixels; the surface goes once, with the last copy.
TEST(NexusSurfaceImage, SurfaceLivesAsLongAsTheLastSharingImage) {
    QImage copy;
    {
        NexusSurfaceImage image(makeSurface());
        ASSERT_EQ(image.size(), QSize(64, 32));
        EXPECT_EQ(image.format(), QImage::Format_ARGB32);
        image.fill(qRgb(10, 20, 30));
        // Assigning a QImage shares the pixels instead of copying them, so the surface now has two
        // users.
        copy = image;
    }
    // The expected counts are running totals: 0 while the copy lives, 1 after it, 2 after the
    // unshared image.
    EXPECT_EQ(NexusSim_CallCount("NEXUS_Surface_Destroy"), 0u);
    EXPECT_EQ(copy.pixel(5, 5), qRgb(10, 20, 30));
    copy = QImage();
    EXPECT_EQ(NexusSim_CallCount("NEXUS_Surface_Destroy"), 1u);

    { NexusSurfaceImage alone(makeSurface()); }
    EXPECT_EQ(NexusSim_CallCount("NEXUS_Surface_Destroy"), 2u);
}

TEST(PostProcessing, AnswersWithFixedValues) {
    PostProcessing* pp = PostProcessing::instance();
    pp->setDeblockingMode(PostProcessing::DeblockingOn);
    EXPECT_EQ(pp->deblockingMode(), PostProcessing::DeblockingUnsupported);
    pp->setIQIFilterPreset(PostProcessing::IqiBlockNoise, PostProcessing::IqiPresetHigh);
    EXPECT_EQ(pp->currentIQIFilterPreset(PostProcessing::IqiBlockNoise), PostProcessing::IqiPresetOff);
    PostProcessing::destroyInstance();
    PostProcessing::destroyInstance();
    // After being destroyed twice, the singleton is created anew on request.
    EXPECT_NE(PostProcessing::instance(), nullptr);
}

} // namespace
