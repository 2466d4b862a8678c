#pragma once

#include <kestrel/global.h>

#include <QByteArray>
#include <QFlags>
#include <QMetaType>

namespace Kestrel {

/// The box's video outputs, as flags.
enum VideoOutput : int {
    Composite = 1, ///< composite (CVBS) output of the SD display
    Component = 2, ///< component output of the HD display
    Hdmi = 4,      ///< HDMI output of the HD display
    Scart = 16,    ///< SCART output of the SD display
};
Q_DECLARE_FLAGS(VideoOutputs, VideoOutput)
Q_DECLARE_OPERATORS_FOR_FLAGS(VideoOutputs)

/// The outputs of the SD display.
constexpr int SdOutputsMask = 0x39;
/// The outputs of the HD display.
constexpr int HdOutputsMask = 0x06;

/// A display format.
enum VideoMode : int {
    Pal = 1,
    Ntsc = 2,
    PalM = 3, ///< an SD format offered for no output
    Hd480i = 4,
    Hd576i = 5,
    Hd480p = 6,
    Hd576p = 7,
    Hd720p50 = 8,
    HdCustom = 9, ///< the platform's custom HD format
    Hd1080i50 = 10,
    Hd1080i = 11,
    Hd1080p24 = 12,
    Hd1080p30 = 13,
    Hd1080p50 = 14,
    Hd1080p = 15,
    Hd1080p25 = 16,
};

/// The aspect-ratio conversion of the SD output.
enum OutputAspectRatio : int {
    Ratio4x3Full = 1,
    Ratio14x9Center = 2,
    Ratio14x9Top = 3,
    Ratio16x9Center = 4,
    Ratio16x9Top = 5,
    RatioGt16x9 = 6,
    Ratio14x9Safe = 7,
    Ratio16x9Anamorphic = 8,
    Ratio4x3Safe = 9,
};

/// SCART signal modes, as flags.
enum ScartMode : int {
    ScartYPbPr = 1,
    ScartRgb = 2,
    ScartCvbs = 4,
    ScartSVideo = 8,
};
Q_DECLARE_FLAGS(ScartModes, ScartMode)
Q_DECLARE_OPERATORS_FOR_FLAGS(ScartModes)

/// Stereoscopic output modes; plain two-dimensional output is the only one.
enum OutputStereoMode : int {
    Stereo2D = 1,
};
Q_DECLARE_FLAGS(OutputStereoModes, OutputStereoMode)
Q_DECLARE_OPERATORS_FOR_FLAGS(OutputStereoModes)

/// Anti-flicker filters of the SD output; this box supports none.
enum AntiFlickerMode : int {
    AntiFlickerOff = 0,
    AntiFlickerLow = 1,
    AntiFlickerMedium = 2,
    AntiFlickerHigh = 3,
};

/// The value types of the outputs interface.
class KESTREL_EXPORT OutputsTypes {
public:
    /// Whether premium content must be kept off the analogue outputs.
    enum ContentProtectionState : int {
        ContentProtectionOff = 0, ///< premium content may be shown on every output
        ContentProtectionOn = 1,  ///< premium content only with an HDMI receiver, analogue outputs off meanwhile
    };

    /// What is known of the HDMI receiver.
    class KESTREL_EXPORT HdmiStatus {
    public:
        enum HdmiOutputStatus : int { HdmiStatusUnknown = 0, HdmiConnected = 1, HdmiDisconnected = 2 };
        enum DeviceStatus : int { DeviceStatusUnknown = 0, DevicePowered = 1, DeviceNotPowered = 2 };
        enum TvPowerStatus : int { TvPowerUnknown = -2 };
        enum TvSourceStatus : int { TvSourceUnknown = -2 };

        /// The record of an unknown receiver.
        HdmiStatus() = default;
        /// A record of the five fields.
        HdmiStatus(const HdmiOutputStatus& outputStatus, const QByteArray& data, const DeviceStatus& deviceStatus,
                   const TvPowerStatus& tvPowerStatus, const TvSourceStatus& tvSourceStatus)
            : outputStatus(outputStatus)
            , data(data)
            , deviceStatus(deviceStatus)
            , tvPowerStatus(tvPowerStatus)
            , tvSourceStatus(tvSourceStatus) {}

        HdmiOutputStatus outputStatus = HdmiStatusUnknown;
        QByteArray data; ///< always empty on this box
        DeviceStatus deviceStatus = DeviceStatusUnknown;
        TvPowerStatus tvPowerStatus = TvPowerUnknown;
        TvSourceStatus tvSourceStatus = TvSourceUnknown;
    };
};

} // namespace Kestrel

Q_DECLARE_METATYPE(Kestrel::OutputsTypes::HdmiStatus)
