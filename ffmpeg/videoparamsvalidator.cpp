/*
 * Judges a video stream against tables of profile, level, frame rate and picture size. check
 * refuses unlisted codecs, clears earlier findings and notes the frame rate, which must be known
 * before the codec's own check runs because the tables choose size limits by it. Those checks only
 * set flags and limits; check then compares the picture with the limits, logs the findings and
 * combines the flags into its answer. Codecs without a table are held to a detected profile and
 * level alone.
 */
#include "ffmpeg/videoparamsvalidator.h"

#include "core/log.h"
#include "injectors/codecinfo.h"
#include "kestrel/sysinfo.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <limits>

namespace Kestrel {

namespace {

constexpr int kUnknown = FF_PROFILE_UNKNOWN; // also FF_LEVEL_UNKNOWN

enum Mpeg2 { Mpeg2_Main = 4, Mpeg2_Simple = 5, Mpeg2_LevelHigh = 4, Mpeg2_LevelHigh1440 = 6, Mpeg2_LevelMain = 8 };
enum Mpeg4 { Mpeg4_AdvancedSimple = 15 };
enum H264 { H264_Baseline = 66, H264_Main = 77, H264_High = 100, H264_ConstrainedBaseline = 578 };
enum Vc1 { Vc1_Simple = 0, Vc1_Main = 1, Vc1_Advanced = 3 };

/// Whole frames per second of a rate; -1 when it is unknown.
double wholeFrames(AVRational rate) {
    // The fraction is cut off, so 30000/1001 counts as 29 and 24000/1001 as 23, both within the
    // limits of 30 and 25. An unset rate such as 0/0 or 0/1 gives -1, with no division.
    if (rate.den < 1 || rate.num == 0)
        return -1.0;
    return double(rate.num / rate.den); // NOLINT(bugprone-integer-division): whole frames
}

} // namespace

VideoParamsValidator::VideoParamsValidator() {
    // Replaces the zero size limits of the member initialisers with the largest int, meaning no
    // limit.
    reset();
}

bool VideoParamsValidator::reset() {
    m_profileNotDetected = false;
    m_levelNotDetected = false;
    m_profileSupported = true;
    m_levelSupported = true;
    m_frameRateSupported = true;
    m_resolutionSupported = true;
    m_maxWidth = std::numeric_limits<int>::max();
    m_maxHeight = std::numeric_limits<int>::max();
    m_frameRate = -1.0;
    return true;
}

bool VideoParamsValidator::check(const AVStream* stream) {
    if (!stream)
        return false;
    const AVCodecParameters* par = stream->codecpar;
    if (!m_supportedCodecs.contains(CodecInfo::ffmpegCodecToKestrelCodec(par->codec_id))) {
        KLOG(Error, Injector) << "- video codec not supported (no video)";
        return false;
    }
    // Each stream is judged on its own: nothing found in an earlier one carries over.
    reset();
    m_profileNotDetected = par->profile == kUnknown;
    m_levelNotDetected = par->level == kUnknown;
    m_frameRate = wholeFrames(stream->avg_frame_rate);
    // The average rate is preferred; the stream's base rate serves only when the average is
    // unknown.
    if (m_frameRate < 0)
        m_frameRate = wholeFrames(stream->r_frame_rate);

    switch (par->codec_id) {
    case AV_CODEC_ID_MPEG2VIDEO:
        checkMPEG2(stream);
        break;
    case AV_CODEC_ID_MPEG4:
        checkMPEG4(stream);
        break;
    case AV_CODEC_ID_H264:
        checkH264(stream);
        break;
    case AV_CODEC_ID_VC1:
        checkVC1(stream);
        break;
    default:
        break;
    }
    // An unknown rate is -1 and so passes each "at most" test, choosing the size limits of the
    // lowest rate. As that choice rests on nothing, neither rate nor size is held against the
    // stream: 1920x1080 passes even where the limit came out as 720x576.
    const bool noRate = m_frameRate < 0;
    m_frameRateSupported = m_frameRateSupported || noRate;
    m_resolutionSupported = (par->width <= m_maxWidth && par->height <= m_maxHeight) || noRate;
    logFindings();
    // A profile or level that was not detected fails the check, whereas an unknown frame rate
    // alone does not.
    return !m_profileNotDetected && !m_levelNotDetected && m_profileSupported && m_levelSupported &&
           m_resolutionSupported && m_frameRateSupported;
}

void VideoParamsValidator::logFindings() const {
    const bool noRate = m_frameRate < 0;
    if (!(m_profileNotDetected || m_levelNotDetected || noRate || !m_profileSupported || !m_levelSupported ||
          !m_frameRateSupported || !m_resolutionSupported))
        return;
    KLOG(Warning, Injector) << "Detected video codec issues:";
    if (m_profileNotDetected)
        KLOG(Warning, Injector) << " - video codec profile not detected";
    if (m_levelNotDetected)
        KLOG(Warning, Injector) << " - video codec level not detected";
    if (noRate)
        KLOG(Warning, Injector) << " - frame rate not detected";
    // Only the first unsupported property is logged, from gravest to mildest, while each
    // undetected one above has its own line.
    if (!m_profileSupported)
        KLOG(Warning, Injector) << " - unsupported video codec profile (video may not play at all)";
    else if (!m_levelSupported)
        KLOG(Warning, Injector) << " - unsupported video codec level (video may not play at all)";
    else if (!m_frameRateSupported)
        KLOG(Warning, Injector) << " - unsupported framerate (video may jitter)";
    else if (!m_resolutionSupported)
        KLOG(Warning, Injector) << " - unsupported resoultion (video may have artifacts)";
}

void VideoParamsValidator::limitFor(double maxRate, int width, int height) {
    // Too high a rate leaves the size limits untouched, so the picture size is not blamed as well:
    // H.264 level 40 at 50 frames a second fails on the rate alone.
    if (m_frameRate > maxRate) {
        m_frameRateSupported = false;
        return;
    }
    m_maxWidth = width;
    m_maxHeight = height;
}

// At 25 frames a second the limit is 720x576, at 29 it is 720x480, and at 50 the rate is
// unsupported with the height left unlimited.
void VideoParamsValidator::width720Rule() {
    m_maxWidth = 720;
    if (m_frameRate <= 25)
        m_maxHeight = 576;
    else if (m_frameRate <= 30)
        m_maxHeight = 480;
    else
        m_frameRateSupported = false;
}

void VideoParamsValidator::checkMPEG2(const AVStream* stream) {
    const int profile = stream->codecpar->profile;
    const int level = stream->codecpar->level;
    if (profile == Mpeg2_Main) {
        // FFmpeg's MPEG-2 level numbers fall as the level rises, so these are tested for equality,
        // not as a range. An undetected level ends in the last branch and is marked unsupported
        // too.
        if (level == Mpeg2_LevelHigh)
            limitFor(30, 1920, 1080);
        else if (level == Mpeg2_LevelHigh1440)
            limitFor(30, 1440, 1080);
        else if (level == Mpeg2_LevelMain)
            width720Rule();
        else
            m_levelSupported = false;
    } else if (profile == Mpeg2_Simple) {
        // The simple profile gets the standard definition limits whatever its level says.
        width720Rule();
    } else if (profile == kUnknown) {
        m_profileNotDetected = true;
    } else {
        m_profileSupported = false;
    }
}

void VideoParamsValidator::checkMPEG4(const AVStream* stream) {
    if (stream->codecpar->profile != Mpeg4_AdvancedSimple) {
        m_profileSupported = false;
        return;
    }
    switch (stream->codecpar->level) {
    case 1:
        limitFor(15, 176, 144);
        break;
    case 2:
    case 3:
        limitFor(15, 352, 288);
        break;
    case 4:
        limitFor(30, 352, 576);
        break;
    case 5:
        // Level 5 trades lines for rate: 25 frames a second allows 720x576, while 29 allows
        // 720x480. Above 30 the second call marks the rate as unsupported.
        if (m_frameRate <= 25)
            limitFor(25, 720, 576);
        else
            limitFor(30, 720, 480);
        break;
    default:
        m_levelSupported = false;
        break;
    }
}

void VideoParamsValidator::checkH264(const AVStream* stream) {
    const int profile = stream->codecpar->profile;
    const int level = stream->codecpar->level;
    if (profile == H264_Main || profile == H264_High) {
        // FFmpeg gives H.264 levels times ten, so 31 is level 3.1. Levels 1 to 3 share the
        // standard definition rule; values between the listed ones, and those above 41, are
        // unsupported.
        if (level >= 10 && level <= 30)
            width720Rule();
        else if (level == 31 || level == 32)
            limitFor(30, 1280, 720);
        else if (level == 40 || level == 41)
            limitFor(30, 1920, 1080);
        else
            m_levelSupported = false;
    } else if (profile == H264_Baseline || profile == H264_ConstrainedBaseline) {
        if (level >= 10 && level <= 30)
            width720Rule();
        else
            m_levelSupported = false;
    } else {
        // An undetected profile lands here as well, so it is reported both as not detected and as
        // unsupported, unlike in the MPEG-2 and VC-1 checks.
        m_profileSupported = false;
    }
}

void VideoParamsValidator::checkVC1(const AVStream* stream) {
    switch (stream->codecpar->profile) {
    case Vc1_Simple:
        // The simple profile allows a larger picture at a low rate: 352x288 at 15 frames a second,
        // but 240x176 at 24.
        if (m_frameRate <= 15)
            limitFor(15, 352, 288);
        else
            limitFor(30, 240, 176);
        break;
    case Vc1_Main:
    case Vc1_Advanced:
        // No level is looked at for VC-1 here, though check still requires that one was detected.
        limitFor(30, 1920, 1080);
        break;
    case kUnknown:
        m_profileNotDetected = true;
        break;
    default:
        m_profileSupported = false;
        break;
    }
}

QSharedPointer<VideoParamsValidator> VideoParamsValidatorFactory::create() {
    QSharedPointer<VideoParamsValidator> validator(new VideoParamsValidator);
    // Needed before the first check: with an empty codec list each stream would be refused as
    // unsupported.
    validator->setSupportedCodecs(SysInfo::supportedVideoCodecs());
    return validator;
}

} // namespace Kestrel
