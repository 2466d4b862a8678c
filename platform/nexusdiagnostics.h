#pragma once

#include "core/log.h"

#include <kestrel/global.h>

#include <nexus_platform.h>

#include <QString>

/// The text of a Nexus result code: fixed texts for 0 to 10, the decimal number otherwise.
KESTREL_EXPORT QString nexusErrorToString(unsigned int code);
/// The name of a Nexus audio codec value, or its number.
KESTREL_EXPORT QString nexusAudioCodecToString(NEXUS_AudioCodec codec);
/// The name of a Nexus video codec value; "Unknown" for values without one.
KESTREL_EXPORT const char* nexusVideoCodecToString(NEXUS_VideoCodec codec);

/// Printers of Nexus values into a log record; each shares the record it is given.
KESTREL_EXPORT Kestrel::LogMessage operator<<(Kestrel::LogMessage message, const NEXUS_VideoDecoderDecodeMode& mode);
KESTREL_EXPORT Kestrel::LogMessage operator<<(Kestrel::LogMessage message, const NEXUS_TsmMode& mode);
KESTREL_EXPORT Kestrel::LogMessage operator<<(Kestrel::LogMessage message,
                                              const NEXUS_VideoDecoderReorderingMode& mode);
KESTREL_EXPORT Kestrel::LogMessage operator<<(Kestrel::LogMessage message, const NEXUS_VideoDecoderTrickState& state);
KESTREL_EXPORT Kestrel::LogMessage operator<<(Kestrel::LogMessage message,
                                              const NEXUS_VideoDecoderExtendedSettings& settings);
KESTREL_EXPORT Kestrel::LogMessage operator<<(Kestrel::LogMessage message, const NEXUS_Rect& rect);
KESTREL_EXPORT Kestrel::LogMessage operator<<(Kestrel::LogMessage message,
                                              const NEXUS_VideoDecoderStreamInformation& information);
KESTREL_EXPORT Kestrel::LogMessage operator<<(Kestrel::LogMessage message, const NEXUS_VideoWindowSettings& settings);

/// Logs a failed Nexus call as "Failed", the call's text, ":" and the quoted error text, when `result` is not 0.
#define KNEXUS_CHECK(level, module, result, callText)                                                                  \
    do {                                                                                                               \
        const unsigned knexusResult = (result);                                                                        \
        if (knexusResult != 0)                                                                                         \
            KLOG(level, module) << "Failed" << (callText) << ":" << nexusErrorToString(knexusResult);                  \
    } while (0)
