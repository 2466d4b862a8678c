/*
 * Holds the chunk list of one media playlist, tracks the current and previous chunk in it, and
 * merges refreshed lists without losing the place. The working state changes under m_mutex;
 * publish() then copies it into a view with its own lock, from which most accessors read, so a
 * change stays invisible to them until it is published. URL, bandwidth and download rate sit apart
 * under the statistics lock. Chunks are addressed by index inside the list but matched by media
 * sequence number across refreshes, because a refresh shifts the indices.
 */
#include "hls/hlsfile.h"
#include "sources/curlsource.h"

#include "core/log.h"
#include "hls/hlsfile_p.h"
#include "hls/hlsparser.h"
#include "kestrel/settings.h"
#include "kestrel/streamstatistics.h"
#include "sources/urisource.h"

#include <QDateTime>
#include <QTimeZone>

#include <cmath>
#include <limits>

namespace Kestrel {

namespace {

// Relabels the local wall clock as UTC and measures its distance from the true UTC time. At 14:00
// in a zone two hours ahead, UTC is 12:00 and the result is 7200.
int localUtcOffsetSeconds() {
    const QDateTime local = QDateTime::currentDateTime();
    const QDateTime utc = local.toUTC();
    QDateTime relabelled = local;
    relabelled.setTimeSpec(Qt::UTC);
    return int(utc.secsTo(relabelled));
}

constexpr qint64 kHalfTargetMsPerSecond = 500;

} // namespace

// A null record is replaced by an empty one that this object owns, so the other methods can use
// playlist without testing it. A record passed in is never deleted here.
HlsFile::HlsFilePriv::HlsFilePriv(HlsPlaylist* record, const QString& agent)
    : playlist(record)
    , userAgent(agent) {
    if (!playlist) {
        playlist = new HlsPlaylist;
        ownsPlaylist = true;
    }
}

HlsFile::HlsFilePriv::~HlsFilePriv() {
    delete device;
    if (ownsPlaylist)
        delete playlist;
}

// Null when no chunk is selected or the index lies outside the list. The pointer must not be kept
// across updatePlaylist, which frees the old chunks.
const HlsChunk* HlsFile::HlsFilePriv::current() const {
    return currentChunk >= 0 && currentChunk < count() ? playlist->chunks.at(currentChunk) : nullptr;
}

bool HlsFile::HlsFilePriv::lastInPlayDirection() const {
    if (count() == 0)
        return true;
    return scale.load() < 0 ? currentChunk == 0 : currentChunk == count() - 1;
}

// Seconds from the playlist's date to the chunk's, or 0 when either date is missing. Negative when
// the chunk is dated earlier.
double HlsFile::HlsFilePriv::anchorTime(const HlsChunk& chunk) const {
    if (playlist->programDateTime.isNull() || chunk.programDateTime.isNull())
        return 0.0;
    return double(playlist->programDateTime.msecsTo(chunk.programDateTime)) / 1000.0;
}

// Adds durations backwards from index until an anchor supplies an absolute time or the list
// begins. With 10 s chunks and chunk 2 anchored at 35 s, chunk 3 ends at 10 + 10 + 35 = 55 and
// starts at 45. The index must be valid; it is not checked here.
void HlsFile::HlsFilePriv::computeSpan(int index) {
    chunkEndTime = 0.0;
    for (int i = index; i >= 0; --i) {
        const HlsChunk& chunk = *playlist->chunks.at(i);
        chunkEndTime += chunk.duration;
        if (isAnchor(chunk)) {
            chunkEndTime += qMax(0.0, anchorTime(chunk));
            break;
        }
    }
    chunkStartTime = chunkEndTime - playlist->chunks.at(index)->duration;
}

// The flag belongs to the boundary before a chunk. Playing backwards, chunk index is entered from
// index + 1, so the boundary crossed is the one flagged on index + 1; at the end of the list the
// former value stays.
void HlsFile::HlsFilePriv::applyDiscontinuityOf(int index) {
    if (scale.load() >= 0)
        chunkDiscontinuity = playlist->chunks.at(index)->discontinuity;
    else if (index + 1 < count())
        chunkDiscontinuity = playlist->chunks.at(index + 1)->discontinuity;
    // Trick play may have jumped over a flagged chunk, which breaks continuity even if the landing
    // chunk carries no flag.
    if (skippedDiscontinuity)
        chunkDiscontinuity = true;
}

bool HlsFile::HlsFilePriv::setChunkNum(int index) {
    if (index < 0 || index >= count())
        return false;
    // Must run before currentChunk is overwritten. The first selection makes the chunk its own
    // predecessor, and selecting the same chunk again leaves the predecessor alone.
    if (prevChunk < 0)
        prevChunk = index;
    else if (index != currentChunk)
        prevChunk = currentChunk < 0 ? index : currentChunk;
    if (index != currentChunk)
        useCustomRange = false; // a range chosen for one chunk never applies to another
    currentChunk = index;
    applyDiscontinuityOf(index);
    computeSpan(index);
    return true;
}

// Returns the index to request next, or -1 when there is none or, in trick play, when none is due
// yet. Ordinary lists, and i-frame lists before their download has started, simply advance by one.
int HlsFile::HlsFilePriv::nextChunkNum() {
    const int n = count();
    if (n == 0)
        return -1;
    if (!playlist->iframesOnly || !downloadStarted) {
        skippedDiscontinuity = false;
        return currentChunk + 1 < n ? currentChunk + 1 : -1;
    }
    const double speed = scale.load();
    const int direction = speed <= 0.001 ? -1 : 1;
    if (trickHoldCount > 0) {
        --trickHoldCount;
        return currentChunk;
    }
    // Media seconds the trick clock is ahead of the current chunk's start. At speed 8, 2 s after
    // the clock started, 16 s should have passed; if the chunk starts 10 s beyond trickStart, the
    // lag is 6.
    const double lag = double(trickTimer.isValid() ? trickTimer.elapsed() : 0) * std::fabs(speed) * 0.001 -
                       direction * (chunkStartTime - trickStart);
    // A lag worth no more than 100 ms of real time, 0.8 s of media at speed 8, is not acted on.
    if (lag <= std::fabs(speed) * 100 * 0.001)
        return -1;
    int step = 0;
    bool flag = false;
    if (direction > 0) {
        if (currentChunk >= n - 1)
            return -1;
        // The sum begins with the current chunk because the lag counts from its start. With 2 s
        // chunks and a lag of 6 it grows 2, 4, 6 and the step ends at 2.
        double acc = playlist->chunks.at(currentChunk)->duration;
        for (int k = 1;; ++k) {
            if (acc >= lag)
                break;
            step = k;
            // The last chunk ends the search. Its own flag need not be collected, since
            // applyDiscontinuityOf reads it on landing.
            if (currentChunk + k >= n - 1)
                break;
            flag |= playlist->chunks.at(currentChunk + k)->discontinuity;
            acc += playlist->chunks.at(currentChunk + k)->duration;
        }
    } else {
        if (currentChunk <= 0)
            return -1;
        // Going back, the first distance is the length of the preceding chunk, from the current
        // start to that chunk's start.
        double acc = playlist->chunks.at(currentChunk - 1)->duration;
        for (int k = 1;; ++k) {
            if (acc >= lag)
                break;
            step = k;
            // Stopping at chunk 0 also keeps the index currentChunk - k - 1 below from becoming
            // negative.
            if (currentChunk - k <= 0)
                break;
            flag |= playlist->chunks.at(currentChunk - k + 1)->discontinuity;
            acc += playlist->chunks.at(currentChunk - k - 1)->duration;
        }
    }
    waitMs = 0;
    if (step == 0)
        return -1;
    // Kept for applyDiscontinuityOf, which reads it once the returned chunk is selected.
    skippedDiscontinuity = flag;
    return currentChunk + direction * step;
}

QString HlsFile::HlsFilePriv::chunkInfo(int index) const {
    if (index < 0)
        index = currentChunk;
    if (index >= count())
        return QStringLiteral("chunk <%1> is out of chunk list size%2").arg(index).arg(count());
    const HlsChunk& chunk = *playlist->chunks.at(index);
    QString text = QStringLiteral("%1kbit/s, mseq %2, idx %3/%4")
                       .arg(playlist->bandwidth / 1024)
                       .arg(chunk.mediaSequence)
                       .arg(index)
                       .arg(count());
    if (chunk.discontinuity)
        text += QStringLiteral(", DISCONTINUITY");
    return text;
}

// Sums the durations but jumps forward where an anchor is dated later than the sum so far. With a
// list starting at 100 and two 10 s chunks, the second anchored at 115, the gap adds 5 and the
// total is 25. An anchor dated earlier is ignored, so the sum never moves back.
void HlsFile::HlsFilePriv::updateDuration(int localTimeOffset) {
    double sum = 0.0;
    if (playlist->programDateTime.isNull()) {
        for (const HlsChunk* chunk : qAsConst(playlist->chunks))
            sum += chunk->duration;
    } else {
        // NOLINTNEXTLINE(bugprone-integer-division): the list starts at a whole second
        const double start = double(playlist->programDateTime.toMSecsSinceEpoch() / 1000 + localTimeOffset);
        double skipped = 0.0;
        for (const HlsChunk* chunk : qAsConst(playlist->chunks)) {
            if (isAnchor(*chunk)) {
                const double t = double(chunk->programDateTime.toMSecsSinceEpoch()) / 1000.0 + localTimeOffset;
                if (start + sum < t) {
                    skipped += t - (start + sum);
                    sum = t - start;
                }
            }
            sum += chunk->duration;
        }
        if (skipped > 0)
            KLOG(Info, Hls) << "total" << skipped << "seconds skipped";
    }
    duration = sum;
    updateMaxAvailableTime(localTimeOffset);
}

// Uses duration, so it must run after that has been recomputed.
void HlsFile::HlsFilePriv::updateMaxAvailableTime(int localTimeOffset) {
    if (playlist->programDateTime.isNull()) {
        maxAvailableTime = QDateTime();
        return;
    }
    maxAvailableTime = playlist->programDateTime.addMSecs(qint64(duration * 1000)).addSecs(localTimeOffset);
}

double HlsFile::HlsFilePriv::recordStartTime(int localTimeOffset) const {
    const QDateTime& dt = playlist->programDateTime;
    if (!dt.isValid())
        return 0.0;
    double t = double(dt.toMSecsSinceEpoch()) / 1000.0;
    if (dt.timeSpec() == Qt::LocalTime)
        t += localTimeOffset;
    return t;
}

// The copy is built before viewMutex is taken, so readers wait only for the assignment. Without a
// current chunk, the fields describing it keep their defaults.
void HlsFile::HlsFilePriv::publish(int localTimeOffset) {
    HlsFileView v;
    v.duration = duration;
    v.chunkStartTime = chunkStartTime;
    v.chunkEndTime = chunkEndTime;
    v.startTime = recordStartTime(localTimeOffset);
    v.slid = slid;
    v.maxAvailableTime = maxAvailableTime;
    v.live = playlist->live;
    v.iframesOnly = playlist->iframesOnly;
    v.targetDuration = playlist->targetDuration;
    v.chunkCount = count();
    v.currentChunk = currentChunk;
    v.language = playlist->language;
    if (const HlsChunk* chunk = current()) {
        v.currentSequence = chunk->mediaSequence;
        v.currentDuration = chunk->duration;
        v.currentEncrypted = chunk->keyMethod != 0;
        v.currentUri = chunk->uri;
    }
    v.lastUpdateMs = lastUpdateMs;
    std::lock_guard<std::mutex> lock(viewMutex);
    // noteRefreshAttempt writes this time straight into the view, so it has to be carried over or
    // the assignment would lose it.
    v.lastAttemptMs = view.lastAttemptMs;
    view = v;
}

HlsFile::HlsFile(HlsPlaylist* playlist, const QString& userAgent, int termPipe, bool switchIFrameMode, bool* abortFlag)
    : m_abortFlag(abortFlag)
    , d(new HlsFilePriv(playlist, userAgent))
    , m_localTimeOffset(localUtcOffsetSeconds())
    , m_switchIFrameMode(switchIFrameMode)
    , m_termPipe(termPipe) {
    d->aes.setTermPipe(termPipe);
    d->aes.setCredentialsHandler([this](CurlSource* source) { emit authRequested(source); });
    d->statistics.url = d->playlist->url;
    d->statistics.bandwidth = d->playlist->bandwidth;
    if (!d->playlist->chunks.isEmpty())
        d->statistics.currentUrl = makeChunkUrl(d->playlist->chunks.first()->uri);
    d->updateDuration(m_localTimeOffset);
    const HlsChunk* first = d->current();
    KLOG(Info, Hls) << "playlist opened. total duration" << d->duration << "s. (" << d->count() << "chunks"
                    << (first ? QStringLiteral("first mseq %1)").arg(first->mediaSequence) : QStringLiteral(")"));
    d->lastUpdateMs = QDateTime::currentMSecsSinceEpoch();
    // computeSpan indexes the list directly and cannot be called on an empty one.
    if (d->count() > 0)
        d->computeSpan(0);
    d->publish(m_localTimeOffset);
}

// Defined here because unique_ptr needs the complete HlsFilePriv to delete it, and the header only
// declares that class.
HlsFile::~HlsFile() = default;

// A relative URI is joined to the playlist's URL, while an absolute one replaces it.
QUrl HlsFile::makeChunkUrl(const QByteArray& uri) const {
    return d->playlist->url.resolved(QUrl::fromEncoded(uri, QUrl::TolerantMode));
}

// Finds the current chunk again by sequence number. If 10 to 14 are held with 12 current and 12 to
// 16 arrive, slid grows by the durations of 10 and 11 and the current index goes from 2 to 0. An
// empty or null list changes nothing but the attempt time.
void HlsFile::updatePlaylist(HlsPlaylist* fresh) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!fresh || fresh->chunks.isEmpty()) {
        noteRefreshAttempt();
        return;
    }
    HlsPlaylist* record = d->playlist;
    const bool hadChunks = !record->chunks.isEmpty();
    // The sequence numbers must be read now, since freeChunks below invalidates the old chunks.
    const HlsChunk* held = d->current();
    const qint64 currentSeq = held ? held->mediaSequence : 0;
    const qint64 prevSeq =
        d->prevChunk >= 0 && d->prevChunk < d->count() ? record->chunks.at(d->prevChunk)->mediaSequence : currentSeq;
    if (hadChunks) {
        // A refresh delivered late (the two refreshing threads may hand over out of order) ends before the chunk
        // being read while still overlapping the list: it is older than what we hold.
        const qint64 freshLast = fresh->chunks.last()->mediaSequence;
        const qint64 heldFirst = record->chunks.first()->mediaSequence;
        // With 100 to 104 held and 103 current, a list ending at 102 is ignored. One ending at 5
        // lies wholly before the held list and is accepted as a new numbering.
        if (freshLast < currentSeq && freshLast >= heldFirst) {
            KLOG(Info, Hls) << "stale playlist refresh ignored: last mseq" << freshLast << "before current"
                            << currentSeq;
            noteRefreshAttempt();
            return;
        }
    }

    record->url = fresh->url;
    record->programDateTime = fresh->programDateTime;
    record->targetDuration = fresh->targetDuration;
    record->live = fresh->live;
    record->iframesOnly = fresh->iframesOnly;
    {
        // url() reads this under the statistics lock alone, so holding m_mutex is not enough.
        std::lock_guard<std::mutex> stats(d->statisticsMutex);
        d->statistics.url = record->url;
    }
    if (hadChunks) {
        // What left the front: the chunks before the fresh first, and those never seen between the two lists.
        const qint64 freshFirst = fresh->chunks.first()->mediaSequence;
        for (const HlsChunk* chunk : record->chunks) {
            if (chunk->mediaSequence < freshFirst)
                d->slid += chunk->duration;
        }
        // If the held list ends at 14 and the fresh one starts at 17, two chunks were never seen
        // and are counted at the target duration each. Overlapping lists give a negative number
        // and add nothing.
        const qint64 unseen = freshFirst - record->chunks.last()->mediaSequence - 1;
        if (unseen > 0)
            d->slid += double(unseen) * fresh->targetDuration;
    }
    record->freeChunks();
    record->chunks = fresh->chunks;
    // The chunks now belong to record; clearing keeps the two lists from holding the same
    // pointers.
    fresh->chunks.clear();

    if (hadChunks) {
        auto indexOf = [&](qint64 seq) {
            for (int i = 0; i < d->count(); ++i) {
                if (record->chunks.at(i)->mediaSequence == seq)
                    return i;
            }
            return -1;
        };
        const int index = indexOf(currentSeq);
        if (index >= 0) {
            d->currentChunk = index; // the chunk survives: its discontinuity state stays as it was
            const int prev = indexOf(prevSeq);
            // If the previous chunk has left the window, the current one takes its place so the
            // index stays valid.
            d->prevChunk = prev >= 0 ? prev : index;
        } else {
            d->currentChunk = 0;
            d->prevChunk = 0;
            d->applyDiscontinuityOf(0);
            d->resumeAtCurrent = true; // the window moved past us: chunk 0 is the next to request, not skipped
        }
        // Needed even when the chunk survives, because times count from a list start that may have
        // moved.
        d->computeSpan(d->currentChunk);
    } else {
        d->currentChunk = 0;
        d->computeSpan(0);
    }
    d->updateDuration(m_localTimeOffset);
    d->lastUpdateMs = QDateTime::currentMSecsSinceEpoch();
    d->publish(m_localTimeOffset);
}

