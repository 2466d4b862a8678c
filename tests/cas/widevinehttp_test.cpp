// The licence exchange over HTTP with a small licence server on loopback: the token goes as a cookie and never to
// the log, a new licence server gets no old token, and a server that stalls does not hold up a stop.
#include "cas/widevine.h"
#include "cdmtesting.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace CdmTesting;
using Kestrel::Widevine;

namespace {

/// Answers each POST with a Clear Key licence for the key ids of its challenge, or holds the connection open
/// without answering when `stall` is set. Keeps every request's head and body.
class LicenceServer {
public:
    LicenceServer() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(m_listener, 8);
        socklen_t length = sizeof(address);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~LicenceServer() {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }
    QString url(const char* path = "/licence") const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(QLatin1String(path));
    }
    QList<QByteArray> heads() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_heads;
    }
    std::atomic<bool> stall{false};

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
        while (stall && !m_stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        LicenceDelegate licences;
        Kestrel::Settings::CasRequest asked;
        asked.data = request.mid(headEnd + 4);
        const QByteArray body = licences.processRequest(asked);
        const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body;
        (void)!::write(client, answer.constData(), size_t(answer.size()));
        ::close(client);
    }

    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    QList<QByteArray> m_heads;
};

int request(const QByteArray& pssh) {
    return Widevine::instance()->requestKeys(QStringLiteral("video/mp4"),
                                             reinterpret_cast<const unsigned char*>(pssh.constData()), pssh.size());
}

} // namespace

TEST(WidevineHttp, TokenGoesAsCookieOnlyToItsServerAndNeverToTheLog) {
    useClearKeyModule();
    LicenceServer server;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(Widevine::instance()->init({{"-url", server.url()}, {"-token", "tok-42-secret"}}));
    EXPECT_EQ(request(psshFor({kKeyId})), 0);
    EXPECT_EQ(request(psshFor({kKeyId})), 0);

    // Another server: the token stays behind.
    ASSERT_TRUE(Widevine::instance()->init({{"-url", server.url("/other")}}));
    EXPECT_EQ(request(psshFor({kKeyId})), 0);
    const std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("tok-42-secret"), std::string::npos);

    const QList<QByteArray> heads = server.heads();
    ASSERT_EQ(heads.size(), 2);
    EXPECT_TRUE(heads[0].startsWith("POST /licence ")) << heads[0].constData();
    EXPECT_TRUE(heads[0].contains("User-Agent: Widevine CDM v1.0")) << heads[0].constData();
    EXPECT_TRUE(heads[0].contains("udrm-token=tok-42-secret")) << heads[0].constData();
    EXPECT_TRUE(heads[1].startsWith("POST /other ")) << heads[1].constData();
    EXPECT_FALSE(heads[1].contains("udrm-token")) << heads[1].constData();
}

TEST(WidevineHttp, StopDuringAStalledExchangeEndsTheRequest) {
    useClearKeyModule();
    LicenceServer server;
    server.stall = true;
    ASSERT_TRUE(Widevine::instance()->init({{"-url", server.url()}}));
    std::atomic<int> result{1};
    std::thread requester([&] { result = request(psshFor({kKeyId})); });
    ASSERT_TRUE(Kestrel::TestSupport::waitFor([&] { return server.heads().size() == 1; }));
    bool stopping = true;
    Widevine::instance()->setAbortFlag(&stopping);
    EXPECT_TRUE(Kestrel::TestSupport::waitFor([&] { return result != 1; }, std::chrono::seconds(5)));
    requester.join();
    EXPECT_EQ(result, -1);
    Widevine::instance()->withdrawAbortFlag(&stopping);
    server.stall = false;
    EXPECT_EQ(Widevine::instance()->sessionCount(), 0);
}
