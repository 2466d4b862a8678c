#pragma once

#include <kestrel/kestrel.h>
#include <kestrel/outputstypes.h>

#include <nexus_platform.h>

#include <QMutex>
#include <QObject>

namespace Kestrel {

class NexusPlatformPrivate;

/// The process's owner of the Nexus platform: brings it up with the HD and SD displays, a video window on each, the
/// 2D engine and the local display server, and takes it down again. Outputs switch on and off and displays change
/// format through it; HDMI plug events arrive as `hdmiEvent`.
///
/// Belongs to the application's thread; `init` and `term` are the core's to call.
class KESTREL_EXPORT NexusPlatform : public QObject {
    Q_OBJECT
public:
    /// The single instance, created on first use from any thread; never destroyed.
    static NexusPlatform* instance();

    /// Brings the platform up; true when it is up (also when it was already).
    bool init(GfxResolution resolution);
    /// Takes the platform down, `goingDown` first; nothing happens when it is not up.
    void term();
    bool isInitialized() const;

    /// Display-format changes through the display server; false (and nothing recorded) when they fail.
    bool setDisplayModeHD(VideoMode mode);
    bool setDisplayModeSD(VideoMode mode);
    /// Output switches; failures are logged.
    void setEnabledComponentOutput(bool enable);
    void setEnabledCompositeOutput(bool enable);
    void setEnabledHDMIOutput(bool enable);

    /// The window for 3D graphics clients: none on this system.
    void* getNativeWindowHandle() const;
    /// The graphics resolution given to `init`; 720 before.
    GfxResolution gfxResolutionNativeWindow() const;
    NEXUS_DisplayHandle displayHandleHD() const;
    NEXUS_DisplayHandle displayHandleSD() const;
    NEXUS_VideoWindowHandle videoWindowHandleHD() const;
    NEXUS_VideoWindowHandle videoWindowHandleSD() const;
    NEXUS_Graphics2DHandle graphics2DHandle() const;
    /// Waits until the 2D engine has done every operation issued so far; false without an engine or after
    /// `timeoutMs`. One caller at a time.
    bool waitForGraphics2D(int timeoutMs);

    ~NexusPlatform() override;

signals:
    /// An HDMI plug event: 1 a receiver is connected, 2 none is. Emitted on a Nexus thread.
    void hdmiEvent(int event);
    /// `init` has brought the platform up (it was down before); emitted on the thread of `init`. What lets go of its
    /// platform objects at `goingDown` opens them again here.
    void cameUp();
    /// `term` is about to take the platform down; emitted on the thread of `term` while every platform object is
    /// still open. Nexus closes them all with the platform, so whoever holds a handle lets go of it here.
    void goingDown();

private:
    NexusPlatform();
    friend class NexusPlatformPrivate;

    NexusPlatformPrivate* d;
};

} // namespace Kestrel
