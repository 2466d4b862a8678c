#include "sources/curlsource.h"

#include "core/circularbuffer.h"
#include "core/log.h"
#include "kestrel/sysinfo.h"
#include "sources/threadedresolver.h"

#include <QAuthenticator>
#include <QHostAddress>

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace Kestrel {

namespace {

constexpr int kRingBytes = 4194304;
constexpr int kDefaultPrebufferBytes = 262144;
constexpr int kPumpMinFreeBytes = 81920;
constexpr int kHistoryDropBytes = 327680;
constexpr int kConnectWaitMs = int(TransferPolicy::kAnswerWaitMs);
constexpr int kSeekGuardBytes = 16384;
constexpr int kReadAheadLimitMs = 10000;
constexpr int kPollSliceMs = 1000;
// Reconnections of a broken transfer that bring no byte: at most this many, this far apart.
constexpr int kMaxFruitlessReconnects = TransferPolicy::kRequestAttempts - 1;
constexpr qint64 kReconnectSpacingMs = TransferPolicy::kCutRetrySpacingMs;
// A transfer is timed less its reader's idle time only when what is left is at least this share of that idle time.
constexpr qint64 kIdleShareOfTimedRest = 10;

bool isHttpScheme(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// Whether the termination pipe `fd` has been written; consumes the byte when it has.
bool takeTermination(int fd, int timeoutMs) {
    if (fd < 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN))
        return false;
    char byte;
    return ::read(fd, &byte, 1) >= 0 || true;
}

} // namespace

/// The libcurl handles of one source, freed together.
struct CurlHandles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;
    curl_slist* resolve = nullptr;

    ~CurlHandles() {
        if (multi && easy)
            curl_multi_remove_handle(multi, easy);
        if (multi)
            curl_multi_cleanup(multi);
        if (easy)
            curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
        curl_slist_free_all(resolve);
    }
};

/// The C entry points libcurl calls.
struct CurlCallbacks {
    static size_t body(char* ptr, size_t size, size_t nmemb, void* userdata) {
        return ptr && userdata ? static_cast<CurlSource*>(userdata)->onBody(ptr, size * nmemb) : 0;
    }
    static size_t header(char* ptr, size_t size, size_t nmemb, void* userdata) {
        return ptr && userdata ? static_cast<CurlSource*>(userdata)->onHeader(ptr, size * nmemb) : 0;
    }
};

CurlSource::CurlSource(QObject* parent)
    : UriSource(parent) {
    init();
}

CurlSource::CurlSource(const QUrl& url, QObject* parent)
    : UriSource(url, parent) {
    init();
}

CurlSource::~CurlSource() {
    if (m_handles)
        disconnect();
}

void CurlSource::init() {
    m_buffer.reset(new CircularBuffer(kRingBytes));
    m_prebufferSize = std::min(m_buffer->size(), kDefaultPrebufferBytes);
}

// ---- configuration

void CurlSource::setUserAgent(const QString& agent) {
    m_userAgent = agent;
}

QString CurlSource::userAgent() const {
    return m_userAgent;
}

void CurlSource::setCustomHeaders(const QList<QString>& lines) {
    m_customHeaders.clear();
    for (const QString& line : lines) {
        if (line.contains(QLatin1Char('\r')) || line.contains(QLatin1Char('\n'))) {
            KLOG(Warning, Source) << "dropping header line with a line break in it";
            continue;
        }
        m_customHeaders.append(line);
    }
}

void CurlSource::setSessionId(quint32 id) {
    UriSource::setSessionId(id);
    applyHeaders();
}

void CurlSource::setCookie(const QList<QString>& items) {
    m_cookies = items;
}

void CurlSource::setPostRequest(const QByteArray& body) {
    m_isPost = true;
    m_postData = body;
}

void CurlSource::setAuthData(const QAuthenticator* auth) {
    if (!auth)
        return;
    m_user = auth->user();
    m_password = auth->password();
}

void CurlSource::setCredentialsAsked(bool asked) {
    m_credentialsAsked = asked;
}

bool CurlSource::holdsCredentials(const QAuthenticator& auth) const {
    return m_user == auth.user() && m_password == auth.password();
}

void CurlSource::setPrebufferSize(int size) {
    m_prebufferSize = std::min(size, m_buffer->size());
}

