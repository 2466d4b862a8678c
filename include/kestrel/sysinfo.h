#pragma once

#include "codectype.h"
#include "global.h"
#include "kestrel.h"
#include "outputstypes.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace Kestrel {

/// What the box is: its identity, options coded in its serial number, figures of the chip. Static queries only; all
/// of them may be called from any thread. Values read from the board are kept once found; a failure is asked again.
class KESTREL_EXPORT SysInfo {
public:
    SysInfo() = delete;

    /// The board's 20-character serial number; empty when it cannot be read.
    static QString serialNumber();
    /// The model name coded in the serial number; "VUD" when the board gives none.
    static QString modelName();
    /// The board's name; empty when it cannot be read.
    static QString boardName();
    /// The firmware version kept in the boot-loader environment; empty when it is not set.
    static QString currentFirmwareVersion();
    /// The library's version text, valid for the life of the process.
    static const char* sdkVersion();
    /// The library's feature words, each followed by one blank, valid for the life of the process.
    static const char* sdkFeatures();
    /// CPU clock in MHz; 0 when unknown.
    static int cpuSpeed();
    /// Memory clock in MHz; this board does not tell it, so always 0.
    static int ddrSpeed();
    /// Chip temperature in degrees Celsius; -1.0 when unavailable.
    static double currentCpuTemperature();
    /// Chip voltage in volts; -1.0 when unavailable.
    static double currentCpuVoltage();
    /// Whether a DVB-T tuner is fitted.
    static bool isTunerDvbt();
    /// Whether a DVB-C tuner is fitted.
    static bool isTunerDvbc();
    /// Whether the cabinet has an external infrared receiver.
    static bool isExternalInfraredSupported();
    /// The Ethernet MAC address, six upper-case hexadecimal pairs separated by colons; empty when it is not set.
    static QString macAddress();
    /// Free AV memory as the AV memory driver reports it; 0 when unknown.
    static int AVMemSize();
    /// The pixel format the main graphics layer prefers.
    static Bitmap::Format preferredMainGfxLayerFormat();

    // Media capabilities (the decoder platform answers these).
    /// The video outputs of the board: composite and HDMI.
    static VideoOutputs supportedOutputs();
    /// The video codecs the video decoder accepts.
    static QList<CodecType> supportedVideoCodecs();
    /// The audio codecs the audio decoder accepts, narrowed by the board's feature bits; empty without a decoder.
    static QList<CodecType> supportedAudioCodecs();
    /// The MIME types the player offers.
    static QStringList supportedMimeTypes();
    /// Whether `mimeType`, lower-cased, is one of them.
    static bool isMimeTypeSupported(const QString& mimeType);
};

} // namespace Kestrel
