#pragma once
// The system's view of one DASH presentation: downloads, parses and refreshes the MPD, keeps the period being
// played, lists its representations as tracks (one PID each: the 1-based ordinal of the representation in the
// period, in document order) and owns one segment receiver per PID.
//
// Thread: everything runs on the DASH injector's injecting thread, except tracks() and
// getPresentationOffsetMsec(), which the player's thread may call too; they read under m_publicMutex, which the
// injecting thread takes only while it replaces the document, the period or the track list, never across a
// download. Positions are milliseconds on the presentation clock: availabilityStartTime + period start + time in
// the period.

#include "dash/dashreceiver.h"
#include "dash/mpd/mpd.h"
#include "kestrel/trackinfo.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>

namespace Kestrel {

class CurlSource;

class DASHParser {
public:
    /// `stopFlag` (may be null) aborts a download when set.
    explicit DASHParser(const std::atomic<bool>* stopFlag);
    virtual ~DASHParser();
    DASHParser(const DASHParser&) = delete;
    DASHParser& operator=(const DASHParser&) = delete;

    /// The read end of the owner's termination pipe, handed to every download.
    void setTermPipe(int fd) { m_termPipe = fd; }
    /// Answers the manifest server's request for credentials, on the loading thread, with
    /// `CurlSource::setAuthData`.
    void setCredentialsHandler(std::function<void(CurlSource*)> handler) { m_credentialsHandler = std::move(handler); }

    /// First load of `url` ("dash" is fetched as "http"); true when at least one track was found.
    bool openParser(const QUrl& url);
    /// Downloads and parses the MPD again and makes it current. An empty URL keeps the present one; a negative
    /// position keeps the period being played. True on success.
    bool updateParser(const QUrl& url, qint64 positionMs);
    /// Whether a refresh since the last call brought another live presentation (an encoder that started again:
    /// another availabilityStartTime, or the period played starting elsewhere), whose numbers and clock begin anew.
    bool takeNewPresentation() { return m_newPresentation.exchange(false); }

    /// availabilityStartTime in milliseconds since the epoch; -1 without a document.
    qint64 startTimeMPD() const;
    /// Start of the current period after availabilityStartTime, in milliseconds.
    qint64 startTimePeriod() const;
    /// Refresh period in milliseconds: 0 static (or no document), above 0 dynamic.
    qint64 minUpdatePeriod() const;

    /// Presentation duration in seconds, -1.0 when the document gives none.
    double duration();
    /// Whether a period holds the position.
    bool hasPeriod(qint64 positionMs) const;
    /// presentationTimeOffset of the PID's current representation in milliseconds; any thread.
    qint64 getPresentationOffsetMsec(int pid) const;
    /// Makes current the last period that starts at or before the position; true when applied.
    bool setPeriodForPosition(qint64 positionMs);
    /// Makes the next period current, whatever its layout of tracks; false at the last period. The track list is
    /// the new period's: its PIDs may name other kinds of track than before.
    bool switchPeriod();
    /// Makes the period of the current document current and re-points the receivers.
    void setPeriod(dash::mpd::IPeriod* period);
    /// Whether `period` is one of the current document's.
    bool canSetPeriod(const dash::mpd::IPeriod* period) const;
    bool atLastPeriod() const;

    /// The tracks of the current period by ascending bitrate. Any thread; only the thread that loads the document
    /// builds the list, others get it as built so far.
    QList<TrackInfo> tracks();
    TrackInfo getTrackInfo(const dash::mpd::IRepresentation* representation, const TrackInfo& track) const;
    TrackInfo getTrackPath(const dash::mpd::IRepresentation* representation, const TrackInfo& track);
    /// The receiver of the PID, created and bound on first request; null when the PID names no representation
    /// of the current period or cannot be bound.
    libdash::framework::input::DASHReceiver* getReceiver(int pid);
    bool setRepresentation(libdash::framework::input::DASHReceiver* receiver, dash::mpd::IAdaptationSet* adaptationSet,
                           dash::mpd::IRepresentation* representation);

    /// The period being played (owned by the current document), or null.
    const dash::mpd::IPeriod* currentPeriod() const { return m_period; }
    /// The URL the MPD was last fetched from, after redirection.
    QUrl documentUrl() const { return m_documentUrl; }
    /// The HTTP status of the last download of the document, 0 when no answer came.
    int lastStatus() const { return m_lastStatus; }
    /// Why the last download of the document failed, for the log; empty after one that came.
    QString lastFailure() const { return m_lastFailure; }

    static double mpdTime(const QString& duration);
    static qint64 startTimeMPD(const dash::mpd::IMPD* mpd);
    static qint64 startTimePeriod(const dash::mpd::IMPD* mpd, const dash::mpd::IPeriod* period);

    /// Upper bound of an MPD download.
    static constexpr qint64 MaxDocumentBytes = 16 * 1024 * 1024;

private:
    QByteArray downloadMPD();
    int choosePeriod(const dash::mpd::IMPD* mpd, qint64 positionMs) const;
    void moveReceivers(dash::mpd::IMPD* mpd, dash::mpd::IPeriod* period);
    QList<TrackInfo> buildTracks();
    qint64 presentationOffsetOf(int pid) const;
    void refreshPresentationOffsets();

    const std::atomic<bool>* m_stopFlag;
    int m_termPipe = -1;
    QUrl m_url;
    QUrl m_documentUrl;
    int m_lastStatus = 0;
    QString m_lastFailure;
    std::unique_ptr<dash::mpd::IMPD> m_mpd;
    dash::mpd::IPeriod* m_period = nullptr;
    quint32 m_periodIndex = 0;
    QMap<int, libdash::framework::input::DASHReceiver*> m_receivers;
    double m_duration = 0.0;
    qint64 m_startTimeMPD = -1;
    qint64 m_minUpdatePeriod = -1;
    std::atomic<bool> m_newPresentation{false};
    std::unique_ptr<CurlSource> m_source;
    std::function<void(CurlSource*)> m_credentialsHandler;

    std::atomic<QThread*> m_owner{nullptr}; ///< the thread that loads documents; only it builds the track list
    mutable QMutex m_publicMutex;
    QList<TrackInfo> m_tracks;               ///< Guarded by m_publicMutex
    QMap<int, qint64> m_presentationOffsets; ///< Guarded by m_publicMutex
};

/// Whether the first track's bitrate is below the second's.
bool bitrateLessThan(const TrackInfo& a, const TrackInfo& b);

} // namespace Kestrel