bool CurlSource::setBufferSize(int size) {
    int fill = 0;
    const unsigned char* tail = m_buffer->tail(&fill);
    if (size < fill - m_readOffset)
        return false;
    std::unique_ptr<CircularBuffer> ring(new CircularBuffer(size));
    if (!ring->isValid()) {
        KLOG(Warning, Source) << "failed to make a ring of" << size << "bytes";
        return false;
    }
    int free = 0;
    ring->head(&free);
    const int kept = std::min(free, fill);
    ring->appendToHead(tail + (fill - kept), kept);
    m_readOffset -= fill - kept;
    m_buffer = std::move(ring);
    return true;
}

// ---- transfer set-up

bool CurlSource::createHandles() {
    std::unique_ptr<CurlHandles> handles(new CurlHandles);
    handles->easy = curl_easy_init();
    if (!handles->easy) {
        KLOG(Error, Source) << "failed to init curl_easy interface";
        return false;
    }
    handles->multi = curl_multi_init();
    if (!handles->multi) {
        KLOG(Error, Source) << "failed to init curl_multi interface";
        return false;
    }
    CURL* c = handles->easy;
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Either scheme, as the server's challenge names it: nothing is sent before a server asks.
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &CurlCallbacks::header);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CurlCallbacks::body);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    // URLs come from playlists and manifests: nothing but http and https, redirects included.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_VERBOSE, long(m_verbose));
    curl_easy_setopt(c, CURLOPT_COOKIEFILE, ""); // the cookie engine, without a file
    // One trust store for every client of the box: an authority file or folder named as OpenSSL takes them, as the
    // library's own HTTP client does; curl would otherwise keep to the store it was built with.
    const QByteArray authorities = qgetenv("SSL_CERT_FILE");
    if (!authorities.isEmpty())
        curl_easy_setopt(c, CURLOPT_CAINFO, authorities.constData());
    const QByteArray authorityFolder = qgetenv("SSL_CERT_DIR");
    if (!authorityFolder.isEmpty())
        curl_easy_setopt(c, CURLOPT_CAPATH, authorityFolder.constData());
    if (!m_userAgent.isEmpty())
        curl_easy_setopt(c, CURLOPT_USERAGENT, m_userAgent.toLatin1().constData());
    m_handles = std::move(handles);
    return true;
}

bool CurlSource::connectToUrl(const QUrl& url, qint64 from, qint64 to) {
    if (!url.isValid()) {
        KLOG(Error, Source) << "invalid URL" << url;
        return false;
    }
    if (!isHttpScheme(url)) {
        KLOG(Error, Source) << "only http and https are supported! url:" << url;
        return false;
    }
    setUrl(url, from, to);
    m_bytesGiven = 0;
    m_totalSize = 0;
    m_acceptRangesBytes = false;
    m_contentLength = -1;
    m_wireStatus = 0;
    m_wireRangeStart = -1;
    m_discard = 0;
    m_bodyJudged = false;
    m_bodyLimit = from >= 0 && to >= 0 ? to - from + 1 : -1;
    m_aborted = false;

    if (m_handles)
        curl_multi_remove_handle(m_handles->multi, m_handles->easy);
    else if (!createHandles())
        return false;
    CURL* c = m_handles->easy;
    if (m_isPost) {
        // Kept: a reconnection posts the same body again.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(m_postData.size()));
        curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, m_postData.constData());
    }
    if (!m_user.isEmpty() || !m_password.isEmpty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, m_user.toLatin1().constData());
        curl_easy_setopt(c, CURLOPT_PASSWORD, m_password.toLatin1().constData());
    }
    applyHeaders();
    applyRanges(from, to);
    if (!applyUrl())
        return false;

    curl_multi_add_handle(m_handles->multi, c);
    m_readBuffer = nullptr;
    m_buffer->clear();
    m_readOffset = 0;
    m_connected = false;
    m_currentUrl = origUrl();
    m_responseCode = -1;
    curl_multi_perform(m_handles->multi, &still_running);
    noteTransferResult();
    return true;
}

