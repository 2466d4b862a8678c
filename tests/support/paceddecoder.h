#pragma once

#include "support/capturingpipeline.h"
#include "support/media.h"
#include "support/screenhost.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>

namespace Kestrel {
namespace TestSupport {

/// A video decoder of 25 pictures a second played at `speed` times the normal rate: each look takes what its input
/// holds once the pictures it took are due, and shows the newest. After running dry it goes on from where it stood,
/// as a decoder does: no faster to catch up. The sound input, when given, is emptied along with it.
class PacedDecoder {
public:
    PacedDecoder(CapturingPipeline* video, ScreenHost* screen, CapturingPipeline* audio = nullptr, int speed = 3)
        : m_video(video)
        , m_audio(audio)
        , m_screen(screen)
        , m_speed(speed) {
        m_clock.start();
    }

    /// Shows each picture taken when it is due, as a decoder with a buffer does, instead of the newest taken.
    void showEachWhenDue() { m_showEachWhenDue = true; }

    void play() {
        const QList<qint64> pictures = pesTimestamps(m_shown, 0xE0);
        const qint64 due = m_due + m_speed * m_clock.elapsed() * 25 / 1000;
        if (m_showEachWhenDue && !pictures.isEmpty())
            m_screen->show(pictures.at(int(qBound<qint64>(0, due - 1, pictures.size() - 1))));
        if (pictures.size() > due)
            return;
        const QByteArray taken = m_video->takeData();
        if (m_audio)
            m_audio->takeData();
        if (taken.isEmpty()) {
            m_due = pictures.size();
            m_clock.restart();
            if (!pictures.isEmpty() && !m_dry.isValid())
                m_dry.start();
        } else if (m_dry.isValid()) {
            m_longestDryMs = std::max(m_longestDryMs, m_dry.elapsed());
            m_dry.invalidate();
        }
        m_shown += taken;
        if (!pictures.isEmpty() && !m_showEachWhenDue)
            m_screen->show(pictures.last());
    }

    /// The longest time the decoder wanted pictures and had none, once it had shown one (ms): how long the picture
    /// stood. A spell that lasts to the end (the media ended) is not counted.
    qint64 longestDryMs() const { return m_longestDryMs; }

    /// Whether the screen shows the last picture taken and the input holds no more: what a player waits for once the
    /// injector reached the end of the media, before it tells the end.
    bool playedOut() const {
        const QList<qint64> pictures = pesTimestamps(m_shown, 0xE0);
        return !pictures.isEmpty() && m_screen->lastPts() == pictures.last() && m_video->data().isEmpty();
    }

    /// Takes the rest, once the play ended; everything taken, in order.
    const QByteArray& finish() {
        m_shown += m_video->takeData();
        return m_shown;
    }

private:
    CapturingPipeline* m_video;
    CapturingPipeline* m_audio;
    ScreenHost* m_screen;
    int m_speed;
    QElapsedTimer m_clock;
    qint64 m_due = 0;    // pictures due when the clock was started
    QElapsedTimer m_dry; // running while the decoder is dry
    qint64 m_longestDryMs = 0;
    bool m_showEachWhenDue = false;
    QByteArray m_shown;
};

} // namespace TestSupport
} // namespace Kestrel
