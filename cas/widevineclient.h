#pragma once

#include "settings.h"

#include <QMap>
#include <QVariant>

namespace Kestrel {

/// The Widevine side of the content-protection clients. The Widevine code registers its client at start-up; the
/// client selection forwards to it.
class WidevineClient {
public:
    virtual ~WidevineClient() = default;
    /// Starts the client with the application's parameters; false when it could not.
    virtual bool init(const QMap<QString, QVariant>& params) = 0;
    virtual void term() = 0;
    /// Takes the application's delegate (owned from now on; null removes it).
    virtual void setDelegate(Settings::CasDelegate* delegate) = 0;
};

/// Registers the Widevine client (not owned; it lives to the end of the process); null removes it.
void setWidevineClient(WidevineClient* client);
WidevineClient* widevineClient();

} // namespace Kestrel
