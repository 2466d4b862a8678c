#pragma once

#include "settings.h"

#include <QMap>
#include <QUrl>
#include <QVariant>

class QObject;

namespace Kestrel {

/// The content-protection clients as the selection in `Settings` drives them. Content protection installs its
/// implementation at start-up; until it has, no client can be started and `Settings::initCas` reports failure for
/// the client types.
class CasClients {
public:
    virtual ~CasClients() = default;

    /// Starts the client of a client type (Verimatrix, SecureMedia, Verimatrix OTT, Widevine) with the application's
    /// parameters; false when it could not start.
    virtual bool init(Settings::CasType type, const QMap<QString, QVariant>& params) = 0;
    /// Stops the client of a client type; harmless when it is not running.
    virtual void term(Settings::CasType type) = 0;
    /// The SecureMedia client, whose `initialized()` signal the settings relay.
    virtual QObject* secureMedia() = 0;
    /// The local HTTP port the SecureMedia client was started with.
    virtual quint16 secureMediaHttpPort() = 0;
    /// Gives the Widevine client the application's delegate, which it then owns (null removes it).
    virtual void setWidevineDelegate(Settings::CasDelegate* delegate) = 0;
    /// Removes the broadcast clients' files from the persistent partition.
    virtual void clearPersistentStorage() = 0;
};

/// Tells the Widevine client which content is being played, when the application started it: `Settings::initCas`
/// again with the application's parameters, "-content-url" being `content` unless the application gave its own.
/// True when nothing needed telling or the client took it. Application thread.
bool setWidevineContent(const QUrl& content);

/// Installs the clients (not owned; they live to the end of the process); null removes them.
void setCasClients(CasClients* clients);
CasClients* casClients();

} // namespace Kestrel
