/*
 * Downloads a DASH manifest, parses it and swaps it in for the one in use, keeping the period
 * being played and the receivers that read from it. `updateParser` drives the work: `downloadMPD`
 * yields the bytes, the period is found by id or position, `moveReceivers` rebinds the receivers
 * to the new document, and only then does the old one go. Document, period, start time and refresh
 * interval are replaced together under `m_publicMutex`. A refresh that fails before that point
 * leaves the previous document in place. Times are in milliseconds, with period starts counted
 * from the presentation's start.
 */
#include "dash/dashparser.h"

#include "core/log.h"
#include "dash/mpd/mpdreader.h"
#include "dash/mpd/mpdtime.h"
#include "sources/curlsource.h"
#include "sources/transferpolicy.h"

#include <QElapsedTimer>

namespace Kestrel {

using libdash::framework::input::DASHReceiver;
using namespace dash::mpd;

namespace {

// Bounds each wait for data, so that the stop flag and the stall clock are looked at between waits
// even when the server sends nothing.
constexpr int ReadWaitMs = 1000;
constexpr qint64 ReadChunkBytes = 32768;

std::string toStd(const QString& text) {
    return text.toStdString();
}

} // namespace

// The stop flag is borrowed and may be null, in which case only the transfer's own limits end a
// download.
DASHParser::DASHParser(const std::atomic<bool>* stopFlag)
    : m_stopFlag(stopFlag) {}

// Receivers hold pointers into the parsed document, so they go before `m_mpd`.
DASHParser::~DASHParser() {
    qDeleteAll(m_receivers);
    m_receivers.clear();
    m_source.reset();
    m_mpd.reset();
}

double DASHParser::mpdTime(const QString& duration) {
    return durationSeconds(toStd(duration));
}

qint64 DASHParser::startTimeMPD(const IMPD* mpd) {
    if (!mpd)
        return -1;
    return dateTimeMsecs(mpd->availabilityStartTime);
}

// Milliseconds from the presentation's start to the period's. The index is found by pointer, so
// `period` must belong to this very `mpd`; one from another document logs a warning and gives 0.
qint64 DASHParser::startTimePeriod(const IMPD* mpd, const IPeriod* period) {
    if (!mpd || !period)
        return 0;
    int index = -1;
    for (size_t i = 0; i < mpd->periods.size(); ++i) {
        if (mpd->periods[i].get() == period) {
            index = static_cast<int>(i);
            break;
        }
    }
    if (index < 0) {
        KLOG(Warning, Dash) << "failed to detect current period number";
        return 0;
    }
    // Walks back from the period, adding the duration of each predecessor until a period with an
    // explicit start anchors the sum. With durations of 10 s and 20 s and no explicit starts, the
    // third period begins at 20000 + 10000 = 30000; if the second states a start of 12 s, the walk
    // stops there with 20000 + 12000 = 32000.
    qint64 start = 0;
    for (int k = index; k > 0; --k) {
        const IPeriod* current = mpd->periods[static_cast<size_t>(k)].get();
        if (!current->start.empty()) {
            start = static_cast<qint64>(static_cast<double>(start) + durationSeconds(current->start) * 1000.0);
            break;
        }
        const IPeriod* previous = mpd->periods[static_cast<size_t>(k - 1)].get();
        start = static_cast<qint64>(static_cast<double>(start) + durationSeconds(previous->duration) * 1000.0);
    }
    return start;
}

// Prefers the start stored by the last successful update; a negative one counts as unset and is
// worked out from the document again.
qint64 DASHParser::startTimeMPD() const {
    if (!m_mpd)
        return -1;
    return m_startTimeMPD >= 0 ? m_startTimeMPD : startTimeMPD(m_mpd.get());
}

qint64 DASHParser::startTimePeriod() const {
    return startTimePeriod(m_mpd.get(), m_period);
}

qint64 DASHParser::minUpdatePeriod() const {
    return m_mpd ? m_minUpdatePeriod : 0;
}

// Success is judged by the track list rather than by the update's result: `tracks()` is called
// first, and an empty list afterwards means there is nothing to play.
bool DASHParser::openParser(const QUrl& url) {
    m_url = url;
    updateParser(m_url, -1);
    tracks();
    QMutexLocker lock(&m_publicMutex);
    return !m_tracks.isEmpty();
}

// Returns the whole document or an empty array, never a part. `m_lastStatus` and `m_lastFailure`
// are cleared first, so a download stopped before it connects leaves status 0 and no failure text,
// unlike one the server refused.
QByteArray DASHParser::downloadMPD() {
    QByteArray document;
    // The source is made once and reused by later refreshes, so the credentials handler is
    // connected a single time and not again for each download.
    if (!m_source) {
        m_source = std::make_unique<CurlSource>();
        if (m_credentialsHandler) {
            QObject::connect(m_source.get(), &CurlSource::authRequested, m_credentialsHandler);
            m_source->setCredentialsAsked(true);
        }
    }
    m_source->close();
    m_source->setUrl(m_url, -1, -1);
    m_source->setTermPipe(m_termPipe);
    auto stopped = [this] { return m_stopFlag && m_stopFlag->load(); };
    m_lastStatus = 0;
    m_lastFailure.clear();
    if (stopped())
        return {};
    if (!m_source->open() || !m_source->waitForConnected(int(TransferPolicy::kAnswerWaitMs))) {
        m_lastStatus = m_source->httpStatus();
        m_lastFailure = m_lastStatus > 0
                            ? QStringLiteral("HTTP %1 for %2").arg(m_lastStatus).arg(m_url.toDisplayString())
                            : QStringLiteral("no answer for %1 in %2 ms")
                                  .arg(m_url.toDisplayString())
                                  .arg(TransferPolicy::kAnswerWaitMs);
        return {};
    }
    QElapsedTimer sinceData;
    sinceData.start();
    // An empty read is not the end, only `atEnd` is. Each chunk that arrives restarts the clock,
    // so a slow document may take longer than `kGiveUpMs` in total; only a silence longer than
    // that gives it up.
    while (!m_source->atEnd()) {
        if (stopped()) {
            KLOG(Info, Dash) << "MPD download stopped";
            return {};
        }
        m_source->waitForReadyRead(ReadWaitMs);
        const QByteArray chunk = m_source->read(ReadChunkBytes);
        if (!chunk.isEmpty()) {
            sinceData.restart();
            document += chunk;
            // Checked after the append, so memory can exceed the limit by one chunk at most.
            if (document.size() > MaxDocumentBytes) {
                KLOG(Error, Dash) << "MPD larger than" << HumanReadableSize{MaxDocumentBytes};
                return {};
            }
        } else if (sinceData.elapsed() > TransferPolicy::kGiveUpMs) {
            // A document is read whole or not at all: a stall is given up by the rule's whole wait.
            KLOG(Error, Dash) << "MPD download stalled";
            m_lastFailure = QStringLiteral("%1 stalled").arg(m_url.toDisplayString());
            return {};
        }
    }
    // The body of an error answer is thrown away here, or an error page would reach the parser.
    // Code 0 passes, as no HTTP status was given; a negative one is refused but recorded as status
    // 0.
    const int code = m_source->responceCode();
    m_lastStatus = qMax(0, code);
    if (code != 0 && (code < 200 || code >= 300)) {
        KLOG(Error, Dash) << "MPD answered with" << code;
        m_lastFailure = QStringLiteral("HTTP %1 for %2").arg(code).arg(m_url.toDisplayString());
        return {};
    }
    // The address the parser gets as the document's location; the requested URL stands in when the
    // source names none.
    m_documentUrl = m_source->url().isEmpty() ? m_url : m_source->url();
    return document;
}

// `positionMs` is on the same clock as availabilityStartTime. With a start of 1000000 and periods
// at 0 and 30000, position 1020000 gives index 0 and 1030000 gives index 1. A position before the
// first period also gives 0, as does an empty list, so callers must rule that out before they
// index with the result. The early break relies on periods being in order of start.
int DASHParser::choosePeriod(const IMPD* mpd, qint64 positionMs) const {
    // The period that holds the position: the last one that starts at or before it.
    const qint64 start = startTimeMPD(mpd);
    int chosen = 0;
    for (size_t k = 0; k < mpd->periods.size(); ++k) {
        const qint64 periodStart = start + startTimePeriod(mpd, mpd->periods[k].get());
        if (periodStart > positionMs)
            break;
        chosen = static_cast<int>(k);
    }
    return chosen;
}

// A negative `positionMs` means a refresh that stays in the current period; another value picks
// the period that holds it. An empty `url` keeps the present one. Returns false, with the old
// document and receivers untouched, when the download or the parse fails or there are no periods.
bool DASHParser::updateParser(const QUrl& url, qint64 positionMs) {
    KLOG(Info, Dash) << "MPD update start >>>>>>>>>>>>>>>>>>>";
    m_owner = QThread::currentThread();
    // A refresh keeps the period being played: find it again by id, else by the position of its start.
    const bool keepPeriod = positionMs < 0 && m_mpd && m_period;
    const std::string keptPeriodId = keepPeriod ? m_period->id : std::string();
    // Without a document this gives -1 + 0 = -1, which `choosePeriod` turns into the first period.
    if (positionMs < 0)
        positionMs = startTimeMPD() + startTimePeriod();

    if (!url.isEmpty()) {
        if (m_url.toEncoded(QUrl::FullyEncoded) != url.toEncoded(QUrl::FullyEncoded)) {
            KLOG(Info, Dash) << "MPD URL changed. Old:" << m_url;
            KLOG(Info, Dash) << "MPD URL changed. New:" << url;
        }
        m_url = url;
    }
    if (m_url.scheme().compare(QLatin1String("dash"), Qt::CaseInsensitive) == 0)
        m_url.setScheme(QStringLiteral("http"));

    const QByteArray bytes = downloadMPD();
    if (bytes.isEmpty()) {
        KLOG(Error, Dash) << "Failed to download MPD";
        // -1 marks the failure when no refresh interval was set; a positive interval of a live
        // document stays.
        if (m_minUpdatePeriod == 0)
            m_minUpdatePeriod = -1;
        return false;
    }

    const QByteArray location = m_documentUrl.toString().toLocal8Bit();
    std::unique_ptr<dash::IDASHManager> manager(dash::CreateDashManager());
    std::unique_ptr<IMPD> mpd(
        manager->Parse(location.constData(), bytes.constData(), static_cast<size_t>(bytes.size())));
    manager.reset();
    // A failed refresh of a live document keeps its refresh period, so that the owner tries again.
    if (!mpd) {
        KLOG(Error, Dash) << "Failed to parse MPD for update";
        if (m_minUpdatePeriod <= 0)
            m_minUpdatePeriod = -1;
        return false;
    }
    if (mpd->periods.empty()) {
        KLOG(Error, Dash) << "New MPD has no periods";
        if (m_minUpdatePeriod <= 0)
            m_minUpdatePeriod = -1;
        return false;
    }

    // Stays 0 for a static document, which has no refresh interval; a minimumUpdatePeriod of 5 s
    // becomes 5000.
    qint64 updatePeriod = 0;
    if (mpd->type == "static") {
        KLOG(Info, Dash) << "MPD type is \"static\"";
    } else {
        updatePeriod = static_cast<qint64>(durationSeconds(mpd->minimumUpdatePeriod) * 1000.0);
        if (updatePeriod != m_minUpdatePeriod)
            KLOG(Info, Dash) << "MPD type is \"dynamic\". Update period changed to" << updatePeriod << "msec";
    }

    const qint64 start = startTimeMPD(mpd.get());
    KLOG(Info, Dash) << "mpd start time:" << start << "period to set:" << positionMs;
    int index = -1;
    // Needs a non-empty id, since periods without one would all match each other. If an id occurs
    // twice, the later period wins.
    if (keepPeriod && !keptPeriodId.empty()) {
        for (size_t k = 0; k < mpd->periods.size(); ++k) {
            if (mpd->periods[k]->id == keptPeriodId)
                index = static_cast<int>(k);
        }
    }
    if (index < 0)
        index = choosePeriod(mpd.get(), positionMs);
    if (static_cast<quint32>(index) != m_periodIndex)
        KLOG(Warning, Dash) << "Period number changed from" << m_periodIndex << "to" << index;

    // Points into the document on the heap, so it stays valid when ownership moves to `m_mpd`
    // below.
    IPeriod* period = mpd->periods[static_cast<size_t>(index)].get();
    // A live document whose clock or period moved is another presentation, not a later view of this one.
    if (keepPeriod && mpd->type != "static" &&
        (mpd->availabilityStartTime != m_mpd->availabilityStartTime ||
         startTimePeriod(mpd.get(), period) != startTimePeriod(m_mpd.get(), m_period))) {
        KLOG(Warning, Dash) << "the live presentation started again: availabilityStartTime"
                            << QString::fromStdString(m_mpd->availabilityStartTime) << "is now"
                            << QString::fromStdString(mpd->availabilityStartTime);
        m_newPresentation = true;
    }
    // Must come before `m_mpd` is replaced: that assignment frees the old document, which the
    // receivers still point into.
    moveReceivers(mpd.get(), period);
    {
        // Document and period change under one lock, so a thread that takes it never sees a period
        // of a document already gone.
        QMutexLocker lock(&m_publicMutex);
        m_minUpdatePeriod = updatePeriod;
        m_periodIndex = static_cast<quint32>(index);
        m_mpd = std::move(mpd);
        m_period = period;
        m_startTimeMPD = start;
        m_duration = 0.0;
    }
    // Takes the same mutex itself, hence after the block above has released it.
    refreshPresentationOffsets();
    KLOG(Info, Dash) << "MPD update end <<<<<<<<<<<<<<<<<<<";
    return true;
}

namespace {

// The representation with that PID in the period, and its set.
bool representationOfPid(IPeriod* period, int pid, IAdaptationSet** set, IRepresentation** representation) {
    // PIDs count from 1 across all sets in document order: with sets of two and three
    // representations, PID 4 is the second one of the second set. When nothing matches, the
    // outputs are left as they were, so callers set them to null first.
    if (!period || pid < 1)
        return false;
    int counter = 0;
    for (const auto& candidateSet : period->adaptationSets) {
        for (const auto& candidate : candidateSet->representations) {
            if (++counter == pid) {
                *set = candidateSet.get();
                *representation = candidate.get();
                return true;
            }
        }
    }
    return false;
}

} // namespace

void DASHParser::moveReceivers(IMPD* mpd, IPeriod* period) {
    for (auto it = m_receivers.begin(); it != m_receivers.end(); ++it) {
        DASHReceiver* receiver = it.value();
        if (receiver->UpdateMPD(mpd, period))
            continue;
        // Not found by id: take the representation with the same PID, or leave the receiver without segments;
        // it must not keep pointing into the document that is about to go.
        IAdaptationSet* set = nullptr;
        IRepresentation* representation = nullptr;
        representationOfPid(period, it.key(), &set, &representation);
        KLOG(Warning, Dash) << "receiver of pid" << it.key() << "rebound by position in the new MPD"
                            << (representation ? "" : "(none there)");
        receiver->MoveTo(mpd, period, set, representation);
    }
}

// The presentation offsets are kept beside the track list, so that the player's thread can read them.
void DASHParser::refreshPresentationOffsets() {
    // Built aside, so that the lock is held only for the assignment.
    QMap<int, qint64> offsets;
    for (auto it = m_receivers.cbegin(); it != m_receivers.cend(); ++it)
        offsets.insert(it.key(), presentationOffsetOf(it.key()));
    QMutexLocker lock(&m_publicMutex);
    m_presentationOffsets = offsets;
}

} // namespace Kestrel
