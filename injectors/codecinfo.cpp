/*
 * Translates between FFmpeg codec ids and `CodecType` by scanning one table in both directions.
 * Several ids may share a type, so the way there loses detail and the way back gives the type's
 * first row: `AV_CODEC_ID_WMV3` becomes `CodecType_Video_VC1`, which returns as `AV_CODEC_ID_VC1`.
 * A lookup by name first finds the id through libavcodec and then takes the same path.
 */
#include "injectors/codecinfo.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace Kestrel {

namespace {

// One row of the table; an id should stand in one row only, as the scan by id stops at the first
// match.
struct CodecPair {
    AVCodecID id;
    CodecType type;
};

// The first row of a CodecType is the one used for the way back.
constexpr CodecPair kCodecPairs[] = {
    {AV_CODEC_ID_MPEG1VIDEO, CodecType_Video_MPEG1},
    {AV_CODEC_ID_MPEG2VIDEO, CodecType_Video_MPEG2},
    {AV_CODEC_ID_MPEG4, CodecType_Video_MPEG4Part2},
    {AV_CODEC_ID_H264, CodecType_Video_H264},
    {AV_CODEC_ID_VC1, CodecType_Video_VC1},
    {AV_CODEC_ID_WMV3, CodecType_Video_VC1},
    {AV_CODEC_ID_MJPEG, CodecType_Video_MJPEG},
    {AV_CODEC_ID_H263, CodecType_Video_H263},
    {AV_CODEC_ID_FLV1, CodecType_Video_H263},
    {AV_CODEC_ID_VP6, CodecType_Video_VP6},
    {AV_CODEC_ID_VP6F, CodecType_Video_VP6},
    {AV_CODEC_ID_VP6A, CodecType_Video_VP6},
    {AV_CODEC_ID_HEVC, CodecType_Video_HEVC},

    {AV_CODEC_ID_MP2, CodecType_Audio_MPEG1},
    {AV_CODEC_ID_MP1, CodecType_Audio_MPEG1},
    {AV_CODEC_ID_MP3, CodecType_Audio_MP3},
    {AV_CODEC_ID_AAC, CodecType_Audio_AAC},
    {AV_CODEC_ID_AAC_LATM, CodecType_Audio_AAC_LATM},
    {AV_CODEC_ID_AC3, CodecType_Audio_AC3},
    {AV_CODEC_ID_EAC3, CodecType_Audio_EAC3},
    {AV_CODEC_ID_DTS, CodecType_Audio_DTS},
    {AV_CODEC_ID_WMAV2, CodecType_Audio_WMA},
    {AV_CODEC_ID_WMAV1, CodecType_Audio_WMA},
    {AV_CODEC_ID_WMAPRO, CodecType_Audio_WMA},
    {AV_CODEC_ID_FLAC, CodecType_Audio_FLAC},
    {AV_CODEC_ID_VORBIS, CodecType_Audio_Vorbis},
    {AV_CODEC_ID_PCM_S16LE, CodecType_Audio_PCM},
    {AV_CODEC_ID_PCM_S16BE, CodecType_Audio_PCM},
    {AV_CODEC_ID_PCM_U8, CodecType_Audio_PCM},
    {AV_CODEC_ID_PCM_S24LE, CodecType_Audio_PCM},
    {AV_CODEC_ID_PCM_S32LE, CodecType_Audio_PCM},
    {AV_CODEC_ID_PCM_F32LE, CodecType_Audio_PCM},
    {AV_CODEC_ID_PCM_BLURAY, CodecType_Audio_PCM},
    {AV_CODEC_ID_PCM_DVD, CodecType_Audio_PCM},

    {AV_CODEC_ID_DVB_SUBTITLE, CodecType_Subtitles_DVB},
    {AV_CODEC_ID_SUBRIP, CodecType_Subtitles_SRT},
    {AV_CODEC_ID_SRT, CodecType_Subtitles_SRT},
    {AV_CODEC_ID_ASS, CodecType_Subtitles_SSA},
    {AV_CODEC_ID_SSA, CodecType_Subtitles_SSA},
    {AV_CODEC_ID_TEXT, CodecType_Subtitles_Text},
    {AV_CODEC_ID_MOV_TEXT, CodecType_Subtitles_MovText},
    {AV_CODEC_ID_HDMV_PGS_SUBTITLE, CodecType_Subtitles_PGS},
    {AV_CODEC_ID_WEBVTT, CodecType_Subtitles_WebVTT},
    {AV_CODEC_ID_DVD_SUBTITLE, CodecType_Subtitles_DVD},
    {AV_CODEC_ID_DVB_TELETEXT, CodecType_Teletext_DVB},
};

} // namespace

CodecType CodecInfo::ffmpegCodecToKestrelCodec(AVCodecID id) {
    for (const CodecPair& pair : kCodecPairs) {
        if (pair.id == id)
            return pair.type;
    }
    // `AV_CODEC_ID_NONE` has no row either and so ends here too.
    return CodecType_None;
}

CodecType CodecInfo::ffmpegCodecNameToKestrelCodec(const QString& name) {
    // The Latin-1 copy is a temporary that lives until the end of this statement, long enough for
    // the call; the descriptor returned is libavcodec's own static data. Names are matched
    // exactly, so "H264" is not found where "h264" is.
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get_by_name(name.toLatin1().constData());
    return descriptor ? ffmpegCodecToKestrelCodec(descriptor->id) : CodecType_None;
}

AVCodecID CodecInfo::kestrelCodecToFfmpegCodec(CodecType type) {
    // This type has no row in the table, whose SubRip rows carry `CodecType_Subtitles_SRT`;
    // without this case it would give `AV_CODEC_ID_NONE`.
    if (type == CodecType_Subtitles_SubRip)
        return AV_CODEC_ID_SUBRIP;
    // Row order decides: `CodecType_Audio_PCM` always gives `AV_CODEC_ID_PCM_S16LE`, even if it
    // was made from a 24-bit or Blu-ray id.
    for (const CodecPair& pair : kCodecPairs) {
        if (pair.type == type)
            return pair.id;
    }
    return AV_CODEC_ID_NONE;
}

} // namespace Kestrel
