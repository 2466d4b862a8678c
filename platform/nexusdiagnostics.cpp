/*
 * Turns Nexus codes, enumerations and structures into text for the log. The lookups index fixed
 * tables by the numeric value, so the order of a table is part of its meaning. The stream
 * operators take the message by value and return it; those for structures open with the type's
 * name, write one labelled line for each member they show and leave spacing switched on. Members
 * that are themselves enumerations or rectangles go through `line` to their own operator, so
 * nested values look the same as when logged alone.
 */
#include "platform/nexusdiagnostics.h"

using Kestrel::LogMessage;

// The code is the index: 5 gives "reached timeout limit", while 11 is past the end and gives "11".
// As the parameter is unsigned, a negative result arrives as a huge number and takes the numeric
// way too.
QString nexusErrorToString(unsigned int code) {
    static const char* const texts[] = {
        "success",
        "parameter not initialized",
        "parameter is invalid",
        "out of KNI module memory (aka OS memory)",
        "out of MEM module memory (ala heap memory)",
        "reached timeout limit",
        "generic OS error",
        "resource being freed has attached resources that haven't been freed",
        "requested feature is not supported",
        "unknown",
        "no resource available",
    };
    if (code < sizeof texts / sizeof *texts)
        return QString::fromLatin1(texts[code]);
    return QString::number(code);
}

// The null entries hold places: dropping one would shift each later name onto the wrong codec.
// Value 22 gives "Dra" only because 21 is kept as a gap, and 21 itself prints as "21".
QString nexusAudioCodecToString(NEXUS_AudioCodec codec) {
    // Null entries have no name and print as their number.
    static const char* const names[] = {
        "Unknown", "Mpeg", "Mp3",       "Aac",       "AacLoas",    "AacPlus",  "AacPlusAdts", "Ac3",
        "Ac3Plus", "Dts",  "LpcmDvd",   "LpcmHdDvd", "LpcmBluRay", "DtsHd",    "WmaStd",      "WmaStdTs",
        "WmaPro",  "Avs",  "Pcm",       "PcmWav",    "Amr",        nullptr,    "Dra",         "Cook",
        "Adpcm",   "Sbc",  "DtsLegacy", nullptr,     "Vorbis",     "Lpcm1394", "G711",        "G723_1",
        "G726",    "G729", "Flac",      "Mlp",       "Ape",        nullptr,    nullptr,       "NexusCodecMax",
    };
    // Converted to a signed number so that one range check catches values on both sides of the
    // table before it is indexed.
    const int value = int(codec);
    if (value >= 0 && value < int(sizeof names / sizeof *names) && names[value])
        return QString::fromLatin1(names[value]);
    return QString::number(value);
}

// The result points to static text, which callers must not free and may keep. Unlike the audio
// lookup it loses the number of a value it doesn't know: 5 gives "H264", 18 gives "Unknown".
const char* nexusVideoCodecToString(NEXUS_VideoCodec codec) {
    static const char* const names[] = {
        "Unknown",       "Mpeg1",   "Mpeg2", "Mpeg4part2", "H263", "H264", "H264_Svc", "H264_Mvc", "Vc1",
        "Vc1SimpleMain", "Divx311", "Avs",   "Rv40",       "Vp6",  "Vp7",  "Vp8",      "Spark",    "MotionJpeg",
    };
    const int value = int(codec);
    if (value > 0 && value < int(sizeof names / sizeof *names))
        return names[value];
    return "Unknown";
}

namespace {

// Shared ending of the enumeration printers. Spacing is switched on first, so a name streamed
// after a nospace() is still set apart from what follows.
LogMessage enumeration(LogMessage message, const char* name) {
    message.space();
    message << name; // the blank after it comes with the space flag
    return message;
}

const char* boolText(bool value) {
    return value ? "true" : "false";
}

// One member line: its label, its value, then the line break.
template <typename T>
void line(LogMessage& message, const char* label, const T& value) {
    message << label;
    // The printers take the message by value, so the one they return is assigned back; the line
    // break and the next member then go on with the state the value's printer left.
    message = message << value;
    message << Qt::endl;
}

// Separate from `line` so that flags print as the words of boolText, whatever form the stream
// itself gives a bool.
void boolLine(LogMessage& message, const char* label, bool value) {
    message << label << boolText(value) << Qt::endl;
}

// The name ends its own line, so that the members, whose labels begin with a tab, stand indented
// below it.
LogMessage beginStructure(LogMessage message, const char* name) {
    message.space();
    message << name << Qt::endl;
    return message;
}

// Adds no text, as the last member has already ended its line. It only makes sure that spacing is
// on for whatever the caller streams next.
LogMessage endStructure(LogMessage message) {
    message.space();
    return message;
}

} // namespace