// Takes only viewMutex, because updatePlaylist calls it while already holding the non-recursive
// m_mutex.
void HlsFile::noteRefreshAttempt() {
    std::lock_guard<std::mutex> lock(d->viewMutex);
    d->view.lastAttemptMs = QDateTime::currentMSecsSinceEpoch();
}

void HlsFile::copyPlaylistInfo(HlsPlaylist* out) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    out->copyAttributes(*d->playlist);
}

// A new start date changes what anchors mean, so duration and the current span are recomputed
// before publishing. An existing date is never replaced.
void HlsFile::setProgramDateTimeIfNull(const QDateTime& dateTime) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!d->playlist->programDateTime.isNull())
        return;
    d->playlist->programDateTime = dateTime;
    d->updateDuration(m_localTimeOffset);
    if (d->current())
        d->computeSpan(d->currentChunk);
    d->publish(m_localTimeOffset);
}

QDateTime HlsFile::programDateTime() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return d->playlist->programDateTime;
}

// Expands to two statements, a lock and a return, so it must be the whole body of an accessor. The
// value is copied before the lock is released.
#define HLS_VIEW(field)                                                                                                \
    std::lock_guard<std::mutex> viewLock(d->viewMutex);                                                                \
    return d->view.field

double HlsFile::duration() const {
    HLS_VIEW(duration);
}

