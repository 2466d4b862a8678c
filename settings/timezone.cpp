// The process's time zone, kept in line with the box: the persistent zone, the zone the application stored for this
// boot, the DHCP lease files, the firmware's default, first one wins.
#include "settings.h"

#include "core/boardroot.h"
#include "core/localtime.h"
#include "core/log.h"
#include "persistentenv.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QTextStream>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>

namespace Kestrel {

namespace {

const char kAppTzFile[] = "/tmp/appTZ";

QByteArray currentZone() {
    return LocalTime::zone();
}

// Applies a zone; local-time conversions see it at once.
void applyZone(const QByteArray& zone) {
    LocalTime::setZone(zone);
}

QString appZone() {
    QFile file(BoardRoot::path(QString::fromLatin1(kAppTzFile)));
    if (!file.exists() || !file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    return QString::fromLatin1(file.readLine()).trimmed();
}

// A "TZ = value" line of a lease file; the value may be quoted. POSIX zones use "+", ":", "<" and ">" besides the
// usual characters; anything else (";" for one) makes the line no zone.
QString dhcpZone() {
    static const QRegularExpression line(QStringLiteral("^(.*)=\"?([A-Za-z0-9_\\.,/\\-\\s+:<>]*)\"?$"));
    const QDir tmp(BoardRoot::path(QStringLiteral("/tmp")));
    const QStringList files = tmp.entryList({QStringLiteral("dhcp.info"), QStringLiteral("dhcp_*.info")},
                                            QDir::Files | QDir::Readable, QDir::Unsorted);
    for (const QString& name : files) {
        QFile file(tmp.filePath(name));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            continue;
        QTextStream in(&file);
        QString text;
        while (in.readLineInto(&text)) {
            if (text.endsWith(QLatin1Char('\r')))
                text.chop(1);
            const QRegularExpressionMatch match = line.match(text);
            if (!match.hasMatch() || match.captured(1).trimmed() != QLatin1String("TZ"))
                continue;
            QString value = match.captured(2).trimmed();
            if (!value.isEmpty())
                return value;
        }
    }
    return QString();
}

QString firmwareZone() {
    const QSettings board(BoardRoot::path(QStringLiteral("/etc/stb.conf")), QSettings::IniFormat);
    const QVariant value = board.value(QStringLiteral("DEFAULT_TZ"));
    // An unquoted zone with commas comes back from the INI reader as a list.
    if (value.type() == QVariant::StringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

// Writes the zone for this boot; never through a link planted in the shared directory.
bool writeAppZone(const QString& tz) {
    const QByteArray path = BoardRoot::path(QByteArray(kAppTzFile));
    if (tz.isEmpty()) {
        ::unlink(path.constData());
        return true;
    }
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const QByteArray bytes = tz.trimmed().toLatin1();
    const bool written = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    ::close(fd);
    return written;
}

} // namespace

void Settings::updateCurrentProcessTZ() {
    const QByteArray current = currentZone();
    QString persistent = get_persistent_env(QStringLiteral("norflash.tz"));
    KLOG(Debug, Core) << "norflashTZ" << persistent << "currentTZ" << QString::fromLatin1(current);

    // The first source that names a zone decides, whether or not the zone changes; later ones are not read.
    const struct {
        std::function<QString()> read;
        const char* message;
    } sources[] = {
        {[&persistent] { return persistent; }, "using norflash TZ"},
        {&appZone, "using app-provided TZ"},
        {&dhcpZone, "using DHCP TZ"},
        {&firmwareZone, "using firmware default TZ"},
    };
    for (const auto& source : sources) {
        const QString zone = source.read();
        if (zone.isEmpty())
            continue;
        if (zone.toLatin1() != current) {
            KLOG(Debug, Core) << source.message << zone;
            applyZone(zone.toLatin1());
        }
        return;
    }
}

bool Settings::setTZ(const QString& tz, bool persistent) {
    bool stored = true;
    if (persistent) {
        set_persistent_env(QStringLiteral("norflash.tz"), tz);
    } else if (!writeAppZone(tz)) {
        KLOG(Warning, Core) << "Error storing app-provided TZ";
        stored = false;
    }
    updateCurrentProcessTZ();
    return stored;
}

} // namespace Kestrel
