#pragma once

#include "injectors/injectorevents.h"
#include "kestrel/playertypes.h"
#include "kestrel/trackinfo.h"
#include "player/decodercompanion.h"

#include <QMargins>
#include <QRect>
#include <QTimer>

#include <atomic>
#include <functional>

namespace Kestrel {

/// Runs the video decoder for one play request: feeds it from the injector's video pipeline, starts it on the
/// shared clock, and reports what it does as VideoEvent values.
///
/// Application thread; lastPts() from any thread.
class PlayerVideoCompanion : public DecoderCompanion {
    Q_OBJECT
public:
    /// How often the picture on screen is looked at, for lastPts(), while the clock runs.
    static constexpr int kPtsPollMs = 20;

    explicit PlayerVideoCompanion(QObject* parent = nullptr);
    ~PlayerVideoCompanion() override;

    /// While the clock is stopped the companion does not look at the picture on its own: whoever stopped the clock
    /// calls poll() when it wants lastPts() fresh.
    void setPaused(bool paused);

    /// Opens the input, connects the video windows and starts decoding `codec`.
    /// `firstShownPts`: see InjectorSoftware::firstShownPts().
    bool start(NexusDecoderPipeline* pipeline, CodecType codec, qint64 firstShownPts = -1);
    /// Stops decoding and closes the input; what stays on screen is the decoder's own choice. Repeatable.
    void stop();
    /// Drops what the decoder and its input hold; the next picture is reported as a first picture again.
    void flush();

    /// The PTS (90 kHz, 33 bits) of the picture on screen; -1 before the first.
    qint64 lastPts() const { return m_lastPts; }
    /// Whether this decoder showed a picture since it started: until then its status may tell the one before.
    bool firstPictureShown() const { return m_firstPictureShown; }
    /// Where the 33rd bit of the decoder's time stamps comes from: the newest time stamp the injector wrote.
    void setPtsReference(std::function<qint64()> reference) { m_reference = std::move(reference); }
    /// The codec and the decoded picture size; false before decoding.
    bool videoTrackInfo(TrackInfo& info) const;
    /// Nothing is left to decode or show.
    bool isDrained() const;

    /// Where a picture goes on the display, and what is cut off its edges.
    struct PictureGeometry {
        QRect position;      ///< display pixels
        QMargins sourceClip; ///< picture pixels
    };
    /// The geometry of `mode` for a picture of `picture` pixels shown with the display aspect `aspect` (width /
    /// height; 0 when not known) in `window`; `safeX` and `safeY` scale the window in the 4:3-safe mode.
    static PictureGeometry pictureGeometry(PlayerTypes::AspectRatioMode mode, const QRect& window, const QSize& picture,
                                           double aspect, double safeX, double safeY);
    /// Applies `mode` in `window` (the whole HD display when empty) to the video windows, for the picture being
    /// decoded; false when the windows refuse.
    static bool applyAspectRatio(PlayerTypes::AspectRatioMode mode, const QRect& window);

signals:
    void videoEvent(Kestrel::VideoEvent event);

public slots:
    /// Reads the PTS of the picture on screen now, for lastPts().
    void poll();

private slots:
    void onDecoderCallback(int what);

private:
    static void callback(void* context, int what);
    void setCallbacks(bool on);

    void* m_context = nullptr;
    CodecType m_codec = CodecType_None;
    QTimer m_poll;
    std::function<qint64()> m_reference;
    std::atomic<qint64> m_lastPts{-1};
    bool m_firstPictureShown = false;
    bool m_paused = false;
};

} // namespace Kestrel
