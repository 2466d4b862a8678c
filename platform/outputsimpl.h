#pragma once

#include <kestrel/outputstypes.h>

#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>

namespace Kestrel {

class OutputsImplPrivate;

/// The platform-independent half of the outputs service: state, persistence of the SD aspect ratio and the SCART
/// modes, the protection of the analogue outputs, and a default for every operation. Application thread only.
class OutputsImpl : public QObject {
    Q_OBJECT
public:
    ~OutputsImpl() override;

    virtual bool setOutputsEnabled(VideoOutputs outputs, bool enable);
    virtual QMap<VideoOutputs, QList<VideoMode>> supportedVideoModes() const;
    virtual QSet<VideoMode> hdmiEdidVideoModes() const;
    virtual OutputsTypes::HdmiStatus hdmiStatus() const;
    virtual bool setMode(int outputs, VideoMode mode);
    virtual bool isRebootRequiredToSetMode() const;
    virtual bool setAspectRatio(OutputAspectRatio ratio);
    virtual OutputAspectRatio aspectRatio() const;
    virtual OutputStereoModes supportedStereoModes() const;
    virtual bool setStereoMode(OutputStereoMode mode);
    virtual OutputStereoMode stereoMode() const;
    virtual bool setStereoDepth(int depth, bool flag);
    virtual int stereoDepth(bool* flag) const;
    virtual bool setAntiFlickerMode(AntiFlickerMode mode);
    virtual QList<ScartModes> supportedScartModes() const;
    virtual ScartModes currentScartModes() const;
    virtual bool setScartModes(ScartModes modes, bool persist);
    virtual ScartModes loadScartModes();
    virtual void cecOneTouchPlay();
    virtual void turnTvOff(bool flag);
    virtual void powerStateNotify(bool powered);
    virtual void cecEnable(bool flag);
    virtual void setContentProtectionState(OutputsTypes::ContentProtectionState state);
    virtual bool canPlaybackPremiumContent() const;
    virtual ScartModes defaultScartModes() const;

    OutputsTypes::ContentProtectionState contentProtectionState() const;
    static OutputAspectRatio loadAspectRatio();
    static void saveAspectRatio(OutputAspectRatio ratio);
    ScartModes configToScartModes(const QString& text) const;
    QString scartModesToConfig(ScartModes modes) const;
    QString scartModesToString(ScartModes modes) const;

signals:
    void aspectRatioChanged();
    void modeChanged();
    void hdmiEvent(int event);
    void hdmiEvent(Kestrel::OutputsTypes::HdmiStatus status);
    void contentProtectionChanged();

public slots:
    /// Recomputes whether the analogue outputs may show what plays.
    virtual void onContentProtectionChanged();

protected slots:
    /// Loads the SCART modes and applies the aspect ratio; runs once the event loop runs.
    virtual void init();

protected:
    OutputsImpl(OutputsImplPrivate& d, QObject* parent);
    /// Applies the SD aspect ratio to the displays; false when it is not applied.
    virtual bool applyAspectRatio(OutputAspectRatio ratio) = 0;

    OutputsImplPrivate* d_ptr;
};

/// Whether the player plays premium content now; the player installs its answer (none: no premium content).
using PremiumContentQuery = bool (*)();
void setPremiumContentQuery(PremiumContentQuery query);

} // namespace Kestrel