void CurlSource::applyHeaders() {
    if (!m_handles)
        return;
    CURL* c = m_handles->easy;
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(m_handles->headers);
    m_handles->headers = nullptr;

    QList<QByteArray> lines;
    lines.append("x-norvale-mac-address: " + SysInfo::macAddress().toLatin1());
    if (sessionId() != 0)
        lines.append("x-norvale-session-id: " + QByteArray::number(sessionId()));
    lines.append("Expect:");
    for (const QString& line : m_customHeaders)
        lines.append(line.toLatin1());
    // A cookie goes as a header line of our own, not as libcurl's cookie option: libcurl sends that option to every
    // host a redirect leads to, but keeps our own Cookie line from any host, port or scheme but the first.
    if (!m_cookies.isEmpty()) {
        QByteArray cookie = "Cookie: ";
        for (const QString& item : m_cookies)
            cookie += item.toLatin1() + "; ";
        lines.append(cookie);
    }
    curl_slist* list = nullptr;
    for (const QByteArray& line : lines) {
        curl_slist* grown = curl_slist_append(list, line.constData());
        if (!grown) {
            curl_slist_free_all(list);
            return;
        }
        list = grown;
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    m_handles->headers = list;
}

void CurlSource::applyRanges(qint64 from, qint64 to) {
    if (!m_handles)
        return;
    char text[40] = {};
    if (from >= 0 && to >= 0)
        snprintf(text, sizeof text, "%lld-%lld", static_cast<long long>(from), static_cast<long long>(to));
    else if (from > 0)
        snprintf(text, sizeof text, "%lld-", static_cast<long long>(from));
    else if (from < 0 && to > 0)
        snprintf(text, sizeof text, "-%lld", static_cast<long long>(to));
    curl_easy_setopt(m_handles->easy, CURLOPT_RANGE, text[0] ? text : nullptr);
}

bool CurlSource::applyUrl() {
    const QUrl url = origUrl();
    const QList<QHostAddress> addresses = resolve(url);
    CURL* c = m_handles->easy;
    if (addresses.isEmpty()) {
        KLOG(Error, Source) << "failed to resolve host" << url.host();
        setError(Error_HostNotFound);
        return false;
    }
    const int port = url.port(url.scheme().toLower() == QLatin1String("https") ? 443 : 80);
    // One entry with every address: each entry for the same host and port would replace the one before.
    QByteArray entry = url.host().toLatin1() + ':' + QByteArray::number(port) + ':';
    for (int i = 0; i < addresses.size(); ++i) {
        const QHostAddress& a = addresses.at(i);
        if (i)
            entry += ',';
        entry += a.protocol() == QAbstractSocket::IPv6Protocol ? '[' + a.toString().toLatin1() + ']'
                                                               : a.toString().toLatin1();
    }
    curl_slist* list = curl_slist_append(nullptr, entry.constData());
    curl_easy_setopt(c, CURLOPT_RESOLVE, list);
    curl_slist_free_all(m_handles->resolve);
    m_handles->resolve = list;
    curl_easy_setopt(c, CURLOPT_URL, url.toEncoded(QUrl::FullyEncoded).constData());
    return true;
}

QList<QHostAddress> CurlSource::resolve(const QUrl& url) {
    const QString host = url.host();
    QHostAddress literal;
    if (literal.setAddress(host))
        return {literal};
    ThreadedResolver::ResolveStatus status = ThreadedResolver::ResolveStatus_InProgress;
    for (;;) {
        QList<QHostAddress> list;
        status = ThreadedResolver::instance()->resolve(host, &list);
        if (status == ThreadedResolver::ResolveStatus_Resolved)
            return list;
        if (status == ThreadedResolver::ResolveStatus_Failed)
            break;
        if (termPipe() >= 0) {
            if (takeTermination(termPipe(), 1))
                break;
        } else {
            usleep(1000);
        }
    }
    KLOG(Warning, Source) << "failed to resolve" << host << "with error code" << int(status) << "Aborting ...";
    return {};
}

QUrl CurlSource::currentCurlUrl() const {
    if (!m_handles)
        return QUrl();
    char* effective = nullptr;
    curl_easy_getinfo(m_handles->easy, CURLINFO_EFFECTIVE_URL, &effective);
    return effective ? QUrl::fromEncoded(effective) : QUrl();
}

void CurlSource::abortTransfer() {
    still_running = 0;
    m_connected = false;
    m_buffer->clear();
    m_readOffset = 0;
}

bool CurlSource::open() {
    m_cutForGood = false;
    m_stalledForGood = false;
    m_stall.start();
    m_furthestGiven = -1;
    m_fruitlessReconnects = 0;
    m_reconnectReached = -1;
    m_reconnectClock.invalidate();
    if (!connectToUrl(origUrl(), range().first, range().second))
        return false;
    return UriSource::open();
}

void CurlSource::close() {
    UriSource::close();
    abortTransfer();
}

void CurlSource::disconnect() {
    abortTransfer();
    m_handles.reset();
}

QUrl CurlSource::url() const {
    return m_currentUrl;
}

// ---- callbacks

size_t CurlSource::onHeader(const char* data, size_t n) {
    if (m_storeHeaders && !m_connected)
        m_rawHeaders.append(data, int(n));
    const QByteArray line = QByteArray(data, int(n)).trimmed();
    if (line.startsWith("HTTP/")) {
        // A new response (a redirect, a retry, the final one): judge its body afresh.
        const QList<QByteArray> words = line.split(' ');
        m_wireStatus = words.value(1).toInt();
        m_wireRangeStart = -1;
        m_bodyJudged = false;
        return n;
    }
    const int colon = line.indexOf(':');
    if (colon <= 0)
        return n;
    const QByteArray key = line.left(colon).trimmed().toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (key == "accept-ranges") {
        m_acceptRangesBytes = value.toLower() == "bytes";
    } else if (key == "content-range" && value.toLower().startsWith("bytes")) {
        bool ok = false;
        const qint64 start = value.mid(5, value.indexOf('-') - 5).trimmed().toLongLong(&ok);
        m_wireRangeStart = ok ? start : -1;
    }
    return n;
}

size_t CurlSource::onBody(const char* data, size_t n) {
    // Only a successful response is media: an error page never reaches the ring.
    if (m_wireStatus < 200 || m_wireStatus >= 300)
        return n;
    const qint64 skip = std::min<qint64>(m_discard, qint64(n));
    if (skip == qint64(n)) {
        m_discard -= skip;
        return n;
    }
    qint64 keep = qint64(n) - skip;
    if (m_bodyLimit >= 0)
        keep = std::min(keep, m_bodyLimit);
    if (!m_readBuffer) {
        m_curlBytes = unsigned(n);
        return CURL_WRITEFUNC_PAUSE;
    }
    if (m_curlBytes + keep > m_readBufferMaxSize) {
        m_heldForRoom = true;
        KLOG(Warning, Source) << "buffer size" << m_readBufferMaxSize << "is not enough to fit curl data. realsize"
                              << qint64(n) << "curl_bytes" << m_curlBytes;
        return CURL_WRITEFUNC_PAUSE;
    }
    memcpy(m_readBuffer + m_curlBytes, data + skip, size_t(keep));
    m_curlBytes += unsigned(keep);
    m_discard -= skip;
    if (m_bodyLimit >= 0)
        m_bodyLimit -= keep;
    return n;
}

// ---- data path

void CurlSource::noteTransferResult() {
    if (!m_handles)
        return;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_handles->multi, &left)) {
        if (message->msg != CURLMSG_DONE || message->data.result == CURLE_OK)
            continue;
        KLOG(Warning, Source) << "transfer of" << m_currentUrl << "failed:" << curl_easy_strerror(message->data.result);
        setError(Error_NoResponse);
    }
}

