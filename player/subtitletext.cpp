/*
 * Extracts the plain text of SSA/ASS events by skipping a number of comma-separated fields; that
 * number can be read from the script's header.
 */
#include "player/subtitletext.h"

#include <QList>
#include <QRegExp>

namespace Kestrel {

namespace {

const QString kDialoguePrefix = QStringLiteral("Dialogue: ");

QString cleaned(QString text) {
    text.remove(QRegExp(QStringLiteral("\\{[^{]*\\}")));
    text.remove(QRegExp(QStringLiteral("<[^<]*>")));
    QRegExp breaks(QStringLiteral("[\n|\r]+|\\\\[Nnh]+"));
    // Minimal matching takes one letter after the backslash: "\Nhello" becomes " hello", where a
    // greedy match would swallow the "h" as well.
    breaks.setMinimal(true);
    text.replace(breaks, QStringLiteral(" "));
    // Has to follow the replacement of breaks, which are recognised by their backslash.
    text.remove(QLatin1Char('\\'));
    return text.trimmed();
}

} // namespace

QString getSSASubtitleText(const QString& line, int fieldsBeforeText) {
    // A whole "Dialogue: " line has Start and End where the decoder's event has ReadOrder: one more.
    const int fields = line.startsWith(kDialoguePrefix) ? fieldsBeforeText + 1 : fieldsBeforeText;
    int at = 0;
    for (int i = 0; i < fields; ++i) {
        at = line.indexOf(QLatin1Char(','), at);
        if (at < 0)
            return QString(); // not an event line
        ++at;
    }
    return cleaned(line.mid(at));
}

int ssaFieldsBeforeText(const QByteArray& header) {
    bool inEvents = false;
    for (const QByteArray& raw : header.split('\n')) {
        const QByteArray line = raw.trimmed();
        // Any section heading switches the state, so a "Format:" line of a styles section is not
        // taken for the events' one.
        if (line.startsWith('['))
            inEvents = line.compare("[Events]", Qt::CaseInsensitive) == 0;
        if (!inEvents || !line.toLower().startsWith("format:"))
            continue;
        int before = 0;
        // sizeof counts the terminating zero, so the prefix skipped is 7 characters long.
        for (const QByteArray& field : line.mid(int(sizeof "format:") - 1).split(',')) {
            const QByteArray name = field.trimmed().toLower();
            if (name == "text")
                return before + 1; // ReadOrder in front
            if (name != "start" && name != "end")
                ++before;
        }
        // The first format line decides; one that names no text field gives the default.
        return kSsaFieldsBeforeText;
    }
    return kSsaFieldsBeforeText;
}

} // namespace Kestrel
