#pragma once
// A small licence server on loopback for the content-protection tests.
#include "cdmtesting.h"
#include "sources/licencetransportimpl.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace CdmTesting {

/// Answers each POST with a Clear Key licence for the key ids of its challenge, or holds the connection open
/// without answering while `stall` is set (or for the next `stallNext` requests); a POST to "/provision" gets a
/// device certificate; or, after `redirectTo`, answers every request with a 307 to that URL; or, once `grantFirst`
/// licences were given, refuses every later request as `refusal` says. Keeps every request's head. Listens on
/// `address`, 127.0.0.1 unless another loopback address is given.
class LicenceServer {
public:
    explicit LicenceServer(const char* address = "127.0.0.1")
        : m_address(QString::fromLatin1(address)) {
        Kestrel::installLicenceTransport(); // the library does it when it is loaded; the tests link it statically
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &bound.sin_addr);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&bound), sizeof(bound));
        ::listen(m_listener, 8);
        socklen_t length = sizeof(bound);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&bound), &length);
        m_port = ntohs(bound.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~LicenceServer() {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }
    QString url(const char* path = "/licence") const {
        return QStringLiteral("http://%1:%2%3").arg(m_address).arg(m_port).arg(QLatin1String(path));
    }
    QList<QByteArray> heads() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_heads;
    }
    /// How many requests were for `path` (say "/licence").
    int count(const QByteArray& path) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return int(std::count_if(m_heads.begin(), m_heads.end(),
                                 [&](const QByteArray& h) { return h.startsWith("POST " + path); }));
    }
    std::atomic<bool> stall{false};
    /// How many of the next requests are held without an answer until their client hangs up.
    std::atomic<int> stallNext{0};
    /// How many licences are given before every request is refused; all are given while negative.
    std::atomic<int> grantFirst{-1};
    /// How a refused request is answered: with this HTTP status, with 200 and a page that is no licence
    /// (kNoLicence), or held without an answer until the client hangs up (kSilence).
    std::atomic<int> refusal{403};
    static constexpr int kNoLicence = 200;
    /// How long every answer waits before it is sent.
    std::atomic<int> answerAfterMs{0};
    static constexpr int kSilence = 0;
    /// Sends every later request on to `url` with a 307 (none when empty).
    void redirectTo(const QString& url) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_redirectTo = url;
    }

private:
    void run() {
        while (!m_stop) {
            pollfd p{m_listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0)
                serve(client);
        }
    }
    void serve(int client) {
        QByteArray request;
        int headEnd = -1;
        int contentLength = 0;
        while (!m_stop) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(client, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            request.append(buffer, int(n));
            if (headEnd < 0 && (headEnd = request.indexOf("\r\n\r\n")) >= 0) {
                for (const QByteArray& line : request.left(headEnd).split('\n')) {
                    if (line.toLower().startsWith("content-length:"))
                        contentLength = line.mid(15).trimmed().toInt();
                }
            }
            if (headEnd >= 0 && request.size() >= headEnd + 4 + contentLength)
                break;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_heads << request.left(headEnd);
        }
        int next = stallNext;
        while (next > 0 && !stallNext.compare_exchange_weak(next, next - 1)) {
        }
        const bool refused = !request.startsWith("POST /provision") && grantFirst >= 0 && m_granted >= grantFirst;
        if (!refused && !request.startsWith("POST /provision"))
            ++m_granted;
        const bool heldToTheEnd = next > 0 || (refused && refusal == kSilence);
        while (!m_stop && (stall || heldToTheEnd)) {
            pollfd p{client, POLLIN, 0};
            char byte;
            if (::poll(&p, 1, 20) > 0 && ::recv(client, &byte, 1, MSG_PEEK) <= 0) {
                ::close(client); // the client gave up
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(answerAfterMs.load()));
        QString redirect;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            redirect = m_redirectTo;
        }
        if (refused) {
            const int status = refusal;
            const QByteArray page = "<html><body>Not today</body></html>";
            const QByteArray answer = "HTTP/1.1 " + QByteArray::number(status) + " Refused\r\nContent-Type: text/html" +
                                      "\r\nContent-Length: " + QByteArray::number(page.size()) +
                                      "\r\nConnection: close\r\n\r\n" + page;
            (void)!::write(client, answer.constData(), size_t(answer.size()));
            ::close(client);
            return;
        }
        if (!redirect.isEmpty()) {
            const QByteArray answer = "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + redirect.toLatin1() +
                                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!::write(client, answer.constData(), size_t(answer.size()));
            ::close(client);
            return;
        }
        LicenceDelegate licences;
        Kestrel::Settings::CasRequest asked;
        asked.type = request.startsWith("POST /provision") ? 1 : 0;
        asked.data = request.mid(headEnd + 4);
        const QByteArray body = licences.processRequest(asked);
        const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body;
        (void)!::write(client, answer.constData(), size_t(answer.size()));
        ::close(client);
    }

    const QString m_address;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    QList<QByteArray> m_heads;
    QString m_redirectTo;
    int m_granted = 0; ///< of the serving thread
};

} // namespace CdmTesting
