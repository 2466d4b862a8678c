#include "kestrel/codectype.h"

namespace Kestrel {

namespace {

struct CodecName {
    CodecType type;
    const char* text;
};

constexpr CodecName kCodecNames[] = {
    {CodecType_Audio_MPEG1, "ISO/IEC 11172-3 audio (MPEG-1 layer I/II)"},
    {CodecType_Audio_MPEG2, "ISO/IEC 13818-3 audio (MPEG-2 layer I/II)"},
    {CodecType_Audio_AAC, "ISO/IEC 13818-7 audio with ADTS transport syntax (AAC)"},
    {CodecType_Audio_AAC_LATM, "ISO/IEC 14496-3 audio with LATM transport syntax (AAC)"},
    {CodecType_Audio_AC3, "Dolby Digital audio (AC-3)"},
    {CodecType_Audio_EAC3, "Dolby Digital Plus audio (E-AC-3)"},
    {CodecType_Audio_DTS, "DTS audio"},
    {CodecType_Audio_WMA, "Windows Media audio"},
    {CodecType_Audio_MP3, "ISO/IEC 11172-3/13818-3 audio (MP3)"},
    {CodecType_Audio_FLAC, "FLAC audio"},
    {CodecType_Audio_Vorbis, "Vorbis audio"},
    {CodecType_Audio_PCM, "PCM audio"},
    {CodecType_Video_MPEG1, "ISO/IEC 11172-2 video (MPEG-1)"},
    {CodecType_Video_MPEG2, "ISO/IEC 13818-2 video (MPEG-2)"},
    {CodecType_Video_MPEG4Part2, "ISO/IEC 14496-2 video (MPEG-4 part 2)"},
    {CodecType_Video_H264, "H.264/14496-10 video (MPEG-4/AVC)"},
    {CodecType_Video_VC1, "SMPTE 421M video (VC-1)"},
    {CodecType_Video_MJPEG, "Motion JPEG video"},
    {CodecType_Video_H263, "H.263 video"},
    {CodecType_Video_VP6, "VP6 video"},
    {CodecType_Video_HEVC, "H.265/HEVC"},
    {CodecType_Subtitles_DVB, "DVB subtitles"},
    {CodecType_Subtitles_SRT, "SRT subtitles"},
    {CodecType_Subtitles_SSA, "SSA subtitles"},
    {CodecType_Subtitles_Text, "Plain text subtitles"},
    {CodecType_Subtitles_MovText, "Mov text subtitles"},
    {CodecType_Subtitles_SubRip, "SUBRIP subtitles"},
    {CodecType_Subtitles_PGS, "PGS subtitles"},
    {CodecType_Subtitles_WebVTT, "WebVTT subtitles"},
    {CodecType_Subtitles_DVD, "DVD subtitles"},
    {CodecType_Teletext_DVB, "DVB Teletext"},
};

const CodecName* findCodec(int value) {
    for (const CodecName& entry : kCodecNames) {
        if (entry.type == value)
            return &entry;
    }
    return nullptr;
}

} // namespace

CodecClass codecClass(CodecType type) {
    switch (type & 0xF000) {
    case 0x1000:
        return CodecClass_Audio;
    case 0x2000:
        return CodecClass_Video;
    case 0x3000:
        return CodecClass_Subtitles;
    default:
        return CodecClass_Unknown;
    }
}

const char* codecTypeToString(CodecType type) {
    const CodecName* entry = findCodec(type);
    return entry ? entry->text : "???";
}

bool isKnownCodecType(int value) {
    return findCodec(value) != nullptr;
}

} // namespace Kestrel
