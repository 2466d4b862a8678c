#pragma once

#include "sources/abstractsource.h"

#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QPair>
#include <QUrl>

namespace Kestrel {

/// A byte source addressed by a URL, carrying the settings of one request: byte range, statistics session, termination
/// pipe, User-Agent and extra header lines. Settings are given by the owning thread before `open()`; only the
/// termination pipe is touched from another thread, by writing to its other end.
class UriSource : public AbstractSource {
    Q_OBJECT
public:
    enum Error {
        Error_None = 0,
        Error_HostNotFound = 3, ///< The URL's host name could not be resolved.
        Error_OpenFailed = 4,   ///< The local file could not be opened for reading.
        Error_NoResponse = 6,   ///< The transfer failed or timed out before any HTTP status.
    };
    Q_ENUM(Error)

    explicit UriSource(QObject* parent = nullptr);
    explicit UriSource(const QUrl& url, QObject* parent = nullptr);

    /// Clears the error and marks the source open.
    bool open() override;
    /// Marks the source closed and forgets the idle time.
    void close() override;

    /// Drops the transfer or the open file; the source stays open.
    virtual void disconnect() = 0;
    /// Sets the URL and the byte range (first and last offset included; -1: not given).
    virtual void setUrl(const QUrl& url, qint64 from = -1, qint64 to = -1);
    /// Sets the statistics session id (0: none).
    virtual void setSessionId(quint32 id);
    /// Sets the read end of the termination pipe that aborts blocking waits (-1: none).
    virtual void setTermPipe(int fd);
    /// Bits per second of the current transfer, idle time excluded.
    virtual qint64 totalDownloadRate() const = 0;
    /// Whether the current transfer's rate says nothing of the link: its reader stayed away longer than the rest of
    /// the transfer took and came back to it (nearly) done, so the bytes came at some rate within the idle time.
    virtual bool rateHiddenByIdleness() const { return false; }
    /// The URL being read; a redirected transfer reports where it went.
    virtual QUrl url() const;
    /// Sets the byte range.
    virtual void setRange(qint64 from, qint64 to);
    /// Sets the User-Agent; the base ignores it.
    virtual void setUserAgent(const QString& agent);
    /// The User-Agent; empty in the base.
    virtual QString userAgent() const;
    /// Sets extra header lines from a map, as "key: value" lines in ascending key order.
    virtual void setCustomHeaders(const QMap<QString, QString>& headers);
    /// Sets extra header lines; the base ignores them.
    virtual void setCustomHeaders(const QList<QString>& lines);
    /// Starts the idle stopwatch unless it runs.
    virtual void startIdleTimer();
    /// Adds the running idle period to the idle time and stops the stopwatch.
    virtual void stopIdleTimer();
    /// Waits for the connection; the base waits for data.
    virtual bool waitForConnected(int msecs);
    /// Whether the resource can be read from an offset.
    virtual bool acceptRangesBytes() const = 0;
    /// Starts the transfer again at the current position.
    virtual bool reconnect() = 0;
    /// Where a redirect led; empty while `url()` equals `origUrl()`.
    virtual QUrl redirectionTarget() const;
    /// Writes the source's state as debug records.
    virtual void printState() const;
    /// The last error code; kept until the next `open()`.
    virtual Error error() const;
    /// The HTTP status of the last answer, 0 when there was none (or the source is no HTTP source).
    virtual int httpStatus() const { return 0; }

    /// The URL as given.
    const QUrl& origUrl() const { return m_url; }
    quint32 sessionId() const { return m_sessionId; }
    int termPipe() const { return m_termPipe; }
    const QPair<qint64, qint64>& range() const { return m_range; }
    /// Idle milliseconds since the last `close()`, the running period included.
    qint64 idleTime() const;
    void setError(Error e) { m_error = e; }
    /// `waitForConnected(30000)`.
    bool waitForConnected();

protected:
    /// Bits per second for `bytes` moved in `transferNs` nanoseconds less the idle time; 0 for no time.
    qint64 rateBitsPerSecond(qint64 bytes, qint64 transferNs) const;

private:
    QUrl m_url;
    quint32 m_sessionId = 0;
    int m_termPipe = -1;
    QPair<qint64, qint64> m_range{-1, -1};
    qint64 m_idleTime = 0;
    QElapsedTimer m_idleTimer;
    Error m_error = Error_None;
};

} // namespace Kestrel
