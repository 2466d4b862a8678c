#pragma once

#include "kestrel/codectype.h"

#ifndef __STDC_CONSTANT_MACROS
#define __STDC_CONSTANT_MACROS
#endif
extern "C" {
#include <libavcodec/codec_id.h>
}

#include <QString>

namespace Kestrel {

/// Conversions between the container demultiplexer's codec identifiers and the library's CodecType.
class CodecInfo {
public:
    /// The CodecType of an FFmpeg codec id; CodecType_None for a codec the decoders cannot take.
    static CodecType ffmpegCodecToKestrelCodec(AVCodecID id);
    /// The CodecType of an FFmpeg codec name ("h264", "ac3", ...); CodecType_None for an unknown name.
    static CodecType ffmpegCodecNameToKestrelCodec(const QString& name);
    /// The FFmpeg codec id that decodes a CodecType (used for subtitles and audio inspection); AV_CODEC_ID_NONE when
    /// there is none.
    static AVCodecID kestrelCodecToFfmpegCodec(CodecType type);
};

} // namespace Kestrel
