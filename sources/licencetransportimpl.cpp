// The key manager's licence exchanges over HTTP: a fresh libcurl source for every exchange, so that no cookie or
// connection of an earlier server carries over, bounded in time and size and ended by the caller's abort. An error
// status is a refusal, told as such, and never handed on as a licence.
#include "sources/licencetransportimpl.h"

#include "cas/licencetransport.h"
#include "core/log.h"
#include "sources/curlsource.h"

#include <QElapsedTimer>

namespace Kestrel {

namespace {

constexpr int kReadWaitMs = 500;
constexpr int kReadPieceBytes = 1024;

class CurlLicenceTransport : public LicenceTransport {
public:
    QByteArray post(const LicencePost& request, const std::function<bool()>& abandoned,
                    LicenceFailure* failure) override {
        LicenceFailure unused;
        LicenceFailure& why = failure ? *failure : unused;
        why = {};
        auto fail = [&](LicenceFailure::Kind kind, const QString& text) {
            why.kind = kind;
            why.text = text;
            KLOG(Warning, Cas) << "licence exchange with" << request.url.toString(QUrl::RemoveQuery)
                               << "failed:" << text;
            return QByteArray();
        };
        CurlSource source;
        source.setUrl(request.url, -1, -1);
        if (!request.cookie.isEmpty())
            source.setCookie({request.cookie});
        source.setPostRequest(request.body);
        source.setUserAgent(request.userAgent);
        source.open();
        QElapsedTimer silence;
        silence.start();
        // A wait that runs out only means nothing came yet; an error status or a transfer that ended is the answer.
        while (!source.waitForConnected(kReadWaitMs)) {
            if (source.httpStatus() >= 400) {
                why.status = source.httpStatus();
                return fail(LicenceFailure::Refused,
                            QStringLiteral("the licence server answered HTTP %1").arg(source.httpStatus()));
            }
            if (abandoned())
                return fail(LicenceFailure::Abandoned, QStringLiteral("abandoned before the answer"));
            if (source.atEnd())
                return fail(LicenceFailure::Unreachable, QStringLiteral("the licence server cannot be reached"));
            if (silence.elapsed() > request.connectTimeoutMs)
                return fail(
                    LicenceFailure::TimedOut,
                    QStringLiteral("the licence server did not answer within %1 ms").arg(request.connectTimeoutMs));
        }
        QByteArray answer;
        silence.restart();
        while (!source.atEnd()) {
            if (abandoned())
                return fail(LicenceFailure::Abandoned, QStringLiteral("abandoned after %1 bytes").arg(answer.size()));
            if (answer.size() > request.maxAnswerBytes)
                return fail(LicenceFailure::TooLarge,
                            QStringLiteral("the answer is larger than %1 bytes").arg(request.maxAnswerBytes));
            source.waitForReadyRead(kReadWaitMs);
            const QByteArray got = source.read(kReadPieceBytes);
            answer += got;
            if (!got.isEmpty())
                silence.restart();
            else if (source.isCutForGood() || silence.elapsed() > request.connectTimeoutMs)
                return fail(LicenceFailure::TimedOut,
                            QStringLiteral("the answer stopped after %1 bytes").arg(answer.size()));
        }
        return answer;
    }
};

} // namespace

void installLicenceTransport() {
    static CurlLicenceTransport transport;
    setLicenceTransport(&transport);
}

} // namespace Kestrel

namespace {
// The key manager can reach its servers from the start.
const bool g_transportInstalled = (Kestrel::installLicenceTransport(), true);
} // namespace
