// The key manager's licence exchanges over HTTP: a fresh libcurl source for every exchange, so that no cookie or
// connection of an earlier server carries over, bounded in time and size and ended by the caller's abort.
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
    QByteArray post(const LicencePost& request, const std::function<bool()>& abandoned) override {
        CurlSource source;
        source.setUrl(request.url, -1, -1);
        if (!request.cookie.isEmpty())
            source.setCookie({request.cookie});
        source.setPostRequest(request.body);
        source.setUserAgent(request.userAgent);
        source.open();
        QElapsedTimer clock;
        clock.start();
        while (!source.waitForConnected(kReadWaitMs)) {
            if (abandoned() || clock.elapsed() > request.connectTimeoutMs || source.error() != UriSource::Error_None) {
                source.close();
                return {};
            }
        }
        QByteArray answer;
        while (!source.atEnd()) {
            if (abandoned() || answer.size() > request.maxAnswerBytes) {
                KLOG(Warning, Cas) << Q_FUNC_INFO << "licence exchange abandoned after" << answer.size() << "bytes";
                source.close();
                return {};
            }
            const bool ready = source.waitForReadyRead(kReadWaitMs);
            const QByteArray got = source.read(kReadPieceBytes);
            answer += got;
            if (!ready && got.isEmpty() && !source.atEnd() && source.error() != UriSource::Error_None)
                break;
        }
        source.close();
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
