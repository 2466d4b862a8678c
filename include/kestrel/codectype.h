#pragma once

#include "kestrel/global.h"

namespace Kestrel {

/// The elementary-stream codecs the library knows, grouped by the high nibble: 0x1000 audio, 0x2000 video,
/// 0x3000 subtitles, 0x4000 teletext. 0 is "no codec". Values are compared, stored in track descriptions and
/// reported to the application; they never change meaning.
enum CodecType : int {
    CodecType_None = 0,

    CodecType_Audio_MPEG1 = 0x1000,
    CodecType_Audio_MPEG2 = 0x1001,
    CodecType_Audio_AAC = 0x1002,      ///< AAC in ADTS framing
    CodecType_Audio_AAC_LATM = 0x1003, ///< AAC in LATM/LOAS framing
    CodecType_Audio_AC3 = 0x1004,
    CodecType_Audio_EAC3 = 0x1005,
    CodecType_Audio_DTS = 0x1006,
    CodecType_Audio_WMA = 0x1009,
    CodecType_Audio_MP3 = 0x100B,
    CodecType_Audio_FLAC = 0x100C,
    CodecType_Audio_Vorbis = 0x100D,
    CodecType_Audio_PCM = 0x100E, ///< Linear PCM, any sample format

    CodecType_Video_MPEG1 = 0x2000,
    CodecType_Video_MPEG2 = 0x2001,
    CodecType_Video_MPEG4Part2 = 0x2002,
    CodecType_Video_H264 = 0x2003,
    CodecType_Video_VC1 = 0x2004,
    CodecType_Video_MJPEG = 0x2006,
    CodecType_Video_H263 = 0x2007, ///< Also Sorenson H.263 (FLV1)
    CodecType_Video_VP6 = 0x2008,
    CodecType_Video_HEVC = 0x200C,

    CodecType_Subtitles_DVB = 0x3000,
    CodecType_Subtitles_SRT = 0x3001,
    CodecType_Subtitles_SSA = 0x3002,
    CodecType_Subtitles_Text = 0x3003,
    CodecType_Subtitles_MovText = 0x3004,
    CodecType_Subtitles_SubRip = 0x3005,
    CodecType_Subtitles_PGS = 0x3006,
    CodecType_Subtitles_WebVTT = 0x3007,
    CodecType_Subtitles_DVD = 0x3008,

    CodecType_Teletext_DVB = 0x4000,
};

/// The kind of stream a codec type belongs to.
enum CodecClass : int {
    CodecClass_Unknown = 0,
    CodecClass_Audio = 1,
    CodecClass_Video = 2,
    CodecClass_Subtitles = 3,
};

/// The class of a codec type, from its range (0x1000-0x1FFF audio, 0x2000-0x2FFF video, 0x3000-0x3FFF subtitles);
/// CodecClass_Unknown for anything else, teletext included.
KESTREL_EXPORT CodecClass codecClass(CodecType type);

/// A descriptive text of the codec type, e.g. "H.264/14496-10 video (MPEG-4/AVC)"; "???" for a value outside the
/// enumeration. The text is static.
KESTREL_EXPORT const char* codecTypeToString(CodecType type);

/// Whether a value is one of the enumerators.
KESTREL_EXPORT bool isKnownCodecType(int value);

} // namespace Kestrel
