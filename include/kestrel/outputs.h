#pragma once

#include <kestrel/global.h>
#include <kestrel/outputstypes.h>
#include <kestrel/playertypes.h>

#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>

namespace Kestrel {

class OutputsImpl;

/// The box's video outputs: which are on, their display modes, the SD aspect ratio, SCART modes, the HDMI receiver
/// and the protection of premium content. A service, created on first use; used from the application's thread.
class KESTREL_EXPORT Outputs : public QObject, public OutputsTypes {
    Q_OBJECT
public:
    /// The service, created (and every output switched on) on first use.
    static Outputs* instance();
    /// Deletes the service, switching every output off; harmless without one.
    static void destroyInstance();

    /// Switches `outputs` on or off; false before `Kestrel::init` (the outputs come on by themselves then).
    bool setOutputsEnabled(VideoOutputs outputs, bool enable);
    /// The display modes each group of outputs offers.
    QMap<VideoOutputs, QList<VideoMode>> supportedVideoModes() const;
    /// The modes the HDMI receiver's EDID lists; none on this box.
    QSet<VideoMode> hdmiEdidVideoModes() const;
    /// What is known of the HDMI receiver now.
    HdmiStatus hdmiStatus() const;
    /// Sets the display mode of the display that `outputs` (a `VideoOutputs` value) belong to.
    bool setMode(int outputs, VideoMode mode);
    /// Whether a mode change needs a reboot; never on this box.
    bool isRebootRequiredToSetMode() const;
    /// Sets and keeps the SD aspect ratio (for every output, whatever `output` says).
    bool setAspectRatio(int output, OutputAspectRatio ratio);
    /// The SD aspect ratio.
    OutputAspectRatio aspectRatio(int output) const;
    /// The stereoscopic modes offered: plain 2D.
    OutputStereoModes supportedStereoModes() const;
    /// Chooses a stereoscopic mode; refused on this box.
    bool setStereoMode(OutputStereoMode mode);
    /// The stereoscopic mode: 2D.
    OutputStereoMode stereoMode() const;
    /// Sets the stereoscopic depth; refused on this box.
    bool setStereoDepth(int depth, bool flag);
    /// The stereoscopic depth; -1 on this box, and `flag` is left alone.
    int stereoDepth(bool* flag) const;
    /// Chooses an anti-flicker filter; none is supported.
    bool setAntiFlickerMode(AntiFlickerMode mode);
    /// The SCART mode sets offered; none on this box.
    QList<ScartModes> supportedScartModes() const;
    /// The SCART modes in use.
    ScartModes currentScartModes() const;
    /// Sets the SCART modes, kept across reboots when `persist`.
    bool setScartModes(ScartModes modes, bool persist);
    /// "YPbPr + RGB", or "Off".
    QString scartModesToString(ScartModes modes) const;
    /// HDMI-CEC one-touch play; not supported on this box.
    void cecOneTouchPlay();
    /// HDMI-CEC standby of the TV; not supported on this box.
    void turnTvOff(bool flag);
    /// Tells the outputs whether the box is powered or in standby.
    void powerStateNotify(bool powered);
    /// Switches HDMI-CEC on or off; not supported on this box.
    void cecEnable(bool flag);
    /// Demands or lifts the protection of premium content.
    void setContentProtectionState(ContentProtectionState state);
    ContentProtectionState contentProtectionState() const;
    /// Whether premium content may be played now.
    bool canPlaybackPremiumContent() const;

    ~Outputs() override;

signals:
    void aspectRatioChanged();
    void modeChanged();
    void hdmiEvent(int event);
    /// The HDMI receiver came or went; emitted on a platform thread, so connect with an automatic connection.
    void hdmiEvent(Kestrel::OutputsTypes::HdmiStatus status);
    void contentProtectionChanged();

public slots:
    /// Re-evaluates the protection of the analogue outputs when a play request starts or ends.
    void onPlayerStateChanged(Kestrel::PlayerTypes::State state);

private slots:
    void onHdmiEvent(Kestrel::OutputsTypes::HdmiStatus status);

private:
    Outputs();
    OutputsImpl* m_impl;
};

} // namespace Kestrel
