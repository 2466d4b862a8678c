#pragma once

#include "injectors/injectorabstract.h"

#include <QMap>
#include <QString>
#include <QUrl>

class QIODevice;

namespace Kestrel {

/// Whether `url` is HLS (StreamSource_Hls), DASH (StreamSource_Dash), another local file (StreamSource_File) or
/// neither (StreamSource_None). Suffixes and schemes decide without the network; otherwise the server's Content-Type
/// does, asked with `headers` and waiting at most 2 s for the answer. When `device` is not null it is cleared and,
/// once the server answered, receives the open HTTP device, which the caller then owns. `mimeType` is not consulted.
/// A server that asks for credentials gets `user` and `password`, the play's.
StreamSource probeStreamSource(const QUrl& url, const QString& mimeType, QIODevice** device,
                               const QMap<QString, QString>& headers, const QString& user = QString(),
                               const QString& password = QString());

} // namespace Kestrel
