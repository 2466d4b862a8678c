// Live playlist refresh: one thread keeps every active live playlist fresh, earliest due first.
#include "hls/hlscollection.h"

#include "core/log.h"
#include "hls/hlsparser.h"
#include "hls/hlsplaylist.h"
#include "sources/defaulturisource.h"
#include "sources/transferpolicy.h"

#include <QDateTime>
#include <QElapsedTimer>

#include <chrono>

#include <algorithm>

namespace Kestrel {

namespace {

// The standard heap functions keep the greatest element in front, so the comparison is reversed to
// bring the earliest due file there.
bool greaterUpdateTime(const HlsFile* a, const HlsFile* b) {
    return a->nextUpdateTimestampMs() > b->nextUpdateTimestampMs();
}

} // namespace

// The caller must hold `m_mutex`.
void HlsCollection::insertRefresh(HlsFile* file) {
    if (!file)
        return; // a missing file is never waited for
    m_refreshSet.push_back(file);
    std::push_heap(m_refreshSet.begin(), m_refreshSet.end(), greaterUpdateTime);
}

void HlsCollection::threadEntry() {
    // A source of its own lets this thread download while the injecting thread uses `m_device`.
    // Its termination pipe is the collection's, which lets the destructor break off a blocked
    // transfer.
    DefaultUriSource source(nullptr);
    source.setUserAgent(m_userAgent);
    source.setSessionId(m_sessionId);
    source.setTermPipe(m_refreshPipe.fd());
    forwardAuthRequests(&source);

    // The lock is given up only inside the waits below, so a refresh runs with it held from start
    // to end.
    std::unique_lock<std::mutex> lock(m_mutex);
    qint64 waitMs = 0;
    bool waitForSignal = false;
    while (!aborted()) {
        if (waitForSignal)
            m_condition.wait(lock);
        else
            m_condition.wait_for(lock, std::chrono::milliseconds(qMax<qint64>(waitMs, 0)));
        waitForSignal = false;
        if (aborted())
            break;
        if (m_refreshSet.empty()) {
            waitMs = kIdleRefreshWaitMs;
            continue;
        }
        refreshDueFiles(source, &waitMs, &waitForSignal);
    }
}

void HlsCollection::refreshDueFiles(UriSource& source, qint64* waitMs, bool* waitForSignal) {
    while (!m_refreshSet.empty() && !aborted()) {
        HlsFile* file = m_refreshSet.front();
        // A file due at 10000 when the clock says 7500 sets a wait of 2500 ms. The front is the
        // earliest, so no other file needs checking.
        const qint64 delay = file->nextUpdateTimestampMs() - QDateTime::currentMSecsSinceEpoch();
        if (delay > 0) {
            *waitMs = delay;
            return;
        }
        // Taken out before the refresh, because the refresh moves its due time and an element
        // whose key changes in place would break the heap order.
        std::pop_heap(m_refreshSet.begin(), m_refreshSet.end(), greaterUpdateTime);
        m_refreshSet.pop_back();
        if (!updatePlaylist(file, source))
            file->noteRefreshAttempt(); // tried again half a target duration later; the others go on
        // A stream that has ended or a list that is gone is not put back, so the set can run
        // empty.
        if (file->isLiveStream() && !file->listGone())
            insertRefresh(file);
    }
    *waitForSignal = m_refreshSet.empty() && !aborted();
}

// Returns true when there is nothing to refresh as well as after a successful one. The source is
// reused, so it is closed before it gets the new address.
bool HlsCollection::updatePlaylist(HlsFile* file, UriSource& source) {
    if (aborted() || !file)
        return false;
    if (!file->isLiveStream() || file->listGone())
        return true;
    QElapsedTimer timer;
    timer.start();
    const QUrl url = file->url();
    if (source.isOpen())
        source.close();
    source.setUrl(url, -1, -1);
    if (!source.open() || !source.waitForConnected(int(TransferPolicy::kAnswerWaitMs))) {
        KLOG(Warning, Hls) << "Playlist" << url << "failed to open";
        const int status = source.httpStatus();
        // An HTTP error status takes precedence over the source's own error, as it says more: a
        // 404 is reported as refused, not as a failed open.
        file->noteRefreshFailure(
            status >= 400 ? QStringLiteral("its refresh was refused with HTTP %1").arg(status)
            : source.error() == UriSource::Error_NoResponse
                ? QStringLiteral("its refresh got no answer in %1 ms").arg(TransferPolicy::kAnswerWaitMs)
                : QStringLiteral("its refresh could not be opened"));
        file->countRefresh(false, status);
        return false;
    }
    const qint64 connected = timer.elapsed();
    // Links of a redirected playlist resolve against where it was found.
    const QUrl base = source.redirectionTarget().isEmpty() ? url : source.redirectionTarget();
    HlsParser parser(base, m_abortFlag, &m_stopRequested);
    if (!parser.parse(&source)) {
        KLOG(Warning, Hls) << "Playlist" << url << "connected in" << connected << "ms, but failed to parse";
        file->noteRefreshFailure(QStringLiteral("its refresh could not be parsed"));
        file->countRefresh(false);
        return false;
    }
    HlsPlaylist record;
    parser.getPlaylistWithChunks(&record);
    KLOG(Notice, Hls) << "playlist updated. Respoonce in" << connected << "ms. Parsed" << url.path(QUrl::FullyDecoded)
                      << "in" << timer.elapsed() << "ms"
                      << (record.chunks.isEmpty()
                              ? QStringLiteral("No cunks in list!")
                              : QStringLiteral("Last mseq :%1").arg(record.chunks.last()->mediaSequence));
    file->noteRefreshFailure({});
    file->countRefresh(true);
    file->updatePlaylist(&record);
    // The file was live on entry, so this is the refresh that ended the stream. The richest
    // i-frame list not above the record's bandwidth gets its date-time, and the search stops there
    // even if that list has no file.
    if (!file->isLiveStream()) {
        for (int i = m_iframeLists.size() - 1; i >= 0; --i) {
            HlsPlaylist* list = m_iframeLists.at(i);
            if (list->bandwidth > record.bandwidth)
                continue;
            // Only a list with a file is touched here, under that file's lock; one without gets its date-time
            // from the variant when it is opened.
            if (HlsFile* listFile = m_files.value(list))
                listFile->setProgramDateTimeIfNull(record.programDateTime);
            break;
        }
    }
    return true;
}

// Runs in the calling thread on the collection's own source. True also covers a file that is not
// live or not due yet.
bool HlsCollection::tryUpdatePlaylist(HlsFile* file) {
    if (!file || !m_device)
        return false;
    if (!file->isLiveStream() || QDateTime::currentMSecsSinceEpoch() < file->nextUpdateTimestampMs())
        return true;
    return updatePlaylist(file, *m_device);
}

HlsCollection::~HlsCollection() {
    // Set before the wake-ups, so that the thread finds it whichever one reaches it.
    m_stopRequested = true;
    m_refreshPipe.terminate(); // ends a refresh blocked on the network before we wait for the lock
    {
        // The thread tests the flag with this lock held and releases it only by waiting. Notifying
        // under the lock therefore can't fall between its test and its wait and be lost.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_condition.notify_all();
    }
    KLOG(Info, Hls) << "Stopping update thread for HlsCollection";
    // Not joinable when `open` never got as far as starting the thread.
    if (m_refreshThread.joinable())
        m_refreshThread.join();

    // Files go before the records they were created on, and both only after the join, since the
    // thread uses them.
    for (auto it = m_files.begin(); it != m_files.end(); ++it) {
        KLOG(Info, Hls) << "(main) deleteting HLSFile for" << it.value()->url();
        delete it.value();
    }
    m_files.clear();
    auto deleteRenditions = [](QMap<HlsPlaylist*, HlsFile*>& files, const char* what) {
        for (auto it = files.begin(); it != files.end(); ++it) {
            // Renditions that were never opened have no file, but their record still has to be
            // deleted.
            if (it.value()) {
                KLOG(Info, Hls) << what << it.value()->url();
                delete it.value();
            }
            delete it.key();
        }
        files.clear();
    };
    deleteRenditions(m_audioFiles, "(audio) deleteting file for");
    deleteRenditions(m_videoFiles, "(video) deleteting file for");
    deleteRenditions(m_subtitleFiles, "(subtitles) deleteting file for");
    KLOG(Info, Hls) << "deleting" << m_variants.size() << "playlists";
    qDeleteAll(m_variants);
    m_variants.clear();
    KLOG(Info, Hls) << "deleting" << m_iframeLists.size() << "iframe lists";
    qDeleteAll(m_iframeLists);
    m_iframeLists.clear();
    delete m_device;
}

} // namespace Kestrel
