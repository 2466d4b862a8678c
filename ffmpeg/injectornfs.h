#pragma once

#include "ffmpeg/injectorffmpeg.h"

#include <QProcess>

namespace Kestrel {

class InjectorNfsPrivate;

/// Plays a file named by an "nfs" URL (nfs://server/export/dir/film.mkv): has the system's mount command mount the
/// file's directory under /mnt/nfsmedia, plays the file from there as a local one, and unmounts on stop.
///
/// Thread: the application thread, whose event loop delivers the mount command's end. The mount runs
/// asynchronously; its outcome is reported once per start (`failedToStart`, or the FFmpeg injector's own signals),
/// and never after a stop.
class InjectorNfs : public InjectorFFMPEG {
    Q_OBJECT
public:
    explicit InjectorNfs(QObject* parent = nullptr);
    ~InjectorNfs() override;

protected:
    /// Starts the mount command; true once it runs. The FFmpeg injector starts when it has ended well.
    bool internalStart(const QUrl& url, double offset, quint16 audioPid, quint16 subtitlesPid) override;
    /// Stops playback, ends a running mount command and unmounts what this start mounted. False when the unmount
    /// command did not end in time.
    bool internalStop() override;

private slots:
    void onMountProcessError(QProcess::ProcessError error);
    void onMountProcessFinished(int exitCode, QProcess::ExitStatus exitStatus);

private:
    InjectorNfsPrivate& nd() const;
    bool createMountProcess(const QUrl& url);
    /// The running mount process, detached from this injector: its later signals reach nobody. Null when none runs.
    QProcess* takeMountProcess();
    void failStart(int error);
};

} // namespace Kestrel
