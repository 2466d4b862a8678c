// Positioning: by time, by media sequence and by the byte offset of an i-frame; the clock of trick play.
#include "hls/hlsfile.h"
#include "sources/curlsource.h"

#include "core/log.h"
#include "hls/hlsfile_p.h"
#include "injectors/injectorabstract.h"
#include "kestrel/settings.h"
#include "sources/urisource.h"

#include <QRegularExpression>

#include <cmath>

namespace Kestrel {

namespace {

constexpr int kDefaultLiveOffset = 3;
// Calls of estimateTrickSpeed after a seek in trick play that are answered without looking at the
// clock. While the count lasts, atEnd does not report the end either.
constexpr int kTrickHoldAfterSeek = 3;
constexpr qint64 kTsPacket = 188;

// The runs "start r count" of a chunk name that lists byte ranges of 188-byte packets.
struct NamedRange {
    // A byte offset, compared directly with i-frame offsets, while the count beside it is in
    // packets and must be multiplied by kTsPacket first.
    qint64 start;
    qint64 packets;
};

// Collects each "digits r digits" run wherever it stands in the name, in the order written:
// "0r10_3760r5" gives {0, 10} and {3760, 5}. A number too large for qint64 drops its run, and a
// name without runs gives an empty list.
QList<NamedRange> namedRanges(const QString& uri) {
    static const QRegularExpression pattern(QStringLiteral("(\\d+)r(\\d+)"));
    QList<NamedRange> ranges;
    auto it = pattern.globalMatch(uri);
    while (it.hasNext()) {
        const auto match = it.next();
        bool okStart = false, okCount = false;
        const qint64 start = match.captured(1).toLongLong(&okStart);
        const qint64 packets = match.captured(2).toLongLong(&okCount);
        // The bound keeps the later product of 188 and the packet count far inside qint64.
        if (okStart && okCount && packets < (qint64(1) << 40))
            ranges.append({start, packets});
    }
    return ranges;
}

// Cuts the URI at its first zero byte, so that name searches see only the text before it.
QString uriText(const QByteArray& uri) {
    const int zero = uri.indexOf('\0');
    return QString::fromLatin1(zero < 0 ? uri : uri.left(zero));
}

} // namespace

// Falls back to the current chunk while prevChunk is negative. With an empty table the result is
// 0, which is no valid index, so callers check the count first; they also hold m_mutex.
int HlsFile::previousChunk() const {
    const int p = d->prevChunk >= 0 ? d->prevChunk : d->currentChunk;
    return qBound(0, p, qMax(0, d->count() - 1));
}

// Selects a chunk for t, in seconds on the playlist's own time line, and returns the start time of
// the chunk selected, which may differ from t. With an empty table no chunk is selected, but the
// device is still reset.
double HlsFile::setPosition(double t, Position kind) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int n = d->count();
    const QList<HlsChunk*>& chunks = d->playlist->chunks;
    int start = 0;
    double acc = 0.0;
    // The last dated discontinuity before t gives a known time to count from, so the durations
    // ahead of it need not be summed. Chunk 0 is left out because start and acc already stand for
    // it.
    for (int i = n - 1; i >= 1; --i) {
        if (d->isAnchor(*chunks.at(i)) && d->anchorTime(*chunks.at(i)) < t) {
            KLOG(Info, Hls) << "Start calculating position from chunk" << d->chunkInfo(i);
            start = i;
            acc = d->anchorTime(*chunks.at(i));
            break;
        }
    }
    // Becomes the index after the chunk that reaches t; left at n, it says that t lies beyond the
    // last chunk.
    int k = n;
    double lastDuration = 0.0;
    for (int j = start; j < n; ++j) {
        const HlsChunk& chunk = *chunks.at(j);
        if (d->isAnchor(chunk)) {
            const double a = d->anchorTime(chunk);
            if (a != acc)
                KLOG(Info, Hls) << "skipped" << a - acc << "s of media stream because of discontinuity";
            // Time jumps forward over a gap but never back when the dates overlap. With acc at 20
            // and an anchor at 50, a t of 30 falls to the chunk after the gap.
            acc = qMax(acc, a);
        }
        acc += chunk.duration;
        lastDuration = chunk.duration;
        if (t <= acc) {
            k = j + 1;
            break;
        }
    }
    if (n == 0)
        k = 0;
    // Must come before the end handling below: it clears downloadStopped, which that branch sets.
    resetDevice();
    if (k >= 1) {
        // With three chunks of 10 s and t = 14, the loop leaves k = 2 and acc = 20. Containing
        // steps back to 1, Nearest does too because 14 + 5 < 20, and Following keeps 2. At t = 15
        // Nearest keeps 2. A t exactly on a boundary belongs to the later chunk.
        switch (kind) {
        case Containing:
        case ContainingLive:
            if (t < acc)
                --k;
            break;
        case Nearest:
            if (t + 0.5 * lastDuration < acc)
                --k;
            break;
        case Following:
            break;
        }
    }
    if (kind == ContainingLive && d->playlist->live && n > 0) {
        int offset = Settings::instance()->value(QStringLiteral("hls.live.min_chunks_offset")).toInt();
        if (offset < 0) {
            KLOG(Info, Hls) << "HLSLIVE_MIN_CHINKS_OFFSET is not set. Using default value (3)";
            offset = kDefaultLiveOffset;
        }
        // Keeps the start at least the offset away from the live edge where the list is long
        // enough: with n = 10, offset 3 and k = 8, chunk 7 is taken. A list shorter than the
        // offset starts at 0, and an offset of 0 allows the last chunk. The sum is widened because
        // the setting may be a large int.
        if (qint64(offset) + k >= n) {
            k = qBound(0, n - offset, n - 1);
            KLOG(Info, Hls) << "start chunk is set to live edge: chunk" << k << "of" << n;
        }
    } else if (k >= n && n > 0) {
        // estimateTrickSpeed reports 1 only for a source that exists and is not open, so a seek
        // past the end of a recording needs one even if nothing was read yet.
        if (!d->device && !d->playlist->live && !d->playlist->iframesOnly)
            createSource(QUrl());
        // Marks the last chunk as already done: openDevice then moves on from it instead of
        // requesting it, and atEnd can report the end.
        d->downloadStopped = true;
        k = n - 1;
    }
    d->prevChunk = -1;
    if (k >= 0 && k < n)
        d->setChunkNum(k);
    const double result = d->chunkStartTime;
    d->waitMs = 0;
    // Left set, the mark would make atEnd deny the end and openDevice request the selected chunk
    // without moving on.
    d->chunkDiscontinuity = false;
    d->trickHoldCount = scaleType(d->scale.load()) == 1 ? kTrickHoldAfterSeek : 0;
    d->publish(m_localTimeOffset);
    return result;
}

