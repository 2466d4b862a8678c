/*
 * Runs the system's mount command for an "nfs" URL and passes the file to the FFmpeg injector as a
 * local one once the command has succeeded. internalStart stores the offset and PIDs and launches
 * the process, then control goes back to the event loop. The process's signals lead to a slot that
 * either starts playback with the stored values or reports a failure through failStart.
 * internalStop can come at any point in between and undoes whatever has been done so far. The
 * injector's fields are shared under its own mutex, and the names of mount points under a second,
 * process-wide one.
 */
#include "ffmpeg/injectornfs.h"

#include "core/boardroot.h"
#include "core/log.h"
#include "ffmpeg/ffmpegdemuxer.h"
#include "ffmpeg/injectornfs_p.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace Kestrel {

namespace {

const char* const kMountBase = "/mnt/nfsmedia";
const char* const kMountProgram = "/bin/mount";
const char* const kUnmountProgram = "/bin/umount";
constexpr int kUnmountWaitMs = 30000;
constexpr int kKilledProcessWaitMs = 1000;

// failStart stores these in lastError. The second means that the mount succeeded but the file is
// not there; the first stands for the other failures, including a playback start refused after a
// good mount.
enum NfsError { NfsError_Mount = 1, NfsError_MissingStream = 2 };

/// The mount points that injectors of this process use, so that two plays from one host do not share one.
QMutex g_mountPointsMutex;
QSet<QString> g_mountPoints;

// Tries the plain host name first and then numbered ones: with "/mnt/nfsmedia/nas" taken, the next
// play from "nas" gets "/mnt/nfsmedia/nas-2", then "nas-3". Search and insertion share one lock,
// so two callers cannot pick the same name. Callers hold the injector's mutex here, so this lock
// is always the inner one.
QString reserveMountPoint(const QString& host) {
    const QString base = QLatin1String(kMountBase) + QLatin1Char('/') + host;
    QMutexLocker lock(&g_mountPointsMutex);
    QString candidate = base;
    for (int suffix = 2; g_mountPoints.contains(candidate); ++suffix)
        candidate = base + QLatin1Char('-') + QString::number(suffix);
    g_mountPoints.insert(candidate);
    return candidate;
}

// Only frees the name for reuse; the directory stays on disk and nothing is unmounted.
void releaseMountPoint(const QString& mountPoint) {
    QMutexLocker lock(&g_mountPointsMutex);
    g_mountPoints.remove(mountPoint);
}

// Waits at most a second for the killed process. Deletion is left to the event loop because this
// also runs inside a slot called by the process itself, where a direct delete would destroy the
// sender during its own signal.
void ending(QProcess* process) {
    process->kill();
    process->waitForFinished(kKilledProcessWaitMs);
    process->deleteLater();
}

} // namespace

InjectorNfs::InjectorNfs(QObject* parent)
    : InjectorFFMPEG(*new InjectorNfsPrivate, parent) {
    setObjectName(QStringLiteral("nfs injector"));
}

// Stops here and not in a base destructor, where virtual calls would no longer reach this class's
// internalStop.
InjectorNfs::~InjectorNfs() {
    stop();
}

// The cast holds because the constructor gives the base an InjectorNfsPrivate.
InjectorNfsPrivate& InjectorNfs::nd() const {
    return static_cast<InjectorNfsPrivate&>(*d_ptr);
}

