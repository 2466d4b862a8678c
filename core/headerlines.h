#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace Kestrel {

/// The lines of a text protocol's header (HTTP, RTSP): kept in order and in their letter case; keys are compared
/// without letter case.
class HeaderLines {
public:
    using Line = QPair<QString, QString>;

    QList<Line> lines;

    /// Replaces the value of the first line with this key, which keeps its key and place; appends when none has it.
    void set(const QString& key, const QString& value);
    /// Appends a line, even when the key is present already.
    void add(const QString& key, const QString& value) { lines.append(qMakePair(key, value)); }
    /// The value of the first line with this key; null when none has it.
    QString value(const QString& key) const;
    /// The values of every line with this key, in order.
    QStringList allValues(const QString& key) const;
    /// Whether any line has this key.
    bool has(const QString& key) const;
    /// Each distinct key once, in the letter case and order of its first appearance.
    QStringList keys() const;
    /// Removes the first line with this key.
    void remove(const QString& key);
    /// Removes every line with this key.
    void removeAll(const QString& key);
    /// "content-length" as an unsigned decimal number; 0 when missing or not such a number.
    uint contentLength() const;
    /// The media type of "content-type", without the parameters after ';'; null when empty.
    QString mediaType() const;
    /// The lines, each "key: value\r\n".
    QString text() const;
};

} // namespace Kestrel
