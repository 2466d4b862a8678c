#include "core/localfile.h"

#include <QFile>

#include <sys/stat.h>

namespace Kestrel {

namespace {

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

} // namespace

bool opensWithoutWaiting(const QString& path, QString* why) {
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) != 0 || S_ISREG(status.st_mode))
        return true;
    if (why)
        *why = QString::fromLatin1(kindOf(status.st_mode));
    return false;
}

bool writesWithoutWaiting(const QString& path, QString* why) {
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) != 0 || S_ISREG(status.st_mode) ||
        S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
        return true;
    if (why)
        *why = QString::fromLatin1(kindOf(status.st_mode));
    return false;
}

} // namespace Kestrel
