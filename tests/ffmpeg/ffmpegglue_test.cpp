/*
 * Checks the FFmpeg glue functions directly, without playing media: channel masks, sample formats
 * and error codes map to fixed values or texts, and log lines pass from av_log to Qt's message
 * handler. The log level is process-wide FFmpeg state, so the tests that depend on it set it
 * themselves.
 */
#include "ffmpeg/ffmpegglue.h"

#include <QStringList>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <cstdlib>

using namespace Kestrel;

namespace {

// Qt takes a plain function pointer as handler, so the lines are collected in a global; nothing
// clears it between tests.
QStringList g_messages;
void captureMessages(QtMsgType, const QMessageLogContext&, const QString& message) {
    g_messages << message;
}

} // namespace

TEST(FfmpegGlue, ChannelLayoutsMatchExactly) {
    struct Row {
        std::uint64_t mask;
        int value;
    };
    // A mask with no exact match gives 0, as does an empty one.
    const Row rows[] = {{0x4, 1},   {0x3, 2},    {AV_CH_LAYOUT_2POINT1, 3}, {AV_CH_LAYOUT_3POINT1, 5},
                        {0x60F, 9}, {0x6CF, 14}, {0x60000000, 15},          {0x103 | 0x800, 0},
                        {0, 0}};
    for (const Row& row : rows)
        EXPECT_EQ(fromFfmpegChannelsLayout(row.mask), row.value) << std::hex << row.mask;
}

TEST(FfmpegGlue, OnlyPackedSampleFormatsHaveAValue) {
    EXPECT_EQ(fromFfmpegSampleFmt(AV_SAMPLE_FMT_NONE), 0);
    EXPECT_EQ(fromFfmpegSampleFmt(AV_SAMPLE_FMT_U8), 1);
    EXPECT_EQ(fromFfmpegSampleFmt(AV_SAMPLE_FMT_FLT), 4);
    EXPECT_EQ(fromFfmpegSampleFmt(AV_SAMPLE_FMT_DBL), 5);
    EXPECT_EQ(fromFfmpegSampleFmt(AV_SAMPLE_FMT_FLTP), 0);
}

TEST(FfmpegGlue, ErrorTexts) {
    EXPECT_EQ(ffmpegErrorToString(AVERROR_EOF), QString("End of file"));
    // The number is the code's 32 bits as unsigned hex: 0x100000000 - 0x7abcdef0 = 0x85432110.
    EXPECT_EQ(ffmpegErrorToString(-0x7abcdef0), QString("ffmpeg error #85432110"));
}

TEST(FfmpegGlue, LogLinesGoToQtWithoutTrailingBlanksAndAboveTheLevelNot) {
    ASSERT_TRUE(ffmpegInit());
    // Installed after the init, so that messages from it don't enter the exact comparison below.
    qInstallMessageHandler(&captureMessages);
    av_log_set_level(AV_LOG_WARNING);
    av_log(nullptr, AV_LOG_ERROR, "broken packet %d \n  \n", 7);
    av_log(nullptr, AV_LOG_DEBUG, "chatter\n");
    qInstallMessageHandler(nullptr);
    EXPECT_EQ(g_messages, QStringList{"broken packet 7"});
    EXPECT_EQ(ffmpegDestroy(), 0);
}

TEST(FfmpegGlue, EnvironmentOverridesTheLogLevel) {
    struct Row {
        const char* value;
        int level;
    };
    // Case and surrounding blanks don't matter; an unknown or empty value leaves the level passed
    // as argument.
    const Row rows[] = {{" debug ", AV_LOG_DEBUG},
                        {"Warning", AV_LOG_WARNING},
                        {"ERROR", AV_LOG_ERROR},
                        {"loud", AV_LOG_INFO},
                        {"", AV_LOG_INFO}};
    for (const Row& row : rows) {
        // The last argument overwrites the previous row's value.
        setenv("FFMPEG_LOG_LEVEL", row.value, 1);
        setFFMPEGLogLevel(AV_LOG_INFO);
        EXPECT_EQ(av_log_get_level(), row.level) << row.value;
    }
    unsetenv("FFMPEG_LOG_LEVEL");
}
