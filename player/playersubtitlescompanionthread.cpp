/*
 * Counts down the display time of the current subtitle in a thread with its own event loop.
 * Callers' requests become signals that reach the time line queued; its started and finished
 * signals go back to the companion as Show and Hide. The companion must outlive the thread object,
 * whose destructor still calls it.
 */
#include "player/playersubtitlescompanionthread.h"

#include "player/playersubtitlescompanion.h"

namespace Kestrel {

namespace {

constexpr int kTimeLineDurationMs = 1000;

} // namespace

SubtitlesTimeLine::SubtitlesTimeLine()
    : QTimeLine(kTimeLineDurationMs) {}

void SubtitlesTimeLine::onNewSubtitlesEntry(int, int hide) {
    if (state() != NotRunning)
        stop(); // no finished(): the subtitle it was timing is replaced, not hidden
    // With 2500 the subtitle is shown and finished() follows 2500 ms later unless paused; with 0
    // it is only shown and stays until stopped or replaced.
    if (hide > 0) {
        setCurrentTime(0);
        setDuration(hide);
        start();
    }
    emit started();
}

PlayerSubtitlesCompanionThread::PlayerSubtitlesCompanionThread(PlayerSubtitlesCompanion* companion)
    : m_companion(companion) {
    start();
    m_connected.acquire(); // an entry sent from now on reaches the time line
}

PlayerSubtitlesCompanionThread::~PlayerSubtitlesCompanionThread() {
    stop();
    quit();
    wait();
}

void PlayerSubtitlesCompanionThread::newSubtitles(int show, int hide) {
    emit newSubtitlesEntry(show, hide);
}

void PlayerSubtitlesCompanionThread::pauseSubtitle() {
    emit setPaused(true);
}

void PlayerSubtitlesCompanionThread::resumeSubtitle() {
    emit setPaused(false);
}

void PlayerSubtitlesCompanionThread::stop() {
    emit abortCurrentSubtitle();
    m_companion->emitSubtitlesHide();
}

void PlayerSubtitlesCompanionThread::run() {
    // Created here, not in the constructor, so that it belongs to this thread and its slots run in
    // this event loop.
    m_timeLine = new SubtitlesTimeLine;
    const QMetaObject::Connection connections[] = {
        connect(m_timeLine, &QTimeLine::finished, m_companion, &PlayerSubtitlesCompanion::emitSubtitlesHide),
        connect(m_timeLine, &SubtitlesTimeLine::started, m_companion, &PlayerSubtitlesCompanion::emitSubtitlesShow),
        connect(this, &PlayerSubtitlesCompanionThread::setPaused, m_timeLine, &QTimeLine::setPaused),
        connect(this, &PlayerSubtitlesCompanionThread::abortCurrentSubtitle, m_timeLine, &QTimeLine::stop),
        connect(this, &PlayerSubtitlesCompanionThread::newSubtitlesEntry, m_timeLine,
                &SubtitlesTimeLine::onNewSubtitlesEntry),
    };
    m_connected.release();
    exec();
    for (const QMetaObject::Connection& connection : connections)
        disconnect(connection);
    delete m_timeLine;
    m_timeLine = nullptr;
}

} // namespace Kestrel
