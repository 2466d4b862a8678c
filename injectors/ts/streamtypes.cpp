/*
 * Picks the codec of a PMT entry from the fields parsePmt filled in, without keeping state. The
 * stream type decides alone when it names a codec. Private data goes by its descriptors, and an
 * unlisted type by its registration only. Both of those routes can end in CodecType_None.
 */
#include "injectors/ts/streamtypes.h"

namespace Kestrel {
namespace Ts {

namespace {

enum StreamType : std::uint8_t {
    StreamType_Mpeg1Video = 0x01,
    StreamType_Mpeg2Video = 0x02,
    StreamType_Mpeg1Audio = 0x03,
    StreamType_Mpeg2Audio = 0x04,
    StreamType_PrivatePes = 0x06,
    StreamType_AacAdts = 0x0F,
    StreamType_Mpeg4Video = 0x10,
    StreamType_AacLatm = 0x11,
    StreamType_H264 = 0x1B,
    StreamType_Hevc = 0x24,
    StreamType_AtscAc3 = 0x81,
    StreamType_Dts = 0x82,
    StreamType_DtsHdHighResolution = 0x85,
    StreamType_DtsHdMaster = 0x86,
    StreamType_AtscEac3 = 0x87,
    StreamType_DtsExpress = 0x8A,
    StreamType_Pgs = 0x90,
    StreamType_Vc1 = 0xEA,
};

// Puts the first character in the top byte, the order in which parseStreamDescriptor builds
// `registration`: "AC-3" becomes 0x41432D33. The array of 5 counts the closing NUL, so a literal
// must have four characters, and constexpr is what allows the calls as case labels.
constexpr std::uint32_t fourcc(const char (&s)[5]) {
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint8_t(s[3]);
}

CodecType codecForRegistration(std::uint32_t format) {
    switch (format) {
    case fourcc("AC-3"):
        return CodecType_Audio_AC3;
    case fourcc("EAC3"):
        return CodecType_Audio_EAC3;
    case fourcc("DTS1"):
    case fourcc("DTS2"):
    case fourcc("DTS3"):
        return CodecType_Audio_DTS;
    case fourcc("HEVC"):
        return CodecType_Video_HEVC;
    case fourcc("VC-1"):
        return CodecType_Video_VC1;
    // A stream without a registration descriptor has 0 here and ends up with no codec.
    default:
        return CodecType_None;
    }
}

// The order of the tests is the priority: with both AC-3 flags set the stream is taken as EAC3,
// and a sound descriptor wins over teletext or subtitling. The registration is asked last, when no
// flag is set.
CodecType codecForPrivateData(const ElementaryStream& s) {
    if (s.enhancedAc3)
        return CodecType_Audio_EAC3;
    if (s.ac3)
        return CodecType_Audio_AC3;
    if (s.dts)
        return CodecType_Audio_DTS;
    if (s.aac)
        return CodecType_Audio_AAC;
    if (s.teletext)
        return CodecType_Teletext_DVB;
    if (s.subtitling)
        return CodecType_Subtitles_DVB;
    return codecForRegistration(s.registration);
}

} // namespace

CodecType codecForStream(const ElementaryStream& stream) {
    switch (stream.streamType) {
    case StreamType_Mpeg1Video:
        return CodecType_Video_MPEG1;
    case StreamType_Mpeg2Video:
        return CodecType_Video_MPEG2;
    case StreamType_Mpeg1Audio:
        return CodecType_Audio_MPEG1;
    case StreamType_Mpeg2Audio:
        return CodecType_Audio_MPEG2;
    case StreamType_AacAdts:
        return CodecType_Audio_AAC;
    case StreamType_AacLatm:
        return CodecType_Audio_AAC_LATM;
    case StreamType_Mpeg4Video:
        return CodecType_Video_MPEG4Part2;
    case StreamType_H264:
        return CodecType_Video_H264;
    case StreamType_Hevc:
        return CodecType_Video_HEVC;
    case StreamType_Vc1:
        return CodecType_Video_VC1;
    case StreamType_AtscAc3:
        return CodecType_Audio_AC3;
    case StreamType_AtscEac3:
        return CodecType_Audio_EAC3;
    case StreamType_Dts:
    case StreamType_DtsHdHighResolution:
    case StreamType_DtsHdMaster:
    case StreamType_DtsExpress:
        return CodecType_Audio_DTS;
    case StreamType_Pgs:
        return CodecType_Subtitles_PGS;
    case StreamType_PrivatePes:
        return codecForPrivateData(stream);
    default:
        // The descriptor flags are not looked at on this path: type 0x83 registered as "AC-3"
        // gives AC3, but with the ac3 flag alone it gives CodecType_None.
        return codecForRegistration(stream.registration);
    }
}

} // namespace Ts
} // namespace Kestrel
