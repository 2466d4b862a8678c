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
    int subtitlesBufferUsage = -1; ///< Subtitle buffer in use, percent
    int inputBufferUsage = -1;     ///< The source's own buffer in use, percent
    int videoInjectBitrate = 0;    ///< Bits per second handed to the video decoder, mean over the last 10 s
    int audioInjectBitrate = 0;    ///< Bits per second handed to the audio decoder, mean over the last 10 s
    /// Bits per second the player took from its input, mean over the last 10 s. For multicast and RTSP that is
    /// what arrived; for HLS, DASH and files it is what was read out of the player's own download buffer into the
    /// demultiplexer, which follows the play (the decoders' demand) and not the network: it stands near the media's
    /// rate however fast or slow the segments come, and is no measure of the link.
    int inputBitrate = 0;
    int streamBitrate = 0;          ///< The declared bitrate of the variant on screen (adaptive streams)
    QList<int> availableBitrates;   ///< The variants' bitrates (adaptive streams)
    double bufferDuration = 0.0;    ///< Seconds of media buffered ahead (adaptive streams)
    unsigned int inputOverruns = 0; ///< Input frames dropped for want of room
};

} // namespace Kestrel

Q_DECLARE_METATYPE(Kestrel::StreamStatistics)
