/*
 * Runs VideoParamsValidator over a table of hand-made video streams and checks both its verdict
 * and the messages it logs. For each row, checkLogging copies the values into a StreamFixture,
 * captures stderr around the check and strips the log prefixes, so the test can compare plain
 * text. The same validator serves every row, which also shows that no verdict depends on an
 * earlier stream.
 */
#include "packet_streamfixture.h"

#include "ffmpeg/videoparamsvalidator.h"

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

using namespace Kestrel;
using namespace Kestrel::PacketTest;

namespace {

struct Stream {
    AVCodecID codec;
    // Numbered as in FFmpeg's codec parameters. H.264 levels are ten times the printed number, so
    // 41 is 4.1; profile 578 is Baseline's 66 plus the constrained flag 512; -99 means unknown.
    int profile, level, width, height;
    // {0, 0} stands for an unknown rate. One row gives only baseRate and expects no complaint
    // about a missing rate, so the check has to fall back on it.
    AVRational avgRate, baseRate;
};

/// Checks one stream and returns the result with the text lines the check logged, in order.
bool checkLogging(VideoParamsValidator& validator, const Stream& s, QStringList* lines) {
    StreamFixture fixture(AVMEDIA_TYPE_VIDEO, s.codec);
    fixture.par()->profile = s.profile;
    fixture.par()->level = s.level;
    fixture.par()->width = s.width;
    fixture.par()->height = s.height;
    fixture.stream()->avg_frame_rate = s.avgRate;
    fixture.stream()->r_frame_rate = s.baseRate;
    // Capturing starts after the fixture is filled in, so only output written during the check is
    // collected.
    testing::internal::CaptureStderr();
    const bool result = validator.check(fixture.stream());
    const QString err = QString::fromStdString(testing::internal::GetCapturedStderr());
    lines->clear();
    for (const QString& line : err.split('\n', Qt::SkipEmptyParts)) {
        // Lines without this marker are dropped. The separator is searched from the marker on, so
        // one earlier in the prefix does no harm: "x : y injector/z : - frame rate not detected"
        // gives "- frame rate not detected".
        const int at = line.indexOf(QLatin1String(" injector/"));
        if (at >= 0)
            *lines << line.mid(line.indexOf(QLatin1String(" : "), at) + 3).trimmed();
    }
    return result;
}

const QString kIssues = "Detected video codec issues:";

} // namespace

