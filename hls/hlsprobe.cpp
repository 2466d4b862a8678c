/*
 * Sorts a URL into a stream kind, going from the cheapest test to the dearest: path suffix and
 * scheme first, then an HTTP request whose Content-Type is looked up in two short lists. The first
 * test that matches returns, so the network is touched only when the URL itself decides nothing.
 */
#include "hls/hlsprobe.h"

#include "core/log.h"
#include "sources/httpdevice.h"
#include "sources/transferpolicy.h"

#include <kestrel/settings.h>

#include <memory>

namespace Kestrel {

namespace {

constexpr int kConnectTimeoutMs = int(TransferPolicy::kProbeAnswerWaitMs);

bool pathEndsWith(const QUrl& url, const char* suffix) {
    // The path excludes the query: "/a.M3U8?t=1" matches ".m3u8", "/play?f=a.m3u8" does not.
    return url.path().endsWith(QLatin1String(suffix), Qt::CaseInsensitive);
}

StreamSource sourceForContentType(const QString& contentType) {
    static const QStringList hls{QStringLiteral("application/vnd.apple.mpegurl"), QStringLiteral("audio/mpegurl")};
    static const QStringList dash{QStringLiteral("video/vnd.mpeg.dash.mpd")};
    if (hls.contains(contentType, Qt::CaseInsensitive))
        return StreamSource_Hls;
    if (dash.contains(contentType, Qt::CaseInsensitive))
        return StreamSource_Dash;
    return StreamSource_None;
}

} // namespace

StreamSource probeStreamSource(const QUrl& url, const QString& mimeType, QIODevice** device,
                               const QMap<QString, QString>& headers, const QString& user, const QString& password) {
    Q_UNUSED(mimeType);
    if (device)
        *device = nullptr;
    if (pathEndsWith(url, ".m3u8"))
        return StreamSource_Hls;
    if (url.scheme() == QLatin1String("file"))
        return StreamSource_File;
    if (url.scheme() == QLatin1String("dash") || pathEndsWith(url, ".mpd"))
        return StreamSource_Dash;

    // Until release() below, the unique_ptr deletes the device on every early return, and the
    // caller's pointer stays null.
    auto http = std::make_unique<HttpDevice>(url, Settings::instance()->defaultUserAgent(), 0, false, nullptr);
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it)
        http->setRequestHeaderValue(it.key(), it.value());
    if (!user.isEmpty())
        http->setCredentials(user, password);
    if (!http->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        KLOG(Warning, Injector) << "failed to create http device";
        return StreamSource_None;
    }
    if (!http->waitForConnected(kConnectTimeoutMs)) {
        KLOG(Debug, Injector) << 1783 << "waitForConnected returned false!!";
        return StreamSource_None;
    }
    if (http->state() == HttpDevice::State_Error)
        return StreamSource_None;

    // Copied before release(), which leaves `http` null.
    const HttpResponseHeader header = http->responseHeader();
    // Handed over before the type is judged, so the caller may own a device even when the result
    // is StreamSource_None.
    if (device)
        *device = http.release();
    KLOG(Info, Injector) << "Content type of" << url << "is" << header.contentType();
    if (!header.hasContentType())
        return StreamSource_None;
    return sourceForContentType(header.contentType());
}

} // namespace Kestrel
