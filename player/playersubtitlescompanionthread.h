#pragma once

#include <QSemaphore>
#include <QThread>
#include <QTimeLine>

namespace Kestrel {

class PlayerSubtitlesCompanion;

/// The countdown of the subtitle on screen: started means show it, finished means hide it. Lives in the display
/// thread.
class SubtitlesTimeLine : public QTimeLine {
    Q_OBJECT
public:
    SubtitlesTimeLine();

signals:
    /// A new subtitle is to be shown now.
    void started();

public slots:
    /// Shows the new subtitle at once and, when `hide` > 0, counts `hide` ms down to its hiding; a countdown under
    /// way ends without being reported. `show` has no effect on timing.
    void onNewSubtitlesEntry(int show, int hide);
};

/// The subtitle companion's display thread: an event loop of its own in which the time line counts, so that a
/// subtitle is shown at once, hidden after its display time, and its countdown frozen while playback pauses.
/// Started by the constructor, which returns once the thread takes entries.
class PlayerSubtitlesCompanionThread : public QThread {
    Q_OBJECT
public:
    explicit PlayerSubtitlesCompanionThread(PlayerSubtitlesCompanion* companion);
    /// Stops (one more Hide), ends the event loop and waits for the thread.
    ~PlayerSubtitlesCompanionThread() override;

    /// A decoded subtitle to show now and hide after `hide` ms (0 or less: no automatic hide). Any thread.
    void newSubtitles(int show, int hide);
    /// Freezes the countdown; resumeSubtitle() lets it go on.
    void pauseSubtitle();
    void resumeSubtitle();
    /// Ends the countdown and hides at once, in the calling thread: every stop gives one Hide.
    void stop();

signals:
    void setPaused(bool paused);
    void newSubtitlesEntry(int show, int hide);
    void abortCurrentSubtitle();

protected:
    void run() override;

private:
    PlayerSubtitlesCompanion* m_companion;
    SubtitlesTimeLine* m_timeLine = nullptr;
    QSemaphore m_connected;
};

} // namespace Kestrel
