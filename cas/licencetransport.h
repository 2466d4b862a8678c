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

/// Why an exchange gave no answer.
struct LicenceFailure {
    enum Kind {
        None,
        Refused,     ///< the server answered with an HTTP error status
        Unreachable, ///< no connection, or the transfer broke
        TimedOut,    ///< no answer, or no more of it, within the connect time-out
        Abandoned,   ///< the caller gave up (stop, or the exchange's own bound)
        TooLarge,    ///< more than the answer's bound
    };
    Kind kind = None;
    int status = 0; ///< the HTTP status of a refusal
    QString text;   ///< for a log line and the play's error line
};

class LicenceTransport {
public:
    virtual ~LicenceTransport() = default;
    /// The server's whole answer with a success status. Empty when it cannot be reached, answers with an error
    /// status, sends nothing for `connectTimeoutMs` (before the answer or within its body), sends more than the
    /// bound, or when `abandoned` (polled in every wait) turns true; `failure` then says which. Blocks; any thread.
    virtual QByteArray post(const LicencePost& request, const std::function<bool()>& abandoned,
                            LicenceFailure* failure) = 0;
};

/// Installs the transport (not owned; null removes it). Any thread, before keys are requested.
void setLicenceTransport(LicenceTransport* transport);
/// The installed transport; null before the sources installed theirs.
LicenceTransport* licenceTransport();

} // namespace Kestrel
