/*
 * Points a playlist URL at a catch-up window by editing its query item by item. One pass replaces
 * the values of known items where they stand and notes which were seen; the missing ones are then
 * appended.
 */
#include "hls/catchupurl.h"

#include <QStringList>

namespace Kestrel {

namespace {

const QString kStart = QStringLiteral("utcstart");
const QString kEnd = QStringLiteral("utcend");
const QString kCloseFull = QStringLiteral("closefull");
const QString kReason = QStringLiteral("reason");

// Fixed notation keeps epoch times out of exponent form: 1700000000.5 becomes "1700000000.500000".
QString secondsText(double seconds) {
    return QString::number(seconds, 'f', 6);
}

// An item without '=' is its own key, which is how the bare "closefull" is recognised.
QString keyOf(const QString& item) {
    const int equals = item.indexOf(QLatin1Char('='));
    return equals < 0 ? item : item.left(equals);
}

} // namespace

QUrl catchupPlaylistUrl(const QUrl& playlistUrl, double from, double duration, LoadPlaylistReason reason) {
    QUrl url = playlistUrl;
    // The items are edited as written, so whatever else the server put into the query reaches it unchanged.
    QStringList items;
    // Without a query the list must stay empty: splitting an empty string gives one empty item,
    // and so a leading '&'.
    if (url.hasQuery())
        items = url.query(QUrl::FullyEncoded).split(QLatin1Char('&'));
    const QString start = secondsText(from);
    const QString end = secondsText(from + duration);
    const QString reasonText = reason == LoadPlaylistReason_Seek ? QStringLiteral("seek") : QStringLiteral("play");

    bool hasStart = false;
    bool hasEnd = false;
    bool hasCloseFull = false;
    bool hasReason = false;
    // A key that occurs twice gets the new value in both places, so no old time remains.
    for (QString& item : items) {
        const QString key = keyOf(item);
        if (key == kStart) {
            hasStart = true;
            item = kStart + QLatin1Char('=') + start;
        } else if (key == kEnd) {
            hasEnd = true;
            item = kEnd + QLatin1Char('=') + end;
        } else if (key == kReason) {
            hasReason = true;
            item = kReason + QLatin1Char('=') + reasonText;
        } else if (key == kCloseFull) {
            hasCloseFull = true;
        }
    }
    if (!hasStart)
        items.append(kStart + QLatin1Char('=') + start);
    if (!hasEnd)
        items.append(kEnd + QLatin1Char('=') + end);
    if (!hasCloseFull)
        items.append(kCloseFull);
    if (!hasReason)
        items.append(kReason + QLatin1Char('=') + reasonText);
    // The items are still percent-encoded, so they are parsed strictly, without the corrections of
    // tolerant mode.
    url.setQuery(items.join(QLatin1Char('&')), QUrl::StrictMode);
    return url;
}

} // namespace Kestrel