QPair<double, double> HlsFile::position() const {
    std::lock_guard<std::mutex> lock(d->viewMutex);
    return {d->view.chunkStartTime, d->view.chunkEndTime};
}

// Both ends and the start time are read under one lock, so they come from the same published
// state.
QPair<double, double> HlsFile::absolutePosition() const {
    std::lock_guard<std::mutex> lock(d->viewMutex);
    return {d->view.chunkStartTime + d->view.startTime, d->view.chunkEndTime + d->view.startTime};
}

double HlsFile::startTime() const {
    HLS_VIEW(startTime);
}

double HlsFile::slidTime() const {
    HLS_VIEW(slid);
}

QDateTime HlsFile::maxAvailableTime() const {
    HLS_VIEW(maxAvailableTime);
}

QUrl HlsFile::url() const {
    std::lock_guard<std::mutex> lock(d->statisticsMutex);
    return d->statistics.url;
}

QUrl HlsFile::urlCurrent() const {
    std::lock_guard<std::mutex> lock(d->statisticsMutex);
    return d->statistics.currentUrl;
}

QUrl HlsFile::currenOrigtUrl() const {
    QByteArray uri;
    {
        std::lock_guard<std::mutex> lock(d->viewMutex);
        if (d->view.chunkCount == 0)
            return QUrl();
        uri = d->view.currentUri;
    }
    return QUrl(QUrl::fromPercentEncoding(uri), QUrl::TolerantMode);
}

