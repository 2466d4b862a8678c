/*
 * Routes FFmpeg's log output into Qt and translates FFmpeg's error codes, channel layouts and
 * sample formats into the library's own terms. `ffmpegInit` installs `logCallback`, which from
 * then on receives FFmpeg's messages and drops those above the level that `setFFMPEGLogLevel`
 * stored in FFmpeg. The conversions keep no state and can be called at any time.
 */
#include "ffmpeg/ffmpegglue.h"

#include "core/main.h"

#include <QDebug>

#include <cctype>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace Kestrel {

namespace {

constexpr int kLineSize = 1024;
constexpr int kErrorTextSize = 256;

// FFmpeg's print-prefix state between lines, kept per thread so that two threads' lines do not cut each other.
thread_local int t_printPrefix = 1;

void logCallback(void* context, int level, const char* format, va_list arguments) {
    // A custom callback gets messages of every level, so the filtering is done here; a larger
    // number means a more verbose message.
    if (av_log_get_level() < level)
        return;
    char line[kLineSize];
    av_log_format_line(context, level, format, arguments, line, sizeof line, &t_printPrefix);
    size_t length = std::strlen(line);
    // `qDebug` ends the line itself, so FFmpeg's trailing newline would leave a blank one. The
    // cast matters because `isspace` is undefined for negative `char` values.
    while (length > 0 && std::isspace(static_cast<unsigned char>(line[length - 1])))
        --length;
    line[length] = '\0';
    qDebug("%s", line);
}

} // namespace

bool ffmpegInit() {
    av_log_set_callback(&logCallback);
    return true;
}

int ffmpegDestroy() {
    return 0;
}

void setFFMPEGLogLevel(int level) {
    const QByteArray wanted = qgetenv("FFMPEG_LOG_LEVEL").trimmed().toUpper();
    if (wanted == "DEBUG")
        level = AV_LOG_DEBUG;
    else if (wanted == "WARNING")
        level = AV_LOG_WARNING;
    else if (wanted == "ERROR")
        level = AV_LOG_ERROR;
    // Any other value of the variable, or none, leaves the caller's `level` in force.
    av_log_set_level(level);
}

QString ffmpegErrorToString(int code) {
    char text[kErrorTextSize];
    if (av_strerror(code, text, sizeof text) < 0)
        return QString::asprintf("ffmpeg error #%x", unsigned(code));
    text[sizeof text - 1] = '\0';
    return QString::fromUtf8(text);
}

// Matched against FFmpeg's own constants, so a 2.1 stream (L R LFE) reports 2.1 and a 3.1 stream 3.1.
int fromFfmpegChannelsLayout(std::uint64_t layout) {
    static const std::uint64_t layouts[] = {
        AV_CH_LAYOUT_MONO,    AV_CH_LAYOUT_STEREO,       AV_CH_LAYOUT_2POINT1,        AV_CH_LAYOUT_SURROUND,
        AV_CH_LAYOUT_3POINT1, AV_CH_LAYOUT_2_2,          AV_CH_LAYOUT_QUAD,           AV_CH_LAYOUT_5POINT0,
        AV_CH_LAYOUT_5POINT1, AV_CH_LAYOUT_5POINT0_BACK, AV_CH_LAYOUT_5POINT1_BACK,   AV_CH_LAYOUT_7POINT0,
        AV_CH_LAYOUT_7POINT1, AV_CH_LAYOUT_7POINT1_WIDE, AV_CH_LAYOUT_STEREO_DOWNMIX,
    };
    // The position in the table plus one is the result, so the order of the entries is fixed:
    // stereo at index 1 gives 2, `AV_CH_LAYOUT_5POINT1` at index 8 gives 9.
    for (std::size_t i = 0; i < sizeof layouts / sizeof layouts[0]; ++i) {
        if (layouts[i] == layout)
            return int(i) + 1;
    }
    return 0;
}

int fromFfmpegSampleFmt(AVSampleFormat format) {
    switch (format) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_DBL:
        return int(format) + 1;
    default:
        return 0;
    }
}

bool Main::initFfmpeg() {
    return ffmpegInit();
}

void Main::releaseFfmpeg() {
    ffmpegDestroy();
}

} // namespace Kestrel
