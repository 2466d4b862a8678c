#include "player/subtitletext.h"

#include <QRegExp>

namespace Kestrel {

namespace {

const QString kDialoguePrefix = QStringLiteral("Dialogue: ");
/// Fields before the text of an event as the decoder gives it; one more on a whole "Dialogue: " line.
constexpr int kFieldsBeforeText = 8;

QString cleaned(QString text) {
    text.remove(QRegExp(QStringLiteral("\\{[^{]*\\}")));
    text.remove(QRegExp(QStringLiteral("<[^<]*>")));
    QRegExp breaks(QStringLiteral("[\n|\r]+|\\\\[Nnh]+"));
    breaks.setMinimal(true);
    text.replace(breaks, QStringLiteral(" "));
    text.remove(QLatin1Char('\\'));
    return text.trimmed();
}

} // namespace

QString getSSASubtitleText(const QString& line) {
    const int fields = line.startsWith(kDialoguePrefix) ? kFieldsBeforeText + 1 : kFieldsBeforeText;
    int at = 0;
    for (int i = 0; i < fields; ++i) {
        at = line.indexOf(QLatin1Char(','), at);
        if (at < 0)
            return QString(); // not an event line
        ++at;
    }
    return cleaned(line.mid(at));
}

} // namespace Kestrel