bool HlsFile::isLiveStream() const {
    HLS_VIEW(live);
}

// Without a measured rate, the one remembered for the host is stored in the statistics, so later
// calls skip the lookup once it is positive. A negative value is reported as 0.
int HlsFile::dynamicRate() const {
    std::lock_guard<std::mutex> lock(d->statisticsMutex);
    if (d->statistics.downloadRate > 0)
        return d->statistics.downloadRate;
    d->statistics.downloadRate = Settings::instance()->hlsBitrateForHost(d->statistics.url.host(QUrl::FullyDecoded));
    return qMax(0, d->statistics.downloadRate);
}

double HlsFile::scale() const {
    return d->scale.load();
}

// Clock and start position are reset together, so the lag computed in nextChunkNum begins at zero
// for the new speed. The position comes from the last published view.
void HlsFile::setScale(double scale) {
    d->scale = scale;
    d->trickStart = position().first;
    d->trickTimer.start();
}

int HlsFile::targetDuration() const {
    HLS_VIEW(targetDuration);
}

qint64 HlsFile::lastUpdateTimestampMs() const {
    HLS_VIEW(lastUpdateMs);
}

// Failed attempts count as well, which spaces out retries. With a target of 6 s, an update at
// 10000 and an attempt at 12000, the next is due at 15000. A target below 1 counts as 1, giving at
// least 500 ms.
qint64 HlsFile::nextUpdateTimestampMs() const {
    std::lock_guard<std::mutex> lock(d->viewMutex);
    const qint64 half = qint64(qMax(d->view.targetDuration, 1)) * kHalfTargetMsPerSecond;
    return qMax(d->view.lastUpdateMs, d->view.lastAttemptMs) + half;
}

