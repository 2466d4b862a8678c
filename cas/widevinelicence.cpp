// The licence exchange and device provisioning of the Widevine manager: requests carried by HTTP or through the
// application's delegate, and the device certificate kept between runs.

#include "cas/licencetransport.h"
#include "cas/widevine.h"
#include "cas/widevinemodule.h"
#include "core/log.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QUrlQuery>

#include <fcntl.h>
#include <unistd.h>

namespace Kestrel {

namespace {

const char kUserAgent[] = "Widevine CDM v1.0";

/// Writes the certificate, readable by the owner only, beside the old one and renames it over it: a failure never
/// leaves a cut file, and an empty certificate leaves the old one.
bool storeCertificate(const std::string& certificate) {
    const QString path = WidevineModule::certificatePath();
    if (certificate.empty() || !QDir().mkpath(QFileInfo(path).path()))
        return false;
    const QByteArray target = QFile::encodeName(path);
    const QByteArray temporary = target + ".new";
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::size_t written = 0;
    while (written < certificate.size()) {
        const ssize_t n = ::write(fd, certificate.data() + written, certificate.size() - written);
        if (n <= 0)
            break;
        written += std::size_t(n);
    }
    const bool complete = written == certificate.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!complete || ::rename(temporary.constData(), target.constData()) != 0) {
        ::unlink(temporary.constData());
        return false;
    }
    return true;
}

} // namespace

QByteArray Widevine::carry(int type, const QUrl& url, const QByteArray& body, LicenceFailure* failure) {
    if (const std::shared_ptr<Settings::CasDelegate> application = delegate()) {
        Settings::CasRequest request;
        request.type = type;
        request.url = url;
        {
            QMutexLocker lock(&m_mutex);
            request.contentUrl = m_contentUrl;
        }
        request.data = body;
        const QByteArray answer = application->processRequest(request);
        if (answer.isEmpty()) {
            failure->kind = LicenceFailure::Refused;
            failure->text = QStringLiteral("the application's delegate gave no answer");
        }
        return answer;
    }
    return getKeyRequestResponse(body, url, failure);
}

QByteArray Widevine::getKeyRequestResponse(const QByteArray& body, const QUrl& url, LicenceFailure* failure) {
    if (url.host().isEmpty()) {
        KLOG(Warning, Cas) << Q_FUNC_INFO << "no licence server configured";
        failure->kind = LicenceFailure::Unreachable;
        failure->text = QStringLiteral("no licence server is configured");
        return {};
    }
    QString token;
    {
        QMutexLocker lock(&m_mutex);
        token = m_token;
    }
    LicenceTransport* transport = licenceTransport();
    if (!transport) {
        KLOG(Warning, Cas) << Q_FUNC_INFO << "no transport to reach the licence server";
        failure->kind = LicenceFailure::Unreachable;
        failure->text = QStringLiteral("no transport to reach the licence server");
        return {};
    }
    LicencePost post;
    post.url = url;
    post.body = body;
    if (!token.isEmpty())
        post.cookie = QStringLiteral("udrm-token=") + token;
    post.userAgent = QLatin1String(kUserAgent);
    post.connectTimeoutMs = kConnectTimeoutMs;
    post.maxAnswerBytes = kMaxAnswerBytes;
    QElapsedTimer clock;
    clock.start();
    return transport->post(
        post, [&] { return isAbortRequired() || m_stopThread || clock.elapsed() > kExchangeTimeoutMs; }, failure);
}

int Widevine::initDeviceCertificate(const std::shared_ptr<WidevineModule>& current, const QString& mime,
                                    const QByteArray& pssh, LicenceFailure* failure) {
    std::string request;
    std::string defaultUrl;
    cdm::Status status = current->cdm()->GetProvisioningRequest(&request, &defaultUrl);
    if (status != cdm::kSuccess) {
        KLOG(Warning, Cas) << Q_FUNC_INFO << "GetProvisioningRequest failed with status" << quotedCdmStatus(status);
        return -1;
    }
    QUrl url = QUrl::fromEncoded(QByteArray::fromStdString(defaultUrl), QUrl::TolerantMode);
    QUrlQuery query(url);
    query.addQueryItem(QStringLiteral("signedRequest"), QString::fromLatin1(request.c_str()));
    url.setQuery(query);

    std::string response = carry(1, url, QByteArray(), failure).toStdString();
    if (isAbortRequired() || m_stopThread)
        return -1;
    status = current->cdm()->HandleProvisioningResponse(response);
    if (status != cdm::kSuccess) {
        KLOG(Error, Cas) << Q_FUNC_INFO << "HandleProvisioningResponsefailed with status" << quotedCdmStatus(status);
        return -1;
    }
    const QByteArray type = mime.toLatin1();
    status = current->cdm()->GenerateKeyRequest(type.constData(), type.size(),
                                                reinterpret_cast<const std::uint8_t*>(pssh.constData()), pssh.size());
    if (status != cdm::kSuccess) {
        KLOG(Error, Cas) << Q_FUNC_INFO << "GenerateKeyRequest with status" << quotedCdmStatus(status);
        return -1;
    }
    std::string certificate;
    current->host()->GetPlatformString("DeviceCertificate", &certificate);
    if (!storeCertificate(certificate))
        KLOG(Error, Cas) << Q_FUNC_INFO << "Failed to store device certificate!";
    return 0;
}

} // namespace Kestrel
