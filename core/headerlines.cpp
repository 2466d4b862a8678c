/*
 * Implements the header as a plain list searched from the front, so lookups take linear time and
 * duplicate keys keep their order. Single-line operations act on the first match; contentLength()
 * and mediaType() build on value() and so ignore later duplicates.
 */
#include "core/headerlines.h"

namespace Kestrel {

namespace {

bool sameKey(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

void HeaderLines::set(const QString& key, const QString& value) {
    // Later lines with the same key keep their old values.
    for (Line& line : lines) {
        if (sameKey(line.first, key)) {
            line.second = value;
            return;
        }
    }
    add(key, value);
}

QString HeaderLines::value(const QString& key) const {
    for (const Line& line : lines) {
        if (sameKey(line.first, key))
            return line.second;
    }
    return QString();
}

QStringList HeaderLines::allValues(const QString& key) const {
    QStringList result;
    for (const Line& line : lines) {
        if (sameKey(line.first, key))
            result.append(line.second);
    }
    return result;
}

bool HeaderLines::has(const QString& key) const {
    for (const Line& line : lines) {
        if (sameKey(line.first, key))
            return true;
    }
    return false;
}

QStringList HeaderLines::keys() const {
    QStringList result;
    for (const Line& line : lines) {
        if (!result.contains(line.first, Qt::CaseInsensitive))
            result.append(line.first);
    }
    return result;
}

void HeaderLines::remove(const QString& key) {
    for (int i = 0; i < lines.size(); ++i) {
        if (sameKey(lines.at(i).first, key)) {
            lines.removeAt(i);
            return;
        }
    }
}

void HeaderLines::removeAll(const QString& key) {
    // Goes backwards, so a removal shifts only lines already checked.
    for (int i = lines.size() - 1; i >= 0; --i) {
        if (sameKey(lines.at(i).first, key))
            lines.removeAt(i);
    }
}

uint HeaderLines::contentLength() const {
    bool ok = false;
    const uint length = value(QStringLiteral("content-length")).toUInt(&ok);
    // Negative numbers and those above 4294967295 fail to convert, so 0 may mean a real zero, a
    // missing line or a bad one.
    return ok ? length : 0;
}

QString HeaderLines::mediaType() const {
    const QString type = value(QStringLiteral("content-type"));
    if (type.isEmpty())
        return QString();
    const int semicolon = type.indexOf(QLatin1Char(';'));
    // "text/html; charset=utf-8" gives "text/html"; a value without ';' is returned untrimmed.
    return semicolon < 0 ? type : type.left(semicolon).trimmed();
}

// Adds no blank line after the last one, so a caller that needs the header's end mark appends it.
QString HeaderLines::text() const {
    QString result;
    for (const Line& line : lines)
        result += line.first + QLatin1String(": ") + line.second + QLatin1String("\r\n");
    return result;
}

} // namespace Kestrel
