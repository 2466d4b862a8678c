/*
 * Loads an HLS presentation and opens its variants, audio renditions and i-frame lists on demand.
 * `open` fetches the playlist through `m_device`, fills the record lists, sorts them by bandwidth
 * and starts the refresh thread last. After that the index look-ups rely on the sorted order, and
 * `getPlaylists` and `getIFrameList` create a file on first use and keep it in a map under its
 * record. The session id and termination pipe are merely stored by their setters and reach a
 * source or file when it is created, so they have to be set before `open`.
 */
#include "hls/hlscollection.h"

#include "core/log.h"
#include "hls/hlsparser.h"
#include "hls/hlsplaylist.h"
#include "kestrel/settings.h"
#include "sources/curlsource.h"
#include "sources/defaulturisource.h"
#include "sources/transferpolicy.h"

#include <algorithm>
#include <system_error>

namespace Kestrel {

namespace {

int kbit(int bitsPerSecond) {
    return bitsPerSecond / 1024;
}

// A variant that lists neither resolution nor codecs is not taken for audio only, since nothing
// says it lacks a picture.
bool isAudioOnly(const HlsPlaylist* variant) {
    return variant->resolution.isEmpty() && !variant->codecs.isEmpty();
}

} // namespace

HlsCollection::HlsCollection(bool* abort, const QUrl& url, const QUrl& playUrl, const QString& userAgent,
                             bool switchIFrameMode)
    : m_url(url)
    , m_playUrl(playUrl)
    , m_abortFlag(abort)
    , m_userAgent(userAgent)
    , m_switchIFrameMode(switchIFrameMode) {}

// Two flags end the work: the owner's abort flag, and the collection's own, which the destructor
// sets. The parsers are given both, so a long parse stops for either.
bool HlsCollection::aborted() const {
    return flagIsSet(m_abortFlag) || m_stopRequested.load(std::memory_order_acquire);
}

// The direct connections run the receiver in the thread that emits, which for the refresh thread's
// source is that thread.
void HlsCollection::forwardAuthRequests(QObject* source) {
    // A source taken over from another collection still tells that one: it must tell this one only.
    if (auto* uri = qobject_cast<DefaultUriSource*>(source)) {
        QObject::disconnect(uri, &DefaultUriSource::authRequested, nullptr, nullptr);
        connect(uri, &DefaultUriSource::authRequested, this, &HlsCollection::authRequested, Qt::DirectConnection);
    } else if (auto* curl = qobject_cast<CurlSource*>(source)) {
        QObject::disconnect(curl, &CurlSource::authRequested, nullptr, nullptr);
        connect(curl, &CurlSource::authRequested, this, &HlsCollection::authRequested, Qt::DirectConnection);
        curl->setCredentialsAsked(true);
    } else if (auto* file = qobject_cast<HlsFile*>(source)) {
        connect(file, &HlsFile::authRequested, this, &HlsCollection::authRequested, Qt::DirectConnection);
    }
}

// Only points the source at the address; opening it is left to the caller. An existing source is
// reused with the settings it already has.
void HlsCollection::setDeviceUrl(const QUrl& url) {
    if (m_device) {
        if (m_device->isOpen())
            m_device->close();
        m_device->setUrl(url, -1, -1);
        return;
    }
    auto* source = new DefaultUriSource(url, nullptr);
    source->setUserAgent(m_userAgent);
    source->setSessionId(m_sessionId);
    source->setTermPipe(m_termPipe);
    forwardAuthRequests(source);
    m_device = source;
}

// Clearing the member keeps the destructor from deleting a source that now belongs to the caller.
// The next `setDeviceUrl` makes a new one; until then `tryUpdatePlaylist` returns false.
UriSource* HlsCollection::takeDevice() {
    UriSource* device = m_device;
    m_device = nullptr;
    return device;
}

// Needs a source, so `setDeviceUrl` comes first. Without `waitForAnswer`, true means no more than
// that the open call succeeded.
bool HlsCollection::connectDevice(bool waitForAnswer) {
    if (!m_device->open())
        return false;
    return !waitForAnswer || m_device->waitForConnected(int(TransferPolicy::kAnswerWaitMs));
}

bool HlsCollection::open(UriSource* source) {
    KLOG(Info, Hls) << "opening playlist: " << m_url;
    // A source passed in is parsed as it stands, so it must already be open.
    if (source) {
        m_device = source;
        forwardAuthRequests(source);
        if (!source->redirectionTarget().isEmpty())
            m_url = source->redirectionTarget();
    } else {
        setDeviceUrl(m_url);
        // With two different addresses the answer is not awaited here: a failure at this point
        // returns at once and would skip the second attempt at the play URL below.
        if (!connectDevice(m_url == m_playUrl))
            return false;
        if (!m_device->waitForReadyRead()) {
            // The second attempt is made only if the first address redirected and then gave no
            // data. It goes to the play URL with the query of the original address.
            if (aborted() || m_device->redirectionTarget().isEmpty())
                return false;
            m_playUrl.setQuery(m_url.query());
            setDeviceUrl(m_playUrl);
            if (!m_device->open() || aborted() || !m_device->waitForReadyRead())
                return false;
        }
        // From here on the redirected address is the base: relative links in the playlist resolve
        // against it, and `openPlaylist` checks links against it.
        if (!m_device->redirectionTarget().isEmpty())
            m_url = m_device->redirectionTarget();
    }
    if (aborted()) {
        KLOG(Warning, Hls) << "HlsCollection::open: aborting ...";
        return false;
    }

    HlsParser parser(m_url, m_abortFlag, &m_stopRequested);
    if (!parser.parse(m_device)) {
        KLOG(Warning, Hls) << "failed to parse playlist:" << m_url;
        return false;
    }
    parser.getPlaylists(&m_variants);
    // No variants means the URL named a media playlist itself. It becomes the single variant; if
    // it has chunks, `openPlaylist` later accepts it without another download.
    if (m_variants.isEmpty()) {
        auto* media = new HlsPlaylist;
        parser.getPlaylistWithChunks(media);
        m_variants.append(media);
    }
    parser.getIFramesList(&m_iframeLists);
    QList<HlsPlaylist*> renditions;
    parser.getAudioGroup(&renditions);
    // A null value marks a rendition that has not been opened yet. The map keys own the records,
    // and the destructor deletes them.
    for (HlsPlaylist* r : qAsConst(renditions))
        m_audioFiles.insert(r, nullptr);
    renditions.clear();
    parser.getVideoGroup(&renditions);
    for (HlsPlaylist* r : qAsConst(renditions))
        m_videoFiles.insert(r, nullptr);
    renditions.clear();
    parser.getSubtitlesGroup(&renditions);
    for (HlsPlaylist* r : qAsConst(renditions))
        m_subtitleFiles.insert(r, nullptr);

    auto sortAndReport = [](QList<HlsPlaylist*>& list, const char* what) {
        if (list.isEmpty())
            return;
        // Ascending order is what `findMatchingPlaylistByRate`, `bandwidthToPlaylistIndex` and
        // `getIFrameList` depend on. The stable sort leaves variants of equal bandwidth in
        // playlist order, so their indexes are predictable.
        std::stable_sort(list.begin(), list.end(), playlistLessThan);
        KLOG(Notice, Hls) << "got" << list.size() << what << kbit(list.first()->bandwidth) << "-"
                          << kbit(list.last()->bandwidth) << ")kbit/s";
    };
    sortAndReport(m_variants, "playlists. bitrates: (");
    sortAndReport(m_iframeLists, "i-frame lists. bitrates: (");
    if (aborted())
        return false;
    // Started last, so the thread never sees the lists while they are being filled.
    return startRefreshThread();
}

// Taking over the previous source is only a first attempt. If it can't connect to the new address
// it is deleted and a fresh source is tried; once it has connected, the other overload owns it and
// its result is final.
bool HlsCollection::open(HlsCollection* previous) {
    UriSource* source = previous ? previous->takeDevice() : nullptr;
    if (!source)
        return open(static_cast<UriSource*>(nullptr));
    if (source->isOpen())
        source->close();
    source->setUrl(m_url, -1, -1);
    if (source->open() && source->waitForConnected(int(TransferPolicy::kAnswerWaitMs)))
        return open(source);
    KLOG(Warning, Hls) << "failed to open: " << m_url;
    delete source;
    return open(static_cast<UriSource*>(nullptr));
}

bool HlsCollection::startRefreshThread() {
    try {
        m_refreshThread = std::thread([this] { threadEntry(); });
    } catch (const std::system_error&) {
        KLOG(Info, Hls) << "failed to create receiving thread!";
        return false;
    }
    return true;
}

bool HlsCollection::openPlaylist(HlsPlaylist* playlist) {
    if (!playlist)
        return false;
    // Chunks already loaded make this a success without touching the network, so calling it twice
    // is cheap.
    if (!playlist->chunks.isEmpty())
        return true;
    if (playlist->url.isEmpty())
        return false;
    if (!isLinkAllowed(m_url, playlist->url)) {
        KLOG(Warning, Hls) << "a remote playlist may name only http and https playlists; refused:" << playlist->url;
        return false;
    }
    setDeviceUrl(playlist->url);
    if (!connectDevice(true) || aborted())
        return false;
    // Keeping the redirected address in the record makes the links of this playlist resolve
    // against the place it was found.
    if (!m_device->redirectionTarget().isEmpty())
        playlist->url = m_device->redirectionTarget();
    HlsParser parser(playlist->url, m_abortFlag, &m_stopRequested);
    if (!parser.parse(m_device)) {
        KLOG(Warning, Hls) << "failed to parse playlist:" << playlist->url;
        return false;
    }
    // A master playlist where a media playlist was expected gives no chunks: nothing to read.
    return parser.getPlaylistWithChunks(playlist);
}

// The caller must put the file into one of the maps, because the destructor finds the files to
// delete there.
HlsFile* HlsCollection::createFile(HlsPlaylist* record) {
    auto* file = new HlsFile(record, m_userAgent, m_termPipe, m_switchIFrameMode, m_abortFlag);
    file->setSessionId(m_sessionId);
    file->setQualityController(m_qualityController);
    forwardAuthRequests(file);
    return file;
}

QList<HlsFile*> HlsCollection::getPlaylists(int index) {
    QList<HlsFile*> result;
    if (index < 0 || index >= m_variants.size())
        return result;
    HlsPlaylist* variant = m_variants.at(index);
    QList<HlsPlaylist*> audio;
    if (!variant->audioGroup.isEmpty()) {
        audio = m_audioFiles.keys();
        // The map orders its keys by pointer, which differs from run to run; sorting by id gives
        // the audio files a repeatable order.
        std::sort(audio.begin(), audio.end(), playlistById);
        audio.erase(std::remove_if(audio.begin(), audio.end(),
                                   [&](HlsPlaylist* r) { return r->audioGroup != variant->audioGroup; }),
                    audio.end());
    }
    HlsFile* file = m_files.value(variant);
    if (file) {
        // The result is ignored on purpose of continuity: a file whose refresh failed is still
        // returned with the chunks it has.
        tryUpdatePlaylist(file);
    } else {
        if (!openPlaylist(variant))
            return result;
        for (HlsPlaylist* rendition : qAsConst(audio)) {
            // A rendition without a URL has nothing of its own to download. Its language passes to
            // the variant here, and `openPlaylist` refuses it in the loop below, so no file is
            // made for it.
            if (rendition->url.isEmpty())
                variant->language = rendition->language; // the variant itself carries that language
        }
        file = createFile(variant);
        std::lock_guard<std::mutex> lock(m_mutex); // the refresh thread looks files up
        m_files.insert(variant, file);
    }
    result.append(file);
    for (HlsPlaylist* rendition : qAsConst(audio)) {
        if (HlsFile* audioFile = m_audioFiles.value(rendition)) {
            tryUpdatePlaylist(audioFile);
            result.append(audioFile);
            continue;
        }
        // A failed audio rendition is left out and the rest still play; only a failed variant
        // empties the result.
        if (!openPlaylist(rendition))
            continue;
        HlsFile* audioFile = createFile(rendition);
        audioFile->disableTsParse();
        m_audioFiles.insert(rendition, audioFile);
        result.append(audioFile);
    }
    return result;
}

HlsFile* HlsCollection::getIFrameList(int index) {
    if (m_iframeLists.isEmpty() || m_variants.isEmpty())
        return nullptr;
    index = qBound(0, index, m_variants.size() - 1);
    HlsPlaylist* variant = m_variants.at(index);
    int j = -1;
    // Equal counts are taken as pairs, position by position. Otherwise the richest list not above
    // the variant wins: with lists of 200 and 500 kbit/s, a 900 kbit/s variant gets the one of
    // 500.
    if (m_iframeLists.size() == m_variants.size()) {
        j = index;
    } else {
        for (int i = m_iframeLists.size() - 1; i >= 0 && j < 0; --i) {
            if (m_iframeLists.at(i)->bandwidth <= variant->bandwidth)
                j = i;
        }
        if (j < 0)
            j = 0; // every list is richer than the variant: the lightest one
    }
    HlsPlaylist* list = m_iframeLists.at(j);
    HlsFile* file = m_files.value(list);
    if (file) {
        tryUpdatePlaylist(file);
    } else {
        KLOG(Notice, Hls) << "will open" << j << "iframe list (" << kbit(list->bandwidth) << "kbit/s) for" << index
                          << "playlist (" << kbit(variant->bandwidth) << "kbit/s)";
        if (!openPlaylist(list)) {
            KLOG(Warning, Hls) << "failed to open iframe playlist for bandwidth:" << kbit(list->bandwidth) << "kbit/s";
            return nullptr;
        }
        file = createFile(list);
        // One lock covers both steps, since the refresh thread reads the map and works on the heap
        // under it.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_files.insert(list, file);
        insertRefresh(file);
    }
    if (!file->isLiveStream()) {
        // Once the variant has a file, its date-time is read through that file, as the refresh may
        // be changing the record.
        const HlsFile* variantFile = m_files.value(variant);
        file->setProgramDateTimeIfNull(variantFile ? variantFile->programDateTime() : variant->programDateTime);
    }
    return file;
}

int HlsCollection::selectInitialPlaylistIndex(int forcedIndex) const {
    const int n = m_variants.size();
    if (n == 0)
        return -1;
    if (forcedIndex >= 0 && forcedIndex < n) {
        KLOG(Notice, Hls) << "initial playlist is forced to" << forcedIndex << "of" << n;
        return forcedIndex;
    }
    const int stored = Settings::instance()->hlsBitrateForHost(m_url.host(QUrl::FullyDecoded));
    int index = findMatchingPlaylistByRate(stored);
    // Covers both no usable stored rate (-1) and a rate that fits nothing above the first variant.
    // The start is then the lightest variant with a picture, or the first if all are audio only.
    if (index < 1) {
        index = 0;
        if (isAudioOnly(m_variants.first())) {
            for (int i = 1; i < n; ++i) {
                if (!isAudioOnly(m_variants.at(i))) {
                    index = i;
                    break;
                }
            }
        }
    }
    KLOG(Notice, Hls) << "selected intial playlist with bandwidth:" << kbit(m_variants.at(index)->bandwidth)
                      << "kbit/s, stored bitrate:" << kbit(stored) << "kbit/s"
                      << "(forced" << forcedIndex << "of" << n << ")";
    return index;
}

// The last variant not above the rate. With 800, 1500 and 3000 kbit/s, a rate of 2000 gives 1, and
// 500 gives 0 although even the lightest is above it. A negative rate gives -1.
int HlsCollection::findMatchingPlaylistByRate(int rate) const {
    if (rate < 0 || m_variants.isEmpty())
        return -1;
    int index = 0;
    for (int i = 0; i < m_variants.size(); ++i) {
        if (m_variants.at(i)->bandwidth <= rate)
            index = i;
    }
    return index;
}

// Climbs while the bandwidth lies above the midpoint to the next variant. With 1000, 2000 and
// 4000, 2900 passes 1500 but not 3000 and gives 1; 3100 gives 2.
int HlsCollection::bandwidthToPlaylistIndex(int bandwidth) const {
    if (m_variants.isEmpty())
        return -1;
    int i = 0;
    while (i < m_variants.size() - 1) {
        const double low = m_variants.at(i)->bandwidth;
        const double high = m_variants.at(i + 1)->bandwidth;
        if (!(bandwidth > low + (high - low) * 0.5))
            break;
        ++i;
    }
    return i;
}

// An index out of range is clamped to the nearest end, so 0 is returned for an empty list or a
// variant that states no bandwidth.
int HlsCollection::bitrate(int index) const {
    if (m_variants.isEmpty())
        return 0;
    return m_variants.at(qBound(0, index, m_variants.size() - 1))->bandwidth;
}

QList<int> HlsCollection::availableBitrates() const {
    QList<int> rates;
    for (const HlsPlaylist* variant : m_variants)
        rates.append(variant->bandwidth);
    return rates;
}

bool HlsCollection::getPlaylistInfo(HlsPlaylist* out, int index) const {
    if (!out || index < 0 || index >= m_variants.size())
        return false;
    const HlsPlaylist* variant = m_variants.at(index);
    if (!variant)
        return true;
    // A record with a file may be changing under a refresh, so the file makes the copy; a record
    // without one is read directly.
    if (const HlsFile* file = m_files.value(const_cast<HlsPlaylist*>(variant)))
        file->copyPlaylistInfo(out);
    else
        out->copyAttributes(*variant);
    return true;
}

bool HlsCollection::playlistLessThan(const HlsPlaylist* a, const HlsPlaylist* b) {
    return a->bandwidth < b->bandwidth;
}

bool HlsCollection::playlistById(const HlsPlaylist* a, const HlsPlaylist* b) {
    return a->id < b->id;
}

// A null file counts as not encrypted.
bool HlsCollection::compareSources(const HlsFile* a, const HlsFile* b) {
    return !(a && a->encrypted()) && !(b && b->encrypted());
}

} // namespace Kestrel