// The same start is used for both conversions: with a start of 1000 and t = 1015, a chunk
// beginning at 10 gives 1010.
double HlsFile::setAbsPosition(double t, Position kind) {
    const double start = startTime();
    return setPosition(t - start, kind) + start;
}

bool HlsFile::hasAbsPosition(double t) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (d->count() == 0)
        return false;
    const double start = d->recordStartTime(m_localTimeOffset);
    // The second half of the last chunk does not count as available: a start of 1000, 60 s in all
    // and a last chunk of 10 s accept times from 1000 up to, but not including, 1055.
    return start <= t && t < start + d->duration - 0.5 * d->playlist->chunks.last()->duration;
}

// Takes the first chunk numbered m or higher, so 7 asked of 5, 6, 9 selects 9; past the highest
// number it takes the last chunk. Returns the number actually selected, or 0 for an empty table.
qint64 HlsFile::setMediaSequence(qint64 m) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int n = d->count();
    if (n == 0)
        return 0;
    int k = n - 1;
    for (int i = 0; i < n; ++i) {
        if (d->playlist->chunks.at(i)->mediaSequence >= m) {
            k = i;
            break;
        }
    }
    d->setChunkNum(k);
    resetDevice();
    const HlsChunk& chunk = *d->current();
    {
        std::lock_guard<std::mutex> stats(d->statisticsMutex);
        d->statistics.currentUrl = makeChunkUrl(chunk.uri);
    }
    KLOG(Info, Hls) << "current chunk is set to " << d->currentChunk << "(of " << n
                    << "chunks) with mseq:" << chunk.mediaSequence;
    d->publish(m_localTimeOffset);
    return chunk.mediaSequence;
}

// Wants an exact match, unlike setMediaSequence, which settles for the next higher number.
bool HlsFile::hasMediaSequence(qint64 m) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int i = d->count() - 1; i >= 0; --i) {
        if (d->playlist->chunks.at(i)->mediaSequence == m)
            return true;
    }
    return false;
}

// Returns start and end of the previous chunk by summing durations backwards to the nearest dated
// discontinuity, whose time replaces all that lies before it. With an anchor of 100 at chunk 3 and
// chunks of 10 s, chunk 4 gives {110, 120}.
QPair<double, double> HlsFile::getPrevChunkPosition() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (d->count() == 0)
        return {0.0, 0.0};
    const int p = previousChunk();
    double sum = 0.0;
    for (int i = p; i >= 0; --i) {
        const HlsChunk& chunk = *d->playlist->chunks.at(i);
        sum += chunk.duration;
        if (d->isAnchor(chunk)) {
            sum += qMax(0.0, d->anchorTime(chunk));
            break;
        }
    }
    return {sum - d->playlist->chunks.at(p)->duration, sum};
}