LogMessage operator<<(LogMessage message, const NEXUS_VideoDecoderDecodeMode& mode) {
    switch (mode) {
    case NEXUS_VideoDecoderDecodeMode_eIP:
        return enumeration(message, "NEXUS_VideoDecoderDecodeMode_eIP");
    case NEXUS_VideoDecoderDecodeMode_eI:
        return enumeration(message, "NEXUS_VideoDecoderDecodeMode_eI");
    case NEXUS_VideoDecoderDecodeMode_eMax:
        return enumeration(message, "NEXUS_VideoDecoderDecodeMode_eMax");
    // Takes eAll and also each value without a case of its own, so the printed name alone doesn't
    // prove that the mode was eAll.
    default:
        return enumeration(message, "NEXUS_VideoDecoderDecodeMode_eAll");
    }
}

LogMessage operator<<(LogMessage message, const NEXUS_TsmMode& mode) {
    switch (mode) {
    case NEXUS_TsmMode_eEnabled:
        return enumeration(message, "NEXUS_TsmMode_eEnabled");
    case NEXUS_TsmMode_eSimulated:
        return enumeration(message, "NEXUS_TsmMode_eSimulated");
    case NEXUS_TsmMode_eMax:
        return enumeration(message, "NEXUS_TsmMode_eMax");
    // As with the decode mode, values not listed above share this name with eDisabled.
    default:
        return enumeration(message, "NEXUS_TsmMode_eDisabled");
    }
}

LogMessage operator<<(LogMessage message, const NEXUS_VideoDecoderReorderingMode& mode) {
    static const char* const names[] = {
        "NEXUS_VideoDecoderReorderingMode_eNone",         "NEXUS_VideoDecoderReorderingMode_eSequential",
        "NEXUS_VideoDecoderReorderingMode_eGop",          "NEXUS_VideoDecoderReorderingMode_eInterleaved",
        "NEXUS_VideoDecoderReorderingMode_eChunkForward", "NEXUS_VideoDecoderReorderingMode_eChunkBackward",
        "NEXUS_VideoDecoderReorderingMode_eMax",
    };
    const int value = int(mode);
    return enumeration(message, value >= 0 && value < int(sizeof names / sizeof *names) ? names[value] : "???");
}

LogMessage operator<<(LogMessage message, const NEXUS_Rect& rect) {
    // Spacing is off while the parts are written, which keeps the rectangle in one piece: x 10, y
    // 20, width 720 and height 576 print as NEXUS_Rect(10,20 720x576).
    message.nospace() << "NEXUS_Rect(" << int(rect.x) << "," << int(rect.y) << " " << unsigned(rect.width) << "x"
                      << unsigned(rect.height) << ")";
    // Must follow the nospace() above, or the values streamed after the rectangle would run
    // together.
    message.space();
    return message;
}

LogMessage operator<<(LogMessage message, const NEXUS_VideoDecoderTrickState& s) {
    message = beginStructure(message, "NEXUS_VideoDecoderTrickState");
    boolLine(message, "\tforceStopped          :", s.forceStopped);
    line(message, "\trate                  :", s.rate);
    // Resolves to the decode mode's operator above, which puts the name in the log instead of a
    // bare number; tsmEnabled and reorderingMode work the same way.
    line(message, "\tdecodeMode            :", s.decodeMode);
    boolLine(message, "\tbrcmTrickModesEnabled :", s.brcmTrickModesEnabled);
    boolLine(message, "\thostTrickModesEnabled :", s.hostTrickModesEnabled);
    boolLine(message, "\tdqtEnabled            :", s.dqtEnabled);
    boolLine(message, "\ttopFieldOnly          :", s.topFieldOnly);
    boolLine(message, "\tfieldByFieldAdvance   :", s.fieldByFieldAdvance);
    boolLine(message, "\treverseFields         :", s.reverseFields);
    line(message, "\ttsmEnabled            :", s.tsmEnabled);
    boolLine(message, "\tstcTrickEnabled       :", s.stcTrickEnabled);
    line(message, "\treorderingMode        :", s.reorderingMode);
    line(message, "\tforceSourceFrameRate  :", s.forceSourceFrameRate);
    line(message, "\tmaxFrameRepeat        :", s.maxFrameRepeat);
    return endStructure(message);
}

