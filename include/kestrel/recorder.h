#pragma once

#include "global.h"

#include <QObject>
#include <QString>
#include <QUrl>

namespace Kestrel {

class RecorderPrivate;

/// Records streams to disk: a multicast group ("igmp://" or "udp://" group:port), an "http" URL or a local "file",
/// into one MPEG-TS file or a ring of numbered segment files, each with a time index beside it, so that the player
/// can play the recording (also while it is written) from any position.
///
/// A service: created on first use in the application's thread, which must call every operation. `started` and
/// `stopped` are emitted from that thread's event loop, never from inside `start` or `stop`.
class KESTREL_EXPORT Recorder : public QObject {
    Q_OBJECT
public:
    /// Bits of `StartArguments::flags`.
    enum StartFlag : int {
        RemoveAtStop = 0x1,  ///< the recording's files are removed when it stops
        Looped = 0x2,        ///< numbered segment files; the limits bound the window of kept segments
        RemoveAtStart = 0x4, ///< an earlier recording under the same name is removed first
    };
    Q_ENUM(StartFlag)

    /// Why a recording ended.
    enum StopReason : int {
        Finished = 0,             ///< the source ended and everything was written
        StopRequested = 1,        ///< `stop` was called
        SizeLimitReached = 2,     ///< a single-file recording passed its size limit
        DurationLimitReached = 3, ///< a single-file recording passed its duration limit
        NoFreeSpace = 4,          ///< the disk is full
        SourceError = 5,          ///< the source failed; what it had delivered is written
        OutputError = 6,          ///< a file could not be opened or written
    };
    Q_ENUM(StopReason)

    /// One recording request.
    struct StartArguments {
        QUrl sourceUrl;           ///< its scheme chooses the source: "igmp", "udp", "http" or "file"
        int flags = 0;            ///< StartFlag bits; others are ignored
        QString outputFilename;   ///< the recording, or the base name of its segment files
        qint64 sizeLimit = 0;     ///< bytes; 0 or less: none
        double durationLimit = 0; ///< seconds of stream time; 0 or less: none
    };

    /// The recorder, created on first use.
    static Recorder* instance();
    /// Deletes the recorder; its recordings are stopped without `stopped` signals.
    static void destroyInstance();

    /// Starts a recording; its id (from 1, never reused), or -1 when it was refused (logged).
    int start(const StartArguments& args);
    /// Asks the recording `id` to stop; `stopped(id, StopRequested)` follows. Unknown ids are ignored.
    void stop(int id);
    /// The oldest running recording of `url`; -1 when none.
    int sourceUrlToId(const QUrl& url) const;
    /// The source of recording `id`; empty when unknown.
    QUrl idToSourceUrl(int id) const;
    /// The oldest running recording into `fileName` (exact); -1 when none.
    int outputFilenameToId(const QString& fileName) const;
    /// The output file name of recording `id`; null when unknown.
    QString idToOutputFilename(int id) const;

    ~Recorder() override;

signals:
    /// Recording `id` runs: both its source and its output have started.
    void started(int id);
    /// Recording `id` has ended, once, for `reason`; its id is no longer known.
    void stopped(int id, Kestrel::Recorder::StopReason reason);

private slots:
    void onTaskStarted();
    void onTaskStopped(Kestrel::Recorder::StopReason reason);

private:
    Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    RecorderPrivate* d;
};

} // namespace Kestrel