bool InjectorNfs::internalStart(const QUrl& url, double offset, quint16 audioPid, quint16 subtitlesPid) {
    if (url.scheme().toLower() != QLatin1String("nfs")) {
        KLOG(Warning, Injector) << "invalid scheme" << url.scheme();
        return false;
    }
    if (url.host(QUrl::FullyDecoded).isEmpty()) {
        KLOG(Warning, Injector) << "empty nfs server host name";
        return false;
    }
    InjectorNfsPrivate& d = nd();
    {
        // The lock ends with this block because createMountProcess takes the same non-recursive
        // mutex.
        QMutexLocker lock(&d.mutex);
        if (d.mountProcess) {
            KLOG(Warning, Injector) << "a mount is already under way";
            return false;
        }
        d.startOffset = offset;
        d.audioPid = audioPid;
        d.subtitlesPid = subtitlesPid;
    }
    if (!createMountProcess(url))
        return false;

    QMutexLocker lock(&d.mutex);
    // Set before the outcome is known, so stop also runs the unmount after a mount that failed or
    // was killed midway.
    d.mountCommandRan = true;
    d.mountProcess->start(BoardRoot::path(QString::fromLatin1(kMountProgram)),
                          {QStringLiteral("-t"), QStringLiteral("nfs"), QStringLiteral("-o"), QStringLiteral("nolock"),
                           d.remoteLocation, BoardRoot::path(d.mountPoint)},
                          QIODevice::ReadWrite);
    return true;
}

bool InjectorNfs::createMountProcess(const QUrl& url) {
    const QString host = url.host(QUrl::FullyDecoded);
    const QString path = url.path(QUrl::FullyDecoded);
    // For "/export/dir/film.mkv" the last slash is at 11, giving "/export/dir" and "film.mkv". For
    // "/film.mkv" it is at 0, and the directory becomes "/" instead of an empty string.
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const QString directory = slash > 0 ? path.left(slash) : QStringLiteral("/");
    const QString fileName = path.mid(slash + 1);
    // The name is used as it stands below the mount point: nothing may lead out of it.
    if (fileName.isEmpty() || fileName == QLatin1String(".") || fileName == QLatin1String("..")) {
        KLOG(Warning, Injector) << "no file to play in" << url;
        return false;
    }

    InjectorNfsPrivate& d = nd();
    QMutexLocker lock(&d.mutex);
    // An IPv6 address needs brackets, or its colons would run into the one that separates host and
    // directory: "fe80::1" gives "[fe80::1]:/export".
    const QString server = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    d.remoteLocation = server + QLatin1Char(':') + directory;
    // A start that failed after its mount command ran keeps its reservation until a stop; it is
    // given back here before the field is overwritten.
    if (d.holdsMountPoint)
        releaseMountPoint(d.mountPoint);
    d.mountPoint = reserveMountPoint(host);
    d.holdsMountPoint = true;
    // mountPoint itself is kept without the BoardRoot mapping, which is applied wherever it is
    // used as a real path. The reservation set needs the unmapped form.
    d.localUrl = QUrl::fromLocalFile(BoardRoot::path(d.mountPoint) + QLatin1Char('/') + fileName);

    if (!QDir().mkpath(BoardRoot::path(d.mountPoint))) {
        KLOG(Warning, Injector) << "failed create path" << d.mountPoint;
        releaseMountPoint(d.mountPoint);
        d.holdsMountPoint = false;
        return false;
    }
    d.mountProcess = new QProcess(this);
    connect(d.mountProcess, &QProcess::errorOccurred, this, &InjectorNfs::onMountProcessError);
    connect(d.mountProcess, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &InjectorNfs::onMountProcessFinished);
    KLOG(Debug, Injector) << "mounting" << d.remoteLocation << "to" << d.mountPoint;
    return true;
}

// Whoever gets the non-null pointer owns the end of the process: it must delete it and report the
// outcome if one is due. Later callers get null and do nothing, which keeps a start from being
// reported twice.
QProcess* InjectorNfs::takeMountProcess() {
    InjectorNfsPrivate& d = nd();
    QMutexLocker lock(&d.mutex);
    QProcess* process = d.mountProcess;
    d.mountProcess = nullptr;
    if (process)
        disconnect(process, nullptr, this, nullptr);
    return process;
}

// The error is stored before the signal so that receivers can read it. Call it without the mutex
// held, since a receiver may stop the injector, and internalStop locks it.
void InjectorNfs::failStart(int error) {
    d_ptr->lastError = error;
    emit failedToStart();
}

