#pragma once

#include <QByteArray>
#include <QString>

namespace Kestrel {

/// The "Authorization" value that answers a server's challenge (a "WWW-Authenticate" value) for one request of
/// `method` on `uri` (the request target as sent), in the Basic or the Digest (MD5, "auth" or no quality of
/// protection) scheme; Digest is preferred when the challenge offers both. `nonceCount` counts the requests that
/// answered this challenge's nonce, this one included. Empty when the challenge names no scheme this client speaks.
QByteArray httpAuthorization(const QString& challenge, const QString& user, const QString& password,
                             const QByteArray& method, const QByteArray& uri, int nonceCount);

} // namespace Kestrel