TEST(PacketVideoValidator, JudgesProfileLevelRateAndSize) {
    const AVRational none = {0, 0};
    // The verdict and the lines are checked separately, since one does not imply the other: the
    // row without a frame rate is supported and still logs two lines.
    struct Row {
        const char* name;
        Stream stream;
        bool supported;
        QStringList lines;
    };
    // Several rows differ from a neighbour in one value, so a changed verdict points to one rule.
    // The first two differ only in level, 41 against 42, and the two Main 3.0 rows only in frame
    // rate.
    const Row rows[] = {
        {"H.264 High 4.1 1080p25", {AV_CODEC_ID_H264, 100, 41, 1920, 1080, {25, 1}, none}, true, {}},
        {"H.264 High 4.2",
         {AV_CODEC_ID_H264, 100, 42, 1920, 1080, {25, 1}, none},
         false,
         {kIssues, "- unsupported video codec level (video may not play at all)"}},
        // 30000/1001 is 29 whole frames: more than 25, so 576 lines are too many.
        {"H.264 Main 3.0 576 lines at 29.97",
         {AV_CODEC_ID_H264, 77, 30, 720, 576, {30000, 1001}, none},
         false,
         {kIssues, "- unsupported resoultion (video may have artifacts)"}},
        {"H.264 Main 3.0 576 lines at 25", {AV_CODEC_ID_H264, 77, 30, 720, 576, {25, 1}, none}, true, {}},
        {"H.264 Baseline 3.1",
         {AV_CODEC_ID_H264, 66, 31, 640, 480, {25, 1}, none},
         false,
         {kIssues, "- unsupported video codec level (video may not play at all)"}},
        {"H.264 Constrained Baseline 3.0 from the base rate",
         {AV_CODEC_ID_H264, 578, 30, 720, 480, none, {30, 1}},
         true,
         {}},
        {"H.264 High 4.0 at 50",
         {AV_CODEC_ID_H264, 100, 40, 1920, 1080, {50, 1}, none},
         false,
         {kIssues, "- unsupported framerate (video may jitter)"}},
        {"MPEG-2 Main Main 576 lines at 30",
         {AV_CODEC_ID_MPEG2VIDEO, 4, 8, 720, 576, {30, 1}, none},
         false,
         {kIssues, "- unsupported resoultion (video may have artifacts)"}},
        {"MPEG-2 Main High 1080i", {AV_CODEC_ID_MPEG2VIDEO, 4, 4, 1920, 1080, {25, 1}, none}, true, {}},
        {"MPEG-2 unknown profile",
         {AV_CODEC_ID_MPEG2VIDEO, -99, 8, 720, 576, {25, 1}, none},
         false,
         {kIssues, "- video codec profile not detected"}},
        // No rate: the rate and size checks pass whatever the size.
        {"no frame rate",
         {AV_CODEC_ID_H264, 100, 41, 4096, 2160, none, none},
         true,
         {kIssues, "- frame rate not detected"}},
        {"profile and level both unsupported: the profile is told",
         {AV_CODEC_ID_H264, 88, 99, 1920, 1080, {25, 1}, none},
         false,
         {kIssues, "- unsupported video codec profile (video may not play at all)"}},
        {"MPEG-4 ASP level 5 576 lines at 25", {AV_CODEC_ID_MPEG4, 15, 5, 720, 576, {25, 1}, none}, true, {}},
        {"MPEG-4 Simple",
         {AV_CODEC_ID_MPEG4, 0, 1, 176, 144, {15, 1}, none},
         false,
         {kIssues, "- unsupported video codec profile (video may not play at all)"}},
        {"VC-1 Complex",
         {AV_CODEC_ID_VC1, 2, 0, 640, 480, {25, 1}, none},
         false,
         {kIssues, "- unsupported video codec profile (video may not play at all)"}},
        {"VC-1 Simple CIF at 15", {AV_CODEC_ID_VC1, 0, 0, 352, 288, {15, 1}, none}, true, {}},
        {"MPEG-1 with unknown profile and level",
         {AV_CODEC_ID_MPEG1VIDEO, -99, -99, 352, 288, {25, 1}, none},
         false,
         {kIssues, "- video codec profile not detected", "- video codec level not detected"}},
        {"a codec the decoder lacks",
         {AV_CODEC_ID_HEVC, 1, 120, 1920, 1080, {25, 1}, none},
         false,
         {"- video codec not supported (no video)"}},
    };
    VideoParamsValidator validator;
    // HEVC is left out on purpose of the last row, which expects the single line about an
    // unsupported codec and no issues heading.
    validator.setSupportedCodecs({CodecType_Video_H264, CodecType_Video_MPEG2, CodecType_Video_MPEG1,
                                  CodecType_Video_MPEG4Part2, CodecType_Video_VC1});
    // One validator for all rows: a stream is judged by itself, whatever came before it.
    for (const Row& row : rows) {
        QStringList lines;
        EXPECT_EQ(checkLogging(validator, row.stream, &lines), row.supported) << row.name;
        // Joining makes one comparison cover the text, number and order of the lines, and
        // std::string lets a failure print readably.
        EXPECT_EQ(lines.join('|').toStdString(), row.lines.join('|').toStdString()) << row.name;
    }
    // A null stream has to be refused, not dereferenced.
    EXPECT_FALSE(validator.check(nullptr));
}
