#pragma once

#include <kestrel/codectype.h>

#include <nexus_platform.h>

#include <QList>
#include <QMargins>
#include <QRect>
#include <QSize>

namespace Kestrel {

/// The box's one video decoder and its connection to the video windows of the HD and SD displays. The object lives
/// for the process; the decoder is open while the platform is up: it is let go when the platform goes down and
/// opened again when it comes back. Application thread only.
class NexusVideo {
public:
    /// The single instance, created (and the decoder opened) on first use; never destroyed.
    static NexusVideo* instance();

    NEXUS_VideoDecoderHandle decoder() const { return m_decoder; }
    /// Starts the decoder with the caller's settings unless it runs already.
    bool start(NEXUS_VideoDecoderStartSettings* settings);
    /// Stops the decoder if it runs.
    void stop();
    void flush();
    /// Fills `status`; false (and logged) when the decoder is missing or the query fails.
    bool status(NEXUS_VideoDecoderStatus* status) const;
    bool muteVideoDecoder(bool mute);
    /// Connects the decoder to the HD window and, when the box has one, to the SD window.
    bool enableOutputWindow();
    /// Disconnects the windows and shuts the decoder's video input down; always true.
    bool disableOutputWindow();
    /// Places the picture on the HD display at `position` (display pixels) with `sourceClip` (picture pixels) cut
    /// off its edges; the SD window gets the same place scaled to its display. False when the HD window refuses.
    bool setWindowGeometry(const QRect& position, const QMargins& sourceClip);
    /// The decoded picture's size and its display aspect (width / height; 0 when not known); false before one.
    bool pictureFormat(QSize* size, double* aspect) const;
    /// The pixel size of a display's current format; 1920 x 1080 for a format without a known size.
    static QSize displaySize(NEXUS_DisplayHandle display);
    /// Frames per second × 1000 of a Nexus frame-rate value, or -1.
    static int nexusFrameRateToInt(NEXUS_VideoFrameRate rate);
    /// Whether the platform has an HD display.
    static bool checkDisplay();
    /// The codecs of the decoder's table that it supports, in table order.
    QList<CodecType> supportedVideoCodecs();
    /// Does nothing: the decoder stays open while the platform is up.
    void close() {}

private:
    NexusVideo();
    ~NexusVideo();
    /// Opens decoder 0 and makes it hold the last picture across a channel change.
    void open();
    /// Disconnects the windows and closes the decoder: the platform is going down.
    void release();
    bool connectWindow(NEXUS_VideoWindowHandle window, const char* failureText);

    NEXUS_VideoDecoderHandle m_decoder = nullptr;
    NEXUS_VideoWindowHandle m_windowHD = nullptr;
    NEXUS_VideoWindowHandle m_windowSD = nullptr;
};

} // namespace Kestrel
