#pragma once

#include <QtGlobal>

namespace Kestrel {

/// What an injector may ask of the player that drives it. The player engine implements it; every operation is safe
/// from the injecting thread and never waits for the application thread.
class InjectorHost {
public:
    virtual ~InjectorHost() = default;

    /// The PTS (90 kHz) of the picture on screen, or of the audio played when there is no video; -1 when none.
    virtual qint64 lastPts() const = 0;
    /// The play position in seconds.
    virtual double position() const = 0;
    /// Whether the first picture has been shown since the decoders were (re)started.
    virtual bool firstPictureWasDisplayed() const = 0;
    /// Asks for a new playback speed; carried out later in the application thread.
    virtual void requestSpeed(double speed) = 0;
    /// Asks for the decoders to be stopped and started again (a stalled decoder); carried out later.
    virtual void requestDecodersReinit() = 0;
    /// Asks for the decoders to be flushed; carried out later.
    virtual void requestDecodersFlush() = 0;
    /// Tells the decoders that what was injected is all there is for now, so that they show what they hold back for
    /// reordering; carried out later.
    virtual void requestPlayOut() = 0;
    /// Whether the host restarts its decoders when asked (`restartAfterChunk`) and then says so (`chunkHandled`): a
    /// stream that starts anew waits for that. False here.
    virtual bool restartsDecoders() const { return false; }
    /// Whether the host passes an injector's request for credentials (`authRequired`) on to someone who may answer
    /// with setAuthData; without, a source that asks for them fails at once. False here.
    virtual bool answersCredentials() const { return false; }
};

} // namespace Kestrel
