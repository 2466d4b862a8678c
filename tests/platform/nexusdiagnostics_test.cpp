/*
 * Checks the text that Nexus codes, codecs and settings turn into, as returned strings and as
 * printed into a log message. The printed form goes through one helper, which logs a value to
 * stdout and hands back what was captured.
 */
#include "platform/nexusdiagnostics.h"

#include <gtest/gtest.h>

using namespace Kestrel;

namespace {

// Puts the value between x and y, which shows the spacing its printer leaves and that the message
// still takes text afterwards. Without the marker the whole capture comes back, so a failed
// comparison shows it.
template <typename T>
std::string recordText(const T& value) {
    testing::internal::CaptureStdout();
    {
        // The inner block destroys the message before the flush, so text written at its end is
        // captured too.
        LogMessage m(Log::Info, Log::Video, Q_FUNC_INFO);
        m << "x";
        m = m << value;
        m << "y";
    }
    fflush(stdout);
    const std::string line = testing::internal::GetCapturedStdout();
    const std::string marker = "video/info : ";
    const auto at = line.find(marker);
    return at == std::string::npos ? line : line.substr(at + marker.size(), line.size() - at - marker.size() - 1);
}

TEST(NexusDiagnostics, TextsOfCodesAndCodecs) {
    struct Row {
        QString actual;
        const char* expected;
    };
    // Numbers without a name come back as unsigned decimals, 4294967295 and not -1, except for
    // video codecs, where 18 gives "Unknown".
    const Row rows[] = {
        {nexusErrorToString(0), "success"},
        {nexusErrorToString(2), "parameter is invalid"},
        {nexusErrorToString(10), "no resource available"},
        {nexusErrorToString(11), "11"},
        {nexusErrorToString(4294967295u), "4294967295"},
        {nexusAudioCodecToString(NEXUS_AudioCodec(21)), "21"},
        {nexusAudioCodecToString(NEXUS_AudioCodec_eAc3Plus), "Ac3Plus"},
        {nexusAudioCodecToString(NEXUS_AudioCodec(39)), "NexusCodecMax"},
        {nexusAudioCodecToString(NEXUS_AudioCodec(40)), "40"},
        {nexusVideoCodecToString(NEXUS_VideoCodec(0)), "Unknown"},
        {nexusVideoCodecToString(NEXUS_VideoCodec_eMotionJpeg), "MotionJpeg"},
        {nexusVideoCodecToString(NEXUS_VideoCodec(18)), "Unknown"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.actual, QString::fromLatin1(row.expected));
}

TEST(NexusDiagnostics, Printers) {
    EXPECT_EQ(recordText(NEXUS_Rect{10, 20, 1280, 720}), "x NEXUS_Rect(10,20 1280x720) y ");
    EXPECT_EQ(recordText(NEXUS_VideoDecoderDecodeMode(7)), "x  NEXUS_VideoDecoderDecodeMode_eAll y ");
    EXPECT_EQ(recordText(NEXUS_VideoDecoderReorderingMode(7)), "x  ??? y ");
    EXPECT_EQ(recordText(NEXUS_TsmMode_eEnabled), "x  NEXUS_TsmMode_eEnabled y ");
    NEXUS_VideoWindowSettings settings{};
    settings.position = {0, 0, 1920, 1080};
    settings.sourceClip = {1, 2, 3, 4};
    const std::string window = recordText(settings);
    EXPECT_NE(window.find("NEXUS_VideoWindowSettings"), std::string::npos);
    EXPECT_NE(window.find("\tposition NEXUS_Rect(0,0 1920x1080)"), std::string::npos);
    // The clip is filled as 1, 2, 3, 4 but printed with its second and third members swapped.
    EXPECT_NE(window.find("\tsourceClip 1 3 2 4"), std::string::npos);
}

} // namespace