double HlsFile::currentDuration() const {
    HLS_VIEW(currentDuration);
}

QString HlsFile::language() const {
    HLS_VIEW(language);
}

int HlsFile::bandwidth() const {
    std::lock_guard<std::mutex> lock(d->statisticsMutex);
    return d->statistics.bandwidth;
}

// Applies the rule of lastInPlayDirection to the published view, so it does not wait for m_mutex.
bool HlsFile::atLastChunk() const {
    std::lock_guard<std::mutex> lock(d->viewMutex);
    if (d->view.chunkCount == 0)
        return true;
    return d->scale.load() < 0 ? d->view.currentChunk == 0 : d->view.currentChunk == d->view.chunkCount - 1;
}

bool HlsFile::encrypted() const {
    HLS_VIEW(currentEncrypted);
}

int HlsFile::chunkCount() const {
    HLS_VIEW(chunkCount);
}

qint64 HlsFile::getMediaSequence() const {
    HLS_VIEW(currentSequence);
}

#undef HLS_VIEW

// Sets only streamBitrate and leaves the rest of the record as it was; a null record is ignored.
void HlsFile::acquireStreamStatistics(StreamStatistics* record) {
    if (!record)
        return;
    std::lock_guard<std::mutex> lock(d->statisticsMutex);
    record->streamBitrate = d->statistics.bandwidth;
}

} // namespace Kestrel