void InjectorNfs::onMountProcessError(QProcess::ProcessError error) {
    // A crash is told by the end that follows it.
    if (error == QProcess::Crashed)
        return;
    QProcess* process = takeMountProcess();
    if (!process)
        return;
    KLOG(Warning, Injector) << "failed to execute mount proccess with code" << int(error);
    ending(process);
    failStart(NfsError_Mount);
}

void InjectorNfs::onMountProcessFinished(int exitCode, QProcess::ExitStatus exitStatus) {
    QProcess* process = takeMountProcess();
    if (!process)
        return;
    process->deleteLater();
    if (exitStatus == QProcess::CrashExit) {
        KLOG(Warning, Injector) << "mount process crashed";
        failStart(NfsError_Mount);
        return;
    }
    if (exitCode != 0) {
        KLOG(Warning, Injector) << "mount proccess finished with error code:" << exitCode;
        // The entries follow the bits of mount's exit code, 1 to 64, so code 32 belongs to the
        // sixth, "mount failure". The list is logged whole, whatever the code.
        static const char* const meanings[] = {
            " - incorrect invocation or permissions",
            " - system error (out of memory, cannot fork, no more loop devices)",
            " - internal mount bug",
            " - user interrupt",
            " - problems writing or locking /etc/mtab",
            " - mount failure",
            " - some mount succeeded",
        };
        for (const char* meaning : meanings)
            KLOG(Debug, Injector) << meaning;
        failStart(NfsError_Mount);
        return;
    }

    QUrl localUrl;
    double offset;
    quint16 audioPid, subtitlesPid;
    {
        // The values are copied so that the lock is gone before playback starts or a failure is
        // signalled.
        InjectorNfsPrivate& d = nd();
        QMutexLocker lock(&d.mutex);
        localUrl = d.localUrl;
        offset = d.startOffset;
        audioPid = d.audioPid;
        subtitlesPid = d.subtitlesPid;
    }
    if (!QFileInfo::exists(localUrl.toLocalFile())) {
        KLOG(Warning, Injector) << "missing stream" << localUrl.toString();
        failStart(NfsError_MissingStream);
        return;
    }
    if (!InjectorFFMPEG::internalStart(localUrl, offset, audioPid, subtitlesPid)) {
        KLOG(Warning, Injector) << "failed to start playing" << localUrl.toString();
        failStart(NfsError_Mount);
    }
}

bool InjectorNfs::internalStop() {
    // Playback ends first because it reads from the mount that is removed below.
    bool result = InjectorFFMPEG::internalStop();
    if (QProcess* process = takeMountProcess())
        ending(process);

    InjectorNfsPrivate& d = nd();
    QMutexLocker lock(&d.mutex);
    if (d.mountCommandRan) {
        // Cleared at once, so a second stop, such as the destructor's, does not unmount again.
        d.mountCommandRan = false;
        QProcess unmount;
        KLOG(Debug, Injector) << "unmounting" << d.mountPoint;
        // The lazy and forced options let the unmount go through with files still in use or a
        // server that no longer answers.
        unmount.start(BoardRoot::path(QString::fromLatin1(kUnmountProgram)),
                      {QStringLiteral("-l"), QStringLiteral("-f"), BoardRoot::path(d.mountPoint)},
                      QIODevice::ReadWrite);
        if (!unmount.waitForFinished(kUnmountWaitMs)) {
            KLOG(Warning, Injector) << "unmount process timeout";
            unmount.kill();
            unmount.waitForFinished(kKilledProcessWaitMs);
            result = false;
        }
    }
    if (d.holdsMountPoint) {
        releaseMountPoint(d.mountPoint);
        d.holdsMountPoint = false;
    }
    d.startOffset = 0.0;
    d.audioPid = 0xFFFF;
    d.subtitlesPid = 0xFFFF;
    return result;
}

} // namespace Kestrel
