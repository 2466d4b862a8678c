// The asset description of a DESCRIBE reply: the "<MediaDescription>" key-value block, or SDP.

#include "core/log.h"
#include "rtsp/rtspclient.h"
#include "rtsp/rtspclient_p.h"

#include <QRegularExpression>
#include <QStringList>
#include <QTextStream>

#include <cmath>

namespace Kestrel {

namespace {

// The marker has to be the very first text of the body: a reply with anything before it, even a
// blank, is read as SDP.
const QString DescriptionStart = QStringLiteral("<MediaDescription>");
const QString DescriptionEnd = QStringLiteral("</MediaDescription>");
const double MicrosecondsPerSecond = 1000000.0;

// A length in seconds, or false for a text that is not a number; "nan", "inf" and negative lengths are not ones.
bool readLength(const QString& text, double* value) {
    // On failure the value is set to zero as well, so a caller that ignores the result still holds
    // a usable length.
    bool isNumber = false;
    *value = text.toDouble(&isNumber);
    if (isNumber && std::isfinite(*value) && *value >= 0.0)
        return true;
    *value = 0.0;
    return false;
}

// Reads "key=value" lines up to the closing marker or the end of the text. The opening marker
// passes through as a key that matches no branch, as does any key not handled here.
void readKeyValueBlock(RtspClientPrivate* d, QTextStream& stream) {
    while (!stream.atEnd()) {
        const QString line = stream.readLine();
        if (line == DescriptionEnd)
            break;
        // Only the text between the first and second "=" becomes the value, so "a=b=c" yields "b".
        // A line without "=" has an empty value, and a blank line still splits into one piece, so
        // the first access holds.
        const QStringList parts = line.split(QLatin1Char('='));
        const QString key = parts.at(0).trimmed();
        const QString value = parts.size() > 1 ? parts.at(1).trimmed() : QString();
        if (key == QLatin1String("Duration")) {
            KLOG(Debug, Rtsp) << "Duration key found";
            double microseconds = 0.0;
            const bool ok = readLength(value, &microseconds);
            // "Duration=90500000" gives 90.5 seconds; an unreadable value gives 0.
            d->duration = microseconds / MicrosecondsPerSecond;
            if (!ok)
                KLOG(Warning, Rtsp).nospace() << "failed to parse x-rtsp-mh \"Duration\" field value \"" << '"'
                                              << value.toLatin1().constData() << "\"\"";
            else
                KLOG(Info, Rtsp) << "RTSP asset duration is" << d->duration << "seconds";
        } else if (key == QLatin1String("TrickSpeeds")) {
            d->q->parseSupportedSpeeds(value);
        } else if (key == QLatin1String("MediaType")) {
            // Any other media type switches pause-live off; a block without this key leaves the
            // flag as it was.
            d->pauseLive = value == QLatin1String("pauselive");
            if (d->pauseLive)
                KLOG(Info, Rtsp) << "Detected pauselive RTSP asset";
        }
    }
}

// Looks at every line, so of several matching ranges the last one decides. With no match the
// duration keeps its earlier value.
void readSdp(RtspClientPrivate* d, QTextStream& stream) {
    static const QRegularExpression range(QStringLiteral("a=range:npt=([\\d.]*)-([\\d.]*)"));
    while (!stream.atEnd()) {
        const QRegularExpressionMatch match = range.match(stream.readLine());
        if (!match.hasMatch())
            continue;
        const QString end = match.captured(2);
        // "npt=0-120.5" sets 120.5 seconds. "npt=0-" has an open end and sets 0 without a warning,
        // while "npt=0-1.2.3" fits the pattern but is no number, so it warns and also sets 0.
        if (end.isEmpty()) {
            d->duration = 0.0;
        } else if (!readLength(end, &d->duration)) {
            KLOG(Warning, Rtsp).nospace()
                << "failed to parse sdp \"a=range:npt=\" field value \"" << '"' << end.toLatin1().constData() << "\"\"";
        }
    }
}

} // namespace

void RtspClient::parseResourceDescription(const QByteArray& body) {
    QTextStream stream(body, QIODevice::ReadOnly);
    if (body.startsWith(DescriptionStart.toLatin1()))
        readKeyValueBlock(d, stream);
    else
        readSdp(d, stream);
}

// Replaces the earlier set. Pieces that are not whole numbers are skipped: "-4 4 1.5 x" leaves -4
// and 4.
void RtspClient::parseSupportedSpeeds(const QString& list) {
    d->supportedSpeeds.clear();
    for (const QString& piece : list.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        bool isNumber = false;
        const int speed = piece.toInt(&isNumber, 10);
        if (isNumber)
            d->supportedSpeeds.insert(speed);
    }
    // Some servers list only their fastest forward speed although they rewind at it too.
    static const double SmallestTrickSpeed = 1.5;
    // The set holds distinct speeds, so "8 8" counts as one and becomes 8 and -8. A lone 1 or a
    // lone negative speed stays as it is.
    if (d->supportedSpeeds.size() == 1) {
        const int speed = *d->supportedSpeeds.constBegin();
        if (speed >= SmallestTrickSpeed) {
            KLOG(Notice, Rtsp) << "Tidewell 1.x does not return fast backward speed, although support it. Adding "
                                  "speed -8 manually.";
            d->supportedSpeeds.insert(-speed);
        }
    }
    // The text is built only when it will be logged; a QSet has no fixed order, so neither has the
    // list.
    if (Log::isEnabled(Log::Info, Log::Rtsp)) {
        QStringList speeds;
        for (int speed : qAsConst(d->supportedSpeeds))
            speeds.append(QString::number(speed));
        const QString set = QLatin1String("QSet(") + speeds.join(QLatin1String(", ")) + QLatin1Char(')');
        KLOG(Info, Rtsp) << "RTSP asset supported trick speeds:" << set.toLatin1().constData();
    }
}

QSet<int> RtspClient::supportedSpeeds() const {
    return d->supportedSpeeds;
}

} // namespace Kestrel
