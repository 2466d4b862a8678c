#pragma once

#include "kestrel/global.h"

#include <QList>
#include <QMetaType>

namespace Kestrel {

/// A snapshot of the statistics of the stream being played. Numbers that a source cannot give stay at their
/// defaults: -1 for percentages, 0 for rates.
struct KESTREL_EXPORT StreamStatistics {
    int streamSource = 0;      ///< Where the stream comes from: 1 multicast, 2 RTSP, 4 HLS, 5 live HLS, 6 file, 10 DASH
    int videoBufferUsage = -1; ///< Video decoder input buffer in use, percent
    int audioBufferUsage = -1; ///< Audio decoder input buffer in use, percent
    int subtitlesBufferUsage = -1;  ///< Subtitle buffer in use, percent
    int inputBufferUsage = -1;      ///< The source's own buffer in use, percent
    int videoInjectBitrate = 0;     ///< Bits per second handed to the video decoder, mean over the last 10 s
    int audioInjectBitrate = 0;     ///< Bits per second handed to the audio decoder, mean over the last 10 s
    int inputBitrate = 0;           ///< Bits per second received, mean over the last 10 s
    int streamBitrate = 0;          ///< The declared bitrate of the variant being played (adaptive streams)
    QList<int> availableBitrates;   ///< The variants' bitrates (adaptive streams)
    double bufferDuration = 0.0;    ///< Seconds of media buffered ahead (adaptive streams)
    unsigned int inputOverruns = 0; ///< Input frames dropped for want of room
};

} // namespace Kestrel

Q_DECLARE_METATYPE(Kestrel::StreamStatistics)
