#pragma once

#include "platform/outputsimpl.h"

namespace Kestrel {

/// The outputs on the Nexus platform: switches them through the platform, applies modes and the SD aspect ratio to
/// the displays, reads the HDMI receiver and reports hot-plug, and keeps premium content off the analogue outputs
/// while protection is on. Application thread, except the hot-plug callback (a Nexus thread), which only reads the
/// HDMI status and emits. Made before the platform is up, it takes the outputs over when the platform comes up; it
/// lets them go when the platform goes down and takes them again when it comes back.
class NexusOutputsImpl : public OutputsImpl {
    Q_OBJECT
public:
    explicit NexusOutputsImpl(QObject* parent);
    /// Switches every output off; no hot-plug callback runs after it.
    ~NexusOutputsImpl() override;

    bool setOutputsEnabled(VideoOutputs outputs, bool enable) override;
    QMap<VideoOutputs, QList<VideoMode>> supportedVideoModes() const override;
    OutputsTypes::HdmiStatus hdmiStatus() const override;
    bool setMode(int outputs, VideoMode mode) override;
    OutputStereoModes supportedStereoModes() const override;
    bool setStereoMode(OutputStereoMode mode) override;
    OutputStereoMode stereoMode() const override;
    bool setStereoDepth(int depth, bool flag) override;
    int stereoDepth(bool* flag) const override;
    void cecOneTouchPlay() override;
    void turnTvOff(bool flag) override;
    void powerStateNotify(bool powered) override;
    void cecEnable(bool flag) override;
    bool canPlaybackPremiumContent() const override;

    /// Emits `hdmiEvent` with the status now.
    void emitHdmiEvent();
    /// The function registered with Nexus: `context` is the object.
    static void hotplug_callback(void* context, int param);

public slots:
    void onContentProtectionChanged() override;

protected:
    bool applyAspectRatio(OutputAspectRatio ratio) override;

private slots:
    void onCecPollingTimer() {}

private:
    /// Takes the outputs over once the platform is up: hot-plug reports, then every output on (after the platform
    /// went down and came back, those that were on).
    void attach();
    /// Lets go of the HDMI output's hot-plug report before the platform goes down.
    void detach();
    void installHotplugCallback(bool install);

    bool m_attached = false;
    VideoOutputs m_outputsOnAttach; ///< switched on by the next `attach`
};

} // namespace Kestrel
