#include "settings/inifile.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace Kestrel {

namespace {

// Beside the settings file, on its partition, so that the rename is atomic.
const char kStagingSuffix[] = ".new";

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Flushes a file's or a folder's content to the medium; the error number, or 0.
int syncToStorage(const QString& path, int flags) {
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int result = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    // Some file systems cannot sync a folder: that is no failure of the write.
    return result == EINVAL ? 0 : result;
}

QString freeRoomOf(const QString& folder) {
    struct statvfs fs;
    if (::statvfs(QFile::encodeName(folder).constData(), &fs) != 0)
        return QString();
    return QStringLiteral(" (%1 bytes free on its partition)").arg(qulonglong(fs.f_bavail) * fs.f_frsize);
}

// A value as read back equals the value written; Qt's INI format stores every scalar as text.
bool sameValue(const QVariant& written, QVariant readBack) {
    if (readBack == written)
        return true;
    return readBack.convert(written.userType()) && readBack == written;
}

int keysMatching(const IniValues& expected, const IniValues& readBack) {
    int matching = 0;
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
        auto found = readBack.constFind(it.key());
        if (found != readBack.constEnd() && sameValue(it.value(), *found))
            ++matching;
    }
    return matching;
}

bool readBackFromStorage(const QString& path, IniValues* values, QString* why) {
    static std::atomic<unsigned> s_reads{0};
    const QString name =
        QStringLiteral("%1.check-%2-%3").arg(path).arg(::getpid()).arg(s_reads.fetch_add(1, std::memory_order_relaxed));
    if (::link(QFile::encodeName(path).constData(), QFile::encodeName(name).constData()) != 0) {
        *why = systemError(errno);
        return false;
    }
    const bool read = readIniFile(name, values, why);
    QFile::remove(name);
    return read;
}

} // namespace

bool readIniFile(const QString& path, IniValues* values, QString* why) {
    values->clear();
    const QFileInfo info(path);
    if (!info.exists())
        return true;
    if (!info.isFile() || !info.isReadable()) {
        *why = info.isFile() ? QStringLiteral("it may not be read") : QStringLiteral("it is not a file");
        return false;
    }
    const QSettings file(path, QSettings::IniFormat);
    if (file.status() == QSettings::AccessError) {
        *why = QStringLiteral("it could not be read");
        return false;
    }
    for (const QString& key : file.allKeys())
        values->insert(key, file.value(key));
    return true;
}

bool replaceIniFile(const QString& path, const IniValues& values, QString* why) {
    const QString staging = path + QLatin1String(kStagingSuffix);
    const QString folder = QFileInfo(path).absolutePath();
    auto fail = [&](const QString& reason) {
        QFile::remove(staging);
        *why = reason;
        return false;
    };

    QFile::remove(staging);
    {
        // Made here so that an empty store still leaves a file; Qt writes one only for keys.
        QFile empty(staging);
        if (!empty.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return fail(QStringLiteral("%1 could not be made: %2").arg(staging, empty.errorString()));
    }
    QSettings::Status status = QSettings::NoError;
    {
        QSettings out(staging, QSettings::IniFormat);
        for (auto it = values.constBegin(); it != values.constEnd(); ++it)
            out.setValue(it.key(), it.value());
        out.sync();
        status = out.status();
    }
    if (status != QSettings::NoError)
        return fail(QStringLiteral("the new file %1 could not be written%2").arg(staging, freeRoomOf(folder)));

    // Qt puts its file in place even when not all of its content reached the medium (a write cut short on a full
    // partition): read it back. Qt serves a path it has written from memory, so the bytes are read under a name of
    // their own.
    IniValues readBack;
    QString readError;
    if (!readBackFromStorage(staging, &readBack, &readError))
        return fail(QStringLiteral("%1 could not be read back: %2").arg(staging, readError));
    const int matching = keysMatching(values, readBack);
    if (matching != values.size() || readBack.size() != values.size())
        return fail(QStringLiteral("the new file %1 came back with %2 of its %3 keys%4")
                        .arg(staging)
                        .arg(matching)
                        .arg(values.size())
                        .arg(freeRoomOf(folder)));

    if (const int error = syncToStorage(staging, O_RDONLY))
        return fail(QStringLiteral("%1 could not be synced: %2").arg(staging, systemError(error)));
    if (::rename(QFile::encodeName(staging).constData(), QFile::encodeName(path).constData()) != 0)
        return fail(QStringLiteral("%1 could not be renamed over it: %2").arg(staging, systemError(errno)));
    if (const int error = syncToStorage(folder, O_RDONLY | O_DIRECTORY))
        *why = QStringLiteral("its folder could not be synced: %1").arg(systemError(error)); // in place all the same
    return true;
}

} // namespace Kestrel