LogMessage operator<<(LogMessage message, const NEXUS_VideoDecoderExtendedSettings& s) {
    message = beginStructure(message, "NEXUS_VideoDecoderExtendedSettings");
    // A function pointer doesn't turn into const void* by itself, but it does turn into bool. The
    // cast makes the address print, and shows whether a callback is set. Its context and parameter
    // are left out.
    line(message, "\tdataReadyCallback [callback]  :", reinterpret_cast<const void*>(s.dataReadyCallback.callback));
    boolLine(message, "\ts3DTVStatusEnabled            :", s.s3DTVStatusEnabled);
    line(message, "\ts3DTVStatusChanged [callback] :", reinterpret_cast<const void*>(s.s3DTVStatusChanged.callback));
    line(message, "\ts3DTVStatusTimeout            :", s.s3DTVStatusTimeout);
    boolLine(message, "\tignoreDpbOutputDelaySyntax    :", s.ignoreDpbOutputDelaySyntax);
    boolLine(message, "\tzeroDelayOutputMode           :", s.zeroDelayOutputMode);
    boolLine(message, "\tearlyPictureDeliveryMode      :", s.earlyPictureDeliveryMode);
    boolLine(message, "\tsvc3dEnabled                  :", s.svc3dEnabled);
    boolLine(message, "\ttreatIFrameAsRap              :", s.treatIFrameAsRap);
    boolLine(message, "\tignoreNumReorderFramesEqZero  :", s.ignoreNumReorderFramesEqZero);
    line(message, "\tcrcFifoSize                   :", s.crcFifoSize);
    line(message, "\tlowLatencyMode                :", s.lowLatencyMode);
    return endStructure(message);
}

LogMessage operator<<(LogMessage message, const NEXUS_VideoDecoderStreamInformation& s) {
    message = beginStructure(message, "NEXUS_VideoDecoderStreamInformation");
    boolLine(message, "\tvalid", s.valid);
    line(message, "\tsourceHorizontalSize", s.sourceHorizontalSize);
    line(message, "\tsourceVerticalSize", s.sourceVerticalSize);
    line(message, "\tcodedSourceHorizontalSize", s.codedSourceHorizontalSize);
    line(message, "\tcodedSourceVerticalSize", s.codedSourceVerticalSize);
    line(message, "\tdisplayHorizontalSize", s.displayHorizontalSize);
    line(message, "\tdisplayVerticalSize", s.displayVerticalSize);
    line(message, "\taspectRatio", s.aspectRatio);
    line(message, "\tsampleAspectRatioX", s.sampleAspectRatioX);
    line(message, "\tsampleAspectRatioY", s.sampleAspectRatioY);
    // The number of the enumeration value, not a rate in frames per second.
    line(message, "\tframeRate", int(s.frameRate));
    boolLine(message, "\tframeProgressive", s.frameProgressive);
    return endStructure(message);
}

LogMessage operator<<(LogMessage message, const NEXUS_VideoWindowSettings& s) {
    message = beginStructure(message, "NEXUS_VideoWindowSettings");
    line(message, "\tposition", s.position);
    line(message, "\tclipRect", s.clipRect);
    line(message, "\tclipBase", s.clipBase);
    // The source clip is given by its four edges, not by origin and size, so it can't go through
    // the rectangle printer; the order is left, top, right, bottom.
    message << "\tsourceClip" << s.sourceClip.left << s.sourceClip.top << s.sourceClip.right << s.sourceClip.bottom
            << Qt::endl;
    return endStructure(message);
}
