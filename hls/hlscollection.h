#pragma once

#include "core/terminationpipe.h"
#include "hls/hlsfile.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>
#include <condition_variable>
#include <mutex>

#include <atomic>
#include <thread>
#include <vector>

namespace Kestrel {

class CurlSource;
class QualityAdaptationController;
class UriSource;
struct HlsPlaylist;

/// One HLS presentation: the source that fetches playlists, the variants sorted by bandwidth (or the single media
/// playlist the URL names), the i-frame lists and alternate renditions, the `HlsFile` opened for each, and the
/// thread that keeps live playlists fresh.
///
/// Threads: construction, `open`, the look-ups and switching run in the injecting thread; the refresh thread runs
/// from the end of a successful `open` until destruction. `m_mutex` guards `m_refreshSet` and is held by the
/// refresh thread during a whole refresh; a record that has a file is touched only under that file's lock.
class HlsCollection : public QObject {
    Q_OBJECT
public:
    /// How long the refresh thread sleeps while no file is to be refreshed.
    static constexpr int kIdleRefreshWaitMs = 5000;

    HlsCollection(bool* abort, const QUrl& url, const QUrl& playUrl, const QString& userAgent, bool switchIFrameMode);
    ~HlsCollection() override;

    void setSessionId(unsigned int id) { m_sessionId = id; }
    void setTermPipe(int fd) { m_termPipe = fd; }
    void setQualityController(QualityAdaptationController* controller) { m_qualityController = controller; }

    /// Fetches and parses the playlist, through `source` (its ownership passes here) or a source of its own.
    virtual bool open(UriSource* source);
    /// The same, reusing the playlist source of `previous`.
    virtual bool open(HlsCollection* previous);
    virtual bool isSequential() const { return true; }
    /// The variants' bandwidths in bit/s, by index.
    virtual QList<int> availableBitrates() const;

    /// The variant to start with: `forcedIndex` when valid, else the one the host's remembered rate fits.
    int selectInitialPlaylistIndex(int forcedIndex) const;
    /// The variant's file first, then those of its audio renditions; empty on failure.
    QList<HlsFile*> getPlaylists(int index);
    /// The i-frame file that fits variant `index`, or null.
    HlsFile* getIFrameList(int index);
    /// Loads a record's chunks when it has none; false when that fails or gives none.
    bool openPlaylist(HlsPlaylist* playlist);
    /// Copies the attributes of variant `index` into `out`.
    bool getPlaylistInfo(HlsPlaylist* out, int index) const;
    int findMatchingPlaylistByRate(int rate) const;
    /// The nearest variant to `bandwidth`, the lower one at an exact midpoint; -1 without variants.
    int bandwidthToPlaylistIndex(int bandwidth) const;
    int bitrate(int index) const;
    bool hasIFrames() const { return !m_iframeLists.isEmpty(); }
    int playlists() const { return m_variants.size(); }
    const QUrl& url() const { return m_url; }

    /// Points the playlist source at `url`, creating it when there is none.
    void setDeviceUrl(const QUrl& url);
    /// Hands the playlist source over; the caller owns it.
    UriSource* takeDevice();

    /// Finds the files of two variants (or their i-frame files) and aligns the target on the source.
    QPair<SwitchResult, HlsFile*> switchList(int fromIndex, int toIndex, bool iframe);
    /// Makes the files of variant `index` (or its i-frame file) the ones the refresh thread keeps fresh.
    bool setActivePlaylist(int index, bool iframe);
    /// A variant index for a measured rate within bitrate limits; also remembers the rate for the host.
    int testSwitchSource(int rate, int currentBandwidth, int maxBitrate, int minBitrate) const;
    /// `index` moved by the trick-speed estimate of its i-frame file.
    int testIframeSwitch(int index);

    /// Refreshes `file` through the playlist source when it is live and due.
    bool tryUpdatePlaylist(HlsFile* file);
    /// Downloads and parses `file`'s playlist through `source` and hands it to the file.
    bool updatePlaylist(HlsFile* file, UriSource& source);

    static bool playlistLessThan(const HlsPlaylist* a, const HlsPlaylist* b);
    static bool playlistById(const HlsPlaylist* a, const HlsPlaylist* b);
    /// Whether a new file may be positioned at the current one's byte offset: neither is encrypted.
    static bool compareSources(const HlsFile* a, const HlsFile* b);

signals:
    void authRequested(CurlSource* source);

private:
    bool aborted() const;
    bool connectDevice(bool waitForAnswer);
    void forwardAuthRequests(QObject* source);
    HlsFile* createFile(HlsPlaylist* record);
    bool startRefreshThread();
    void threadEntry();
    void refreshDueFiles(UriSource& source, qint64* waitMs, bool* waitForSignal);
    void insertRefresh(HlsFile* file);

    QUrl m_url;
    QUrl m_playUrl;
    bool* m_abortFlag;
    QString m_userAgent;
    std::atomic<bool> m_stopRequested{false};
    std::thread m_refreshThread;
    std::condition_variable m_condition;
    std::mutex m_mutex;
    QList<HlsPlaylist*> m_variants;
    QList<HlsPlaylist*> m_iframeLists;
    QMap<HlsPlaylist*, HlsFile*> m_files;
    std::vector<HlsFile*> m_refreshSet; // a heap, earliest due first; guarded by m_mutex
    QMap<HlsPlaylist*, HlsFile*> m_audioFiles;
    QMap<HlsPlaylist*, HlsFile*> m_videoFiles;
    QMap<HlsPlaylist*, HlsFile*> m_subtitleFiles;
    UriSource* m_device = nullptr;
    quint32 m_sessionId = 0;
    int m_termPipe = -1;
    TerminationPipe m_refreshPipe; // made before the thread, so a stop can never miss it
    QualityAdaptationController* m_qualityController = nullptr;
    bool m_switchIFrameMode;
};

} // namespace Kestrel