// The text returned has two forms that setByteOffset tells apart: the full URI for a chunk with a
// byte range, otherwise only the folder part up to and including the last slash, or nothing
// without a slash.
QPair<QString, qint64> HlsFile::getPrevChunkByteOffset() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (d->count() == 0)
        return {QString(), 0};
    const HlsChunk& chunk = *d->playlist->chunks.at(previousChunk());
    const QString uri = uriText(chunk.uri);
    if (chunk.byteRangeLength != 0)
        return {uri, chunk.byteRangeOffset};
    const int slash = uri.lastIndexOf('/');
    const QString name = slash < 0 ? QString() : uri.left(slash + 1);
    // Only a name listing "start r count" ranges tells where its bytes lie; any other has no offset (-1).
    const QList<NamedRange> ranges = namedRanges(uri.mid(slash + 1));
    return {name, ranges.isEmpty() ? -1 : ranges.first().start};
}

// Moves this file to the chunk that holds the i-frame last read from iframeFile and narrows the
// next request to begin at its offset. Each false return comes before resetDevice, so a failed
// search leaves position and transfer as they were.
bool HlsFile::setByteOffset(HlsFile* iframeFile) {
    if (!iframeFile)
        return false;
    // The other file is queried before this one's lock is taken, as its getters lock its own
    // mutex; the two are thus not held together here.
    const QPair<QString, qint64> named = iframeFile->getPrevChunkByteOffset();
    const QPair<double, double> iframeSpan = iframeFile->getPrevChunkPosition();
    const qint64 offset = named.second;
    KLOG(Info, Hls) << "iframe byte offset is" << offset << named.first;
    const double iframeStart = iframeFile->startTime();
    if (offset < 0)
        return false;

    std::lock_guard<std::mutex> lock(m_mutex);
    const QList<HlsChunk*>& chunks = d->playlist->chunks;
    int first = -1;
    for (int i = 0; i < chunks.size() && first < 0; ++i) {
        if (named.first.isEmpty() || uriText(chunks.at(i)->uri).contains(named.first, Qt::CaseInsensitive))
            first = i;
    }
    if (first < 0)
        return false;
    int chosen = -1;
    // Outlives the loop: it then holds the chosen chunk's runs, or is empty for a whole chunk, and
    // so decides how the request range is built.
    QList<NamedRange> ranges;
    for (int c = first; c < chunks.size(); ++c) {
        const HlsChunk& chunk = *chunks.at(c);
        if (chunk.byteRangeLength != 0) {
            // The first chunk ending beyond the offset settles the search, which relies on
            // ascending ranges. If it also starts beyond the offset, the i-frame lies in a gap and
            // nothing is chosen.
            if (chunk.byteRangeOffset + chunk.byteRangeLength > offset) {
                if (chunk.byteRangeOffset <= offset)
                    chosen = c;
                break;
            }
            continue;
        }
        ranges = namedRanges(uriText(chunk.uri).mid(uriText(chunk.uri).lastIndexOf('/') + 1));
        if (ranges.isEmpty()) {
            // The i-frame lies in a whole chunk of ours: the one its own file names.
            if (c == first && !named.first.isEmpty() && !named.first.endsWith('/')) {
                chosen = c;
                break;
            }
            continue;
        }
        const NamedRange& last = ranges.last();
        if (last.start + kTsPacket * last.packets > offset) {
            if (ranges.first().start <= offset)
                chosen = c;
            break;
        }
    }
    if (chosen < 0)
        return false; // no chunk holds the i-frame

    resetDevice();
    d->setChunkNum(chosen);
    // Set after resetDevice, which clears it. finishChunk clears it too, so the range serves this
    // one chunk.
    d->useCustomRange = true;
    d->customRangeOffset = 0;
    d->customRangeLength = 0;
    const HlsChunk& chunk = *chunks.at(chosen);
    if (chunk.byteRangeLength != 0) {
        d->customRangeLength = chunk.byteRangeOffset + chunk.byteRangeLength - offset;
        KLOG(Info, Hls) << "chunk length reduced by" << offset - chunk.byteRangeOffset << "to" << d->customRangeLength;
        d->customRangeOffset = offset;
        KLOG(Info, Hls) << "chunk offset is set to" << offset;
    } else if (ranges.isEmpty()) {
        // The length stays 0, which startChunk turns into a request without an end.
        d->customRangeOffset = offset; // from the i-frame to the end of the chunk
    } else {
        KLOG(Info, Hls) << "+*+*+*" << QString::fromLatin1(chunk.uri);
        // The chunk's runs lie back to back, so the source offset must be turned into one inside
        // the chunk. For 0r10 and 3760r10 with offset 3948, the first run adds 1880 and the second
        // 188, giving 2068 and leaving 1692 of 3760 bytes. An offset between two runs begins at
        // the later run.
        for (const NamedRange& range : qAsConst(ranges)) {
            const qint64 bytes = kTsPacket * range.packets;
            const qint64 end = range.start + bytes;
            if (end < offset)
                d->customRangeOffset += bytes;
            else if (range.start <= offset)
                d->customRangeOffset += offset - range.start;
            d->customRangeLength += bytes;
        }
        d->customRangeLength -= d->customRangeOffset;
    }
    const double delta = (iframeStart - d->recordStartTime(m_localTimeOffset)) + (iframeSpan.first - d->chunkStartTime);
    // Reading starts inside the chunk, so its start time moves to the i-frame's: 24 against a
    // chunk start of 20 adds 4. A difference of a target duration or more is not applied.
    if (std::fabs(delta) < double(d->playlist->targetDuration))
        d->chunkStartTime += delta;
    KLOG(Info, Hls) << "chunk set to" << chosen << "(offset" << d->customRangeOffset << "length" << d->customRangeLength
                    << ") position" << d->chunkStartTime;
    d->publish(m_localTimeOffset);
    return true;
}