void CurlSource::pump() {
    if (!m_handles)
        return;
    int free = 0;
    m_readBuffer = m_buffer->head(&free);
    m_readBufferMaxSize = unsigned(free);
    m_curlBytes = 0;
    m_heldForRoom = false;
    curl_easy_pause(m_handles->easy, CURLPAUSE_CONT);
    curl_multi_perform(m_handles->multi, &still_running);
    m_readBuffer = nullptr;
    m_buffer->advanceHead(int(m_curlBytes));
    m_curlBytes = 0;
    noteTransferResult();
}

void CurlSource::reconnectIfBroken() {
    if (!m_reconnectEnabled || still_running != 0 || !isOpen() || m_aborted || m_cutForGood || bytesToDownload() <= 0)
        return;
    // A server that cuts the same body at the same place every time is not asked again and again: reconnections
    // that bring nothing are spaced and bounded.
    if (m_reconnectClock.isValid() && m_reconnectClock.elapsed() < kReconnectSpacingMs)
        return;
    const qint64 reached = pos() + bytesAvailable();
    if (reached > m_reconnectReached)
        m_fruitlessReconnects = 0; // the last one brought something
    m_reconnectReached = reached;
    if (m_fruitlessReconnects >= kMaxFruitlessReconnects) {
        KLOG(Error, Source) << "giving up" << url() << "after" << m_fruitlessReconnects
                            << "reconnections that brought nothing;" << bytesToDownload() << "bytes never came";
        m_cutForGood = true;
        setError(Error_NoResponse);
        return;
    }
    ++m_fruitlessReconnects;
    m_reconnectClock.start();
    KLOG(Warning, Source) << "connection is broken, try to reconnect to url" << url() << "bytes to download"
                          << bytesToDownload();
    const bool ok = reconnect();
    KLOG(Debug, Source) << "reconnect is finished with result:" << ok;
}

