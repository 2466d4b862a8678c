/*
 * Decides whether the decoders must be told a frame rate for an H.264 stream. The SPS is cut out
 * of the extradata, stripped of its emulation prevention bytes and parsed; a rate is forced only
 * when it has VUI and its fixed-rate flag is off. Extradata without a readable SPS sets `*result`
 * to -1, while absent extradata leaves it at 0, so a caller can tell a bad stream from one that
 * needs nothing.
 */
#include "ffmpeg/h264framerate.h"

#include "core/log.h"
#include "ffmpeg/ffmpegcontext.h"
#include "kestrel/h264.h"

#include <QtEndian>

namespace Kestrel {

namespace {

constexpr int kAvcConfigurationVersion = 1;
constexpr int kAvcSpsOffset = 8;
constexpr std::uint8_t kNalTypeMask = 0x1F;
constexpr std::uint8_t kSpsNalType = 7;

/// A rate of a positive numerator and denominator, or 0.
double rateOf(AVRational rate) {
    return rate.num > 0 && rate.den > 0 ? double(rate.num) / double(rate.den) : 0.0;
}

} // namespace

QByteArray spsFromExtradata(const std::uint8_t* data, int size) {
    if (!data || size < 1)
        return {};
    if (data[0] == kAvcConfigurationVersion) {
        // The low five bits of byte 5 count the SPS units. Bytes 6 and 7 hold the length of the
        // first one, which starts at byte 8; later ones are not looked at.
        if (size < kAvcSpsOffset || (data[5] & kNalTypeMask) == 0)
            return {};
        const int length = qFromBigEndian<quint16>(data + 6);
        if (length < 1 || kAvcSpsOffset + length > size)
            return {};
        return QByteArray(reinterpret_cast<const char*>(data + kAvcSpsOffset), length);
    }
    // Start-code form: the SPS runs to the next start code or to the end.
    for (int i = 0; i + 3 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1 || (data[i + 3] & kNalTypeMask) != kSpsNalType)
            continue;
        const int start = i + 3;
        int end = start + 1;
        // Stops at 00 00 01 and also at 00 00 00, so the extra zero of a four-byte start code does
        // not become part of the SPS.
        while (end + 2 < size && !(data[end] == 0 && data[end + 1] == 0 && (data[end + 2] == 1 || data[end + 2] == 0)))
            ++end;
        if (end + 2 >= size)
            end = size;
        return QByteArray(reinterpret_cast<const char*>(data + start), end - start);
    }
    return {};
}

float h264ForcedFrameRate(const std::uint8_t* extradata, int size, AVRational averageRate, AVRational baseRate,
                          int* result) {
    *result = 0;
    if (!extradata || size <= 0)
        return -1.0f;
    QByteArray sps = spsFromExtradata(extradata, size);
    if (sps.isEmpty() || (std::uint8_t(sps.at(0)) & kNalTypeMask) != kSpsNalType) {
        KLOG(Warning, Ffmpeg) << "Invalid H264 SPS data Wrong SPS start code";
        *result = -1;
        return -1.0f;
    }
    if (sps.size() < 2) {
        KLOG(Warning, Ffmpeg) << "Invalid H264 SPS data Length limit exceeded";
        *result = -1;
        return -1.0f;
    }
    // The parser gets the payload without the NAL header byte. The copy is edited in place and may
    // shrink, so `bodySize` counts from here on, not body.size().
    QByteArray body = sps.mid(1);
    const int bodySize = FFMPEGContext::h264EmulationPreventionThreeByteRemove(
        reinterpret_cast<std::uint8_t*>(body.data()), body.size());
    _H264_SPS parsed{};
    if (bodySize <= 0 ||
        h264_read_sps(reinterpret_cast<unsigned char*>(body.data()), unsigned(bodySize), &parsed) < 0) {
        KLOG(Warning, Ffmpeg) << "Invalid H264 SPS data SPS parsing failed";
        *result = -1;
        return -1.0f;
    }
    if (!parsed.vui_parameters_present_flag || parsed.fixed_frame_rate_flag)
        return -1.0f; // without timing information the flag reads as 0: the stream's own rate, when known, is forced
    double rate = rateOf(averageRate);
    if (rate <= 0.0)
        rate = rateOf(baseRate);
    // A frame lasts two ticks: a time_scale of 50 with 1 unit per tick gives 50 / (2 * 1) = 25
    // fps.
    if (rate <= 0.0 && parsed.num_units_in_tick > 0 && parsed.time_scale > 0)
        rate = double(parsed.time_scale) / (2.0 * double(parsed.num_units_in_tick));
    if (rate <= 0.0)
        return -1.0f;
    KLOG(Info, Ffmpeg) << "Forced frame rate set" << rate << "fps";
    return float(rate);
}

} // namespace Kestrel
