#pragma once

#include "ffmpeg/injectorffmpeg_p.h"
#include "ffmpeg/injectornfs.h"

#include <QMutex>
#include <QString>
#include <QUrl>

namespace Kestrel {

class InjectorNfsPrivate : public InjectorFFMPEGPrivate {
public:
    QMutex mutex;                     ///< guards the fields below between start, the slots and stop
    QProcess* mountProcess = nullptr; ///< while the mount command runs; a child of the injector
    QString remoteLocation;           ///< the mount source, "host:/directory"
    QString mountPoint;               ///< below /mnt/nfsmedia, as the box names it
    QUrl localUrl;                    ///< the file below the mount point, as FFmpeg opens it
    bool mountCommandRan = false;     ///< this start ran the mount command: stop unmounts once
    bool holdsMountPoint = false;     ///< the mount point is reserved for this injector
    double startOffset = 0.0;         ///< seconds, kept until the mount ends
    quint16 audioPid = 0xFFFF;
    quint16 subtitlesPid = 0xFFFF;
};

} // namespace Kestrel