void CurlSource::stopTransfer() {
    still_running = 0;
    if (m_handles)
        curl_multi_remove_handle(m_handles->multi, m_handles->easy);
}

qint64 CurlSource::readData(char* data, qint64 maxSize) {
    if (atEnd())
        return -1;
    reconnectIfBroken();
    int fill = 0;
    m_buffer->tail(&fill);
    qint64 unread = fill - m_readOffset;
    const int free = m_buffer->size() - fill;
    if (unread < maxSize) {
        if (free < kPumpMinFreeBytes) {
            const int drop = std::min(m_readOffset, kHistoryDropBytes);
            m_buffer->advanceTail(drop);
            m_readOffset -= drop;
        }
        pump();
    } else if (free >= kPumpMinFreeBytes) {
        pump();
    }
    const unsigned char* tail = m_buffer->tail(&fill);
    unread = fill - m_readOffset;
    if (unread > 0) {
        const qint64 k = std::min(unread, maxSize);
        if (data)
            memcpy(data, tail + m_readOffset, size_t(k));
        m_readOffset += int(k);
        m_bytesGiven += k;
        if (k > 0) {
            // A reader that had bytes waiting was not kept waiting; bytes read again after a seek back are no news.
            if (pos() > m_furthestGiven) {
                m_furthestGiven = pos();
                m_stall.progress();
            }
            return k;
        }
    }
    noteStall();
    return 0;
}

void CurlSource::noteStall() {
    if (m_aborted || m_cutForGood || !isOpen() || (size() > 0 && bytesToDownload() <= 0))
        return;
    switch (m_stall.check()) {
    case TransferPolicy::StallWatch::Verdict::Flowing:
        return;
    case TransferPolicy::StallWatch::Verdict::Resume: {
        KLOG(Warning, Source) << url() << "brought nothing for" << TransferPolicy::kStallMs << "ms at byte"
                              << pos() + bytesAvailable() << "; taking it up again from there";
        const bool ok = reconnect();
        KLOG(Info, Source) << "reconnect result:" << ok;
        return;
    }
    case TransferPolicy::StallWatch::Verdict::GiveUp:
        KLOG(Error, Source) << url() << "stalled for good at byte" << pos() + bytesAvailable()
                            << "; what came is all it gives";
        m_cutForGood = true;
        m_stalledForGood = true;
        return;
    }
}

qint64 CurlSource::peek(char* data, qint64 maxSize) {
    const qint64 given = m_bytesGiven;
    const qint64 r = readData(data, std::min<qint64>(maxSize, m_buffer->size()));
    if (r > 0)
        m_readOffset -= int(r);
    m_bytesGiven = given;
    return r;
}

