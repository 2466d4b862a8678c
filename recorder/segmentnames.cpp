#include "recorder/segmentnames.h"

#include <QDir>
#include <QFileInfo>

namespace Kestrel {

namespace {

const QLatin1String kIndexSuffix(".idx");
constexpr QChar kInProgressMark = QLatin1Char('~');

} // namespace

SegmentNames::SegmentNames(const QString& recordingPath) {
    const QFileInfo info(recordingPath);
    m_directory = info.absolutePath();
    m_baseName = info.completeBaseName();
    m_suffix = info.suffix();
}

QString SegmentNames::path(int number, bool inProgress) const {
    QString name = m_directory + QLatin1Char('/');
    if (inProgress)
        name += kInProgressMark;
    return name + m_baseName + QLatin1Char('.') + QString::number(number) + QLatin1Char('.') + m_suffix;
}

SegmentNames::Match SegmentNames::match(const QString& fileName) const {
    Match result;
    QStringRef rest(&fileName);
    if (rest.startsWith(kInProgressMark)) {
        result.inProgress = true;
        rest = rest.mid(1);
    }
    if (rest.endsWith(kIndexSuffix)) {
        result.isIndex = true;
        rest.chop(kIndexSuffix.size());
    }
    const QString head = m_baseName + QLatin1Char('.');
    const QString tail = QLatin1Char('.') + m_suffix;
    if (!rest.startsWith(head) || !rest.endsWith(tail) || rest.size() <= head.size() + tail.size())
        return Match();
    const QStringRef digits = rest.mid(head.size(), rest.size() - head.size() - tail.size());
    if (digits.startsWith(QLatin1Char('0')))
        return Match();
    for (QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return Match();
    }
    bool ok = false;
    const int number = digits.toInt(&ok);
    if (!ok || number <= 0)
        return Match();
    result.number = number;
    return result;
}

QStringList SegmentNames::list(bool withIndexes) const {
    QStringList names;
    const QStringList entries = QDir(m_directory).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);
    for (const QString& name : entries) {
        const Match found = match(name);
        if (found.number > 0 && (withIndexes || !found.isIndex))
            names.append(name);
    }
    return names;
}

} // namespace Kestrel
