#include "persistentenv.h"

#include "core/boardroot.h"
#include "core/log.h"
#include "settings/persistentsettings.h"

#include <QFile>

namespace Kestrel {

namespace {

struct ReadOnlySpace {
    QLatin1String prefix;
    const char* directory;
};

const ReadOnlySpace kReadOnlySpaces[] = {
    {QLatin1String("security.certificates."), "/etc/branding/certificates"},
    {QLatin1String("security.secret-keys."), "/etc/branding/secret-keys"},
};

const ReadOnlySpace* readOnlySpaceOf(const QString& name) {
    for (const ReadOnlySpace& space : kReadOnlySpaces) {
        if (name.startsWith(space.prefix))
            return &space;
    }
    return nullptr;
}

// The rest of the name is a file name inside the space's directory: never a way out of it.
bool isSafeFileName(const QString& rest) {
    return !rest.contains(QChar(0)) && !rest.split(QLatin1Char('/')).contains(QLatin1String(".."));
}

QString readBrandingFile(const ReadOnlySpace& space, const QString& rest, bool* ok) {
    const QString path = QString::fromLatin1(space.directory) + QLatin1Char('/') + rest + QLatin1String(".pem");
    KLOG(Debug, Core) << "reading file" << path << "...";
    QFile file(BoardRoot::path(path));
    if (!isSafeFileName(rest) || !file.open(QIODevice::ReadOnly)) {
        if (ok)
            *ok = false;
        KLOG(Warning, Core) << "failed to read file" << path << ":"
                            << (isSafeFileName(rest) ? file.errorString() : QStringLiteral("name not permitted"));
        return QString();
    }
    if (ok)
        *ok = true;
    QByteArray content = file.readAll();
    const int nul = content.indexOf('\0');
    if (nul >= 0)
        content.truncate(nul);
    return QString::fromUtf8(content);
}

} // namespace

QString get_persistent_env(const QString& name, bool* ok) {
    if (const ReadOnlySpace* space = readOnlySpaceOf(name))
        return readBrandingFile(*space, name.mid(space->prefix.size()), ok);
    if (ok)
        *ok = true;
    return PersistentSettings::instance()->value(name).toString();
}

void set_persistent_env(const QString& name, const QString& value) {
    // The settings file has no line for an empty name: stored, it would make the file unreadable to the next write,
    // and every value stored after it would be lost with it.
    if (name.isEmpty()) {
        KLOG(Warning, Core) << "setting a value without a name is not permitted";
        return;
    }
    if (readOnlySpaceOf(name)) {
        KLOG(Warning, Core) << "setting" << name << "is not permitted";
        return;
    }
    PersistentSettings::instance()->setValue(name, QVariant(value));
}

void flush_persistent_env() {
    PersistentSettings::instance()->forceFlush();
}

void clear_persistent_env() {
    PersistentSettings::instance()->softwareFactoryReset();
}

} // namespace Kestrel