void CurlSource::refreshStatus() {
    long code = m_responseCode;
    if (m_handles && curl_easy_getinfo(m_handles->easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code != 0)
        m_responseCode = int(code);
}

void CurlSource::restartTransfer() {
    curl_multi_remove_handle(m_handles->multi, m_handles->easy);
    curl_multi_add_handle(m_handles->multi, m_handles->easy);
    m_responseCode = -1;
    m_wireStatus = 0;
    curl_multi_perform(m_handles->multi, &still_running);
}

bool CurlSource::authenticationRetry(int* count) {
    if (!m_credentialsAsked) {
        KLOG(Debug, Source) << "failed for" << m_currentUrl << "HTTP 401 and no receivers";
        return false;
    }
    ++*count;
    const bool held = !m_user.isEmpty() || !m_password.isEmpty();
    if (*count >= 3) {
        KLOG(Debug, Source) << "failed for" << m_currentUrl << "wrong credentials";
        return false;
    }
    if (*count == 2 || !held) {
        const QString refusedUser = m_user;
        const QString refusedPassword = m_password;
        emit authRequested(this);
        // Asking the same server again with what it refused, or with nothing, would only be refused again.
        if ((m_user.isEmpty() && m_password.isEmpty()) ||
            (*count == 2 && m_user == refusedUser && m_password == refusedPassword)) {
            KLOG(Warning, Source) << "HTTP 401 for" << m_currentUrl << (held ? "wrong credentials" : "no credentials");
            return false;
        }
        curl_easy_setopt(m_handles->easy, CURLOPT_USERNAME, m_user.toLatin1().constData());
        curl_easy_setopt(m_handles->easy, CURLOPT_PASSWORD, m_password.toLatin1().constData());
    }
    restartTransfer();
    return true;
}

bool CurlSource::waitForConnected(int msecs) {
    return waitForReadyRead(msecs);
}

bool CurlSource::waitForReadyRead(int msecs) {
    if (bytesAvailable() > 0)
        return true;
    if (atEnd() || !m_handles)
        return false;
    // A transfer that broke before the end is taken up again here as well as in a read: a consumer that waits
    // before it reads would otherwise give up on it.
    reconnectIfBroken();
    if (bytesAvailable() > 0)
        return true;
    if (msecs < 0)
        msecs = INT_MAX;
    refreshStatus();
    // Data waits in curl (a chunk that came while no read was under way, or one the last read had no room for): the
    // next read takes it at once.
    if (isSuccess() && m_connected && (m_curlBytes != 0 || m_heldForRoom))
        return true;
    m_connectTimer.start();
    int unauthorized = 0;
    // A chunk that arrived with the response while no read was under way is held by curl with the transfer
    // paused: the socket has nothing more to say, so a poll would only wait out its slice before curl delivers it.
    bool chunkHeld = m_curlBytes != 0;
    for (;;) {
        if (m_responseCode >= 400 && m_responseCode != 401) {
            KLOG(Error, Source) << "response code" << m_responseCode << "for url" << m_currentUrl;
            stopTransfer();
            return m_responseCode == 416;
        }
        const qint64 elapsed = m_connectTimer.elapsed();
        if (elapsed >= msecs) {
            KLOG(Info, Source) << "waitForReadyRead timeout. elapsed" << elapsed << "msec";
            if (m_responseCode <= 0)
                setError(Error_NoResponse);
            return false;
        }
        if (still_running == 0) {
            if (m_responseCode == 401) {
                // Every 401 runs the retry, with or without a body.
                if (!authenticationRetry(&unauthorized))
                    return false;
                continue;
            }
            KLOG(Debug, Source) << "failed for" << url() << "still_running = false";
            break;
        }
        curl_waitfd pipe{};
        pipe.fd = termPipe();
        pipe.events = CURL_WAIT_POLLIN;
        const int slice = chunkHeld ? 0 : int(std::min<qint64>(msecs - elapsed, kPollSliceMs));
        chunkHeld = false;
        if (curl_multi_poll(m_handles->multi, termPipe() >= 0 ? &pipe : nullptr, termPipe() >= 0 ? 1 : 0, slice,
                            nullptr) != CURLM_OK) {
            still_running = 0;
            KLOG(Debug, Source) << "poll returned error";
            break;
        }
        if ((pipe.revents & CURL_WAIT_POLLIN) && takeTermination(termPipe(), 0)) {
            still_running = 0;
            m_aborted = true;
            KLOG(Debug, Source) << "aborted by term pipe";
            break;
        }
        if (isSuccess() && m_connected && m_curlBytes != 0)
            return true;
        m_contentLength = -1;
        m_responseCode = -1;
        m_totalSize = 0;
        m_connected = false;
        curl_easy_pause(m_handles->easy, CURLPAUSE_CONT);
        curl_multi_perform(m_handles->multi, &still_running);
        noteTransferResult();
        refreshStatus();
        if (m_responseCode == 301)
            m_currentUrl = currentCurlUrl();
        if (isSuccess() && m_wireStatus >= 200 && m_wireStatus < 300) {
            if (m_wireRangeStart >= 0 && range().first >= 0 && m_wireRangeStart != range().first) {
                KLOG(Error, Source) << "partial reply starts at" << m_wireRangeStart << "instead of" << range().first;
                stopTransfer();
                return false;
            }
            m_connected = true;
            m_currentUrl = currentCurlUrl();
            curl_off_t length = -1;
            curl_easy_getinfo(m_handles->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            m_contentLength = length;
            if (m_contentLength < 0) {
                KLOG(Info, Source) << "looks it is infinite stream";
                m_totalSize = 0;
                return true;
            }
            m_totalSize = m_contentLength;
            if (m_responseCode == 206 && range().first >= 0)
                m_totalSize += range().first;
            else if (m_responseCode == 200 && range().first > 0 && !m_bodyJudged)
                m_discard = range().first; // the server ignored the range: skip to the offset asked for
            m_bodyJudged = true;
            if (range().first >= 0 && range().second >= 0)
                m_totalSize = std::min(m_totalSize, range().second + 1);
            return true;
        }
    }
    KLOG(Warning, Source) << "waitForReadyRead failed with" << m_responseCode << "for" << url();
    if (m_responseCode <= 0)
        setError(Error_NoResponse);
    return false;
}

bool CurlSource::atEnd() const {
    if (!isOpen())
        return true;
    if (size() <= 0) {
        if (still_running)
            return false;
        int fill = 0;
        m_buffer->tail(&fill);
        return m_readOffset >= fill;
    }
    return pos() >= size();
}

qint64 CurlSource::bytesAvailable() const {
    int fill = 0;
    m_buffer->tail(&fill);
    return fill - m_readOffset;
}

qint64 CurlSource::size() const {
    return m_totalSize;
}

bool CurlSource::isSequential() const {
    return m_contentLength == -1;
}

qint64 CurlSource::pos() const {
    return range().first == -1 ? m_bytesGiven : range().first + m_bytesGiven;
}

qint64 CurlSource::bytesToDownload() const {
    return size() > 0 ? size() - pos() - bytesAvailable() : 0;
}

bool CurlSource::acceptRangesBytes() const {
    return m_acceptRangesBytes;
}

bool CurlSource::transferTimes(qint64* bytes, qint64* ms) const {
    if (!m_handles)
        return false;
    curl_off_t got = 0;
    curl_off_t microseconds = 0;
    if (curl_easy_getinfo(m_handles->easy, CURLINFO_SIZE_DOWNLOAD_T, &got) != CURLE_OK ||
        curl_easy_getinfo(m_handles->easy, CURLINFO_TOTAL_TIME_T, &microseconds) != CURLE_OK || got < 0)
        return false;
    *bytes = got;
    *ms = microseconds / 1000;
    return true;
}

static bool idlenessHidesTheRate(qint64 idle, qint64 ms) {
    return idle > 0 && !(idle <= ms && (ms - idle) * kIdleShareOfTimedRest >= idle);
}

bool CurlSource::rateHiddenByIdleness() const {
    qint64 bytes = 0;
    qint64 ms = 0;
    return transferTimes(&bytes, &ms) && bytes > 0 && idlenessHidesTheRate(idleTime(), ms);
}

qint64 CurlSource::totalDownloadRate() const {
    qint64 bytes = 0;
    qint64 ms = 0;
    if (!transferTimes(&bytes, &ms))
        return 0;
    // The transfer waits through its reader's idle time only once the socket holds no more. A reader that came back
    // to (nearly) the whole transfer done found bytes that came meanwhile: the whole time is what they took, and
    // without the idle time the rate would be one of nothing, or of gigabits.
    const qint64 idle = idleTime();
    if (!idlenessHidesTheRate(idle, ms))
        ms -= idle;
    if (ms <= 0)
        return 0;
    return static_cast<qint64>(static_cast<__int128>(bytes) * 8000 / ms);
}

QVariant CurlSource::header(QNetworkRequest::KnownHeaders h) const {
    if (!m_handles)
        return QVariant();
    if (h == QNetworkRequest::ContentTypeHeader) {
        char* type = nullptr;
        curl_easy_getinfo(m_handles->easy, CURLINFO_CONTENT_TYPE, &type);
        return type ? QVariant(QString::fromLatin1(type)) : QVariant();
    }
    if (h == QNetworkRequest::ContentLengthHeader) {
        curl_off_t length = 0;
        curl_easy_getinfo(m_handles->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        return length == 0 ? QVariant() : QVariant(double(length));
    }
    return QVariant();
}

QVariant CurlSource::attribute(QNetworkRequest::Attribute a) const {
    if (a == QNetworkRequest::HttpStatusCodeAttribute)
        return m_responseCode == -1 ? QVariant() : QVariant(m_responseCode);
    if (a == QNetworkRequest::RedirectionTargetAttribute)
        return m_currentUrl != origUrl() ? QVariant(m_currentUrl) : QVariant();
    return QVariant();
}

// ---- seeking and reconnecting

bool CurlSource::newTransferFrom(qint64 pos) {
    if (!connectToUrl(m_currentUrl, pos, -1))
        return false;
    return waitForConnected(kConnectWaitMs);
}

// Reads ahead on the running transfer until `distance` bytes past the read position are in the ring; waits on the
// transfer's sockets and the termination pipe, within a limit.
bool CurlSource::readAhead(qint64 distance) {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const qint64 r = peek(nullptr, distance);
        if (r >= distance)
            return true;
        if (r < 0 || still_running == 0 || m_aborted || clock.elapsed() > kReadAheadLimitMs)
            return false;
        curl_waitfd pipe{};
        pipe.fd = termPipe();
        pipe.events = CURL_WAIT_POLLIN;
        curl_multi_poll(m_handles->multi, termPipe() >= 0 ? &pipe : nullptr, termPipe() >= 0 ? 1 : 0, 100, nullptr);
        if ((pipe.revents & CURL_WAIT_POLLIN) && takeTermination(termPipe(), 0)) {
            still_running = 0;
            m_aborted = true;
            return false;
        }
    }
}

bool CurlSource::seek(qint64 target) {
    if (!m_connected && isOpen())
        return newTransferFrom(target);
    if (!isOpen()) {
        KLOG(Warning, Source) << "failed to seek closed source";
        return false;
    }
    if (m_contentLength == -1 || target < 0 || target > m_totalSize)
        return false;
    const qint64 current = pos();
    if (target == current)
        return true;
    if (target == m_totalSize) {
        m_buffer->clear();
        m_readOffset = 0;
        m_bytesGiven += target - current;
        return true;
    }
    if (target < current) {
        const qint64 back = current - target;
        if (back > m_readOffset)
            return newTransferFrom(target);
        m_readOffset -= int(back);
        m_bytesGiven -= back;
        return true;
    }
    const qint64 forward = target - current;
    const qint64 need = forward - bytesAvailable();
    if (need >= m_prebufferSize || forward >= m_buffer->size() - kSeekGuardBytes)
        return newTransferFrom(target);
    if (need >= 1) {
        KLOG(Info, Source) << "prebufferiing data... need" << need / 1024 << "kbytes";
        if (!readAhead(forward)) {
            KLOG(Debug, Source) << "FAILED TO PEEEK" << need << "pos diff" << forward << "to pos" << target
                                << "from pos" << current;
            if (!connectToUrl(m_currentUrl, target, -1)) {
                KLOG(Debug, Source) << "FAILED TO RECONNECT!!!";
                return false;
            }
            if (!waitForConnected(kConnectWaitMs)) {
                KLOG(Debug, Source) << "FAILED TO WAIT FOR CONNECTED!!!!!!";
                return false;
            }
            return true;
        }
        KLOG(Info, Source) << "finished prebufferiing data... ";
    }
    m_readOffset += int(forward);
    m_bytesGiven += forward;
    return true;
}

bool CurlSource::reconnect() {
    const qint64 from = pos();
    const QPair<qint64, qint64> oldRange = range();
    const qint64 given = m_bytesGiven;
    const qint64 total = m_totalSize;
    const qint64 length = m_contentLength;
    disconnect();
    bool ok = connectToUrl(origUrl(), from, oldRange.second);
    if (!ok)
        KLOG(Warning, Source) << "failed to connect";
    else if (!(ok = waitForConnected(kConnectWaitMs)))
        KLOG(Error, Source) << "failed to wait for connected status";
    if (!ok) {
        // Keep where the reader stands and what it expects, so that the cut resource never looks complete.
        setRange(oldRange.first, oldRange.second);
        m_bytesGiven = given;
        m_totalSize = total;
        m_contentLength = length;
    }
    return ok;
}

void CurlSource::printState() const {
    UriSource::printState();
    KLOG(Debug, Source) << "m_currentUrl" << m_currentUrl;
    KLOG(Debug, Source) << "m_responseCode" << m_responseCode;
    KLOG(Debug, Source) << "m_userAgent" << m_userAgent;
    KLOG(Debug, Source) << "m_bytesGiven" << m_bytesGiven;
    KLOG(Debug, Source) << "m_contentLength" << m_contentLength;
    KLOG(Debug, Source) << "m_totalSize" << m_totalSize;
    KLOG(Debug, Source) << "m_connected" << m_connected;
    KLOG(Debug, Source) << "still_running" << still_running;
    KLOG(Debug, Source) << "(void*)m_readBuffer" << static_cast<const void*>(m_readBuffer);
    KLOG(Debug, Source) << "m_readBufferMaxSize" << m_readBufferMaxSize;
    KLOG(Debug, Source) << "m_curlBytes" << m_curlBytes;
    KLOG(Debug, Source) << "m_user" << m_user;
    KLOG(Debug, Source) << "m_password"
                        << "********";
    KLOG(Debug, Source) << "quiet for" << m_stall.quietMs() << "ms";
    KLOG(Debug, Source) << "m_connectTimer.elapsed()" << (m_connectTimer.isValid() ? m_connectTimer.elapsed() : 0);
}

} // namespace Kestrel