// Tells how many media seconds play is behind its clock; negative means ahead. At speed 8, 2000 ms
// call for 16 s, so a position moved by 10 s lags by 6, in either direction.
double HlsFile::trickStartPosition() const {
    const double speed = d->scale.load();
    const int direction = speed > 0.001 ? 1 : -1;
    const double elapsed = d->trickTimer.isValid() ? double(d->trickTimer.elapsed()) : 0.0;
    return elapsed * std::fabs(speed * 0.001) - direction * (position().first - d->trickStart);
}

void HlsFile::setTrickStartPosition(double seconds) {
    d->trickStart = position().first - seconds;
    const double speed = d->scale.load();
    if (speed != 0.0 && seconds > 0) {
        // Holds the next request until the clock has used up the given media time: 12 s at speed 8
        // wait 1500 ms.
        d->waitMs = qint64(seconds * 1000.0 / std::fabs(speed));
        startWaitTime();
    }
    KLOG(Info, Hls) << "new real abs position is" << seconds << "seconds more" << d->waitMs << "msec";
}

// Answers 1 when a source exists but is not open and no chunk is due, -1 when forward play is
// three or more chunks behind, otherwise 0. Though const, it counts down the hold, cancels waits
// and records skipped discontinuities through d.
int HlsFile::estimateTrickSpeed() const {
    auto deviceTest = [this] { return d->device ? (d->device->isOpen() ? 0 : 1) : 0; };
    std::unique_lock<std::mutex> lock(m_mutex);
    const int n = d->count();
    if (n == 0)
        return deviceTest();
    const int current = d->currentChunk;
    if (!d->playlist->iframesOnly || !d->downloadStarted) {
        d->skippedDiscontinuity = false;
        return current + 1 < n ? 0 : deviceTest();
    }
    if (d->trickHoldCount > 0) {
        --d->trickHoldCount;
        return current == -1 ? deviceTest() : 0;
    }
    lock.unlock();
    const double lag = trickStartPosition();
    lock.lock();
    const double speed = d->scale.load();
    // A lag worth up to 100 ms of clock time is tolerated, which is 0.8 s of media at speed 8.
    if (lag <= std::fabs(speed) * 100 * 0.001)
        return deviceTest();
    const QList<HlsChunk*>& chunks = d->playlist->chunks;
    int count = 0;
    bool flag = false;
    if (speed > 0.001) {
        if (current >= n - 1)
            return deviceTest();
        double covered = chunks.at(current)->duration;
        // Counts the chunks to advance until their durations cover the lag. With 2 s chunks, a lag
        // of 5 needs two and gives 0, while a lag of 7 needs three and gives -1.
        for (int candidate = current + 1; covered < lag && current + count < n; ++candidate) {
            ++count;
            if (candidate >= n - 1)
                break;
            covered += chunks.at(candidate)->duration;
            flag |= chunks.at(candidate)->discontinuity;
        }
        d->waitMs = 0;
        if (count == 0)
            return deviceTest();
        d->skippedDiscontinuity = flag;
        return count >= 3 ? -1 : 0;
    }
    if (current <= 0)
        return deviceTest();
    double covered = chunks.at(current - 1)->duration;
    for (int k = 0; covered < lag; ++k) {
        ++count;
        if (current - 1 - k <= 0)
            break;
        covered += chunks.at(current - 2 - k)->duration;
        // Going backwards, a break is crossed on leaving the chunk that carries the mark, so the
        // later chunk of each pair is tested.
        flag |= chunks.at(current - k)->discontinuity;
    }
    d->waitMs = 0;
    if (count == 0)
        return deviceTest();
    d->skippedDiscontinuity = flag;
    return 0;
}

} // namespace Kestrel
