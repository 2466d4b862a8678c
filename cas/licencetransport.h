#pragma once
// How the key manager reaches a licence or provisioning server. The manager sits below the HTTP sources, so it
// declares here what it needs of them; the sources install the transport when the library is loaded.

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <functional>

namespace Kestrel {

/// One exchange with a server: the body is POSTed as it stands.
struct LicencePost {
    QUrl url;
    QByteArray body;
    QString cookie; ///< one cookie ("name=value"); empty: none
    QString userAgent;
    int connectTimeoutMs = 0;
    int maxAnswerBytes = 0;
};

class LicenceTransport {
public:
    virtual ~LicenceTransport() = default;
    /// The server's whole answer; empty when it cannot be reached within the connect time-out, fails, or sends more
    /// than the bound, or when `abandoned` (polled in every wait) turns true. Blocks; any thread.
    virtual QByteArray post(const LicencePost& request, const std::function<bool()>& abandoned) = 0;
};

/// Installs the transport (not owned; null removes it). Any thread, before keys are requested.
void setLicenceTransport(LicenceTransport* transport);
/// The installed transport; null before the sources installed theirs.
LicenceTransport* licenceTransport();

} // namespace Kestrel
