// The licence exchange over HTTP with a small licence server on loopback: the token goes as a cookie and never to
// the log, a new licence server gets no old token nor does a host that a redirect leads to, and a server that stalls
// does not hold up a stop.
#include "cas/widevine.h"
#include "cdmtesting.h"
#include "licenceserver.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <thread>

using namespace CdmTesting;
using Kestrel::Widevine;

namespace {

int request(const QByteArray& pssh) {
    return Widevine::instance()->requestKeys(QStringLiteral("video/mp4"),
                                             reinterpret_cast<const unsigned char*>(pssh.constData()), pssh.size());
}

} // namespace

class WidevineHttp : public NewKeyManager {};

TEST_F(WidevineHttp, TokenGoesAsCookieOnlyToItsServerAndNeverToTheLog) {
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

TEST_F(WidevineHttp, ARedirectToAnotherHostCarriesNoToken) {
    useClearKeyModule();
    LicenceServer elsewhere("127.0.0.2");
    LicenceServer server;
    server.redirectTo(elsewhere.url());
    ASSERT_TRUE(Widevine::instance()->init({{"-url", server.url()}, {"-token", "tok-42-secret"}}));
    EXPECT_EQ(request(psshFor({kKeyId})), 0); // the licence comes from the other host

    const QList<QByteArray> asked = server.heads();
    const QList<QByteArray> redirected = elsewhere.heads();
    ASSERT_EQ(asked.size(), 1);
    ASSERT_EQ(redirected.size(), 1);
    EXPECT_TRUE(asked[0].contains("udrm-token=tok-42-secret")) << asked[0].constData();
    EXPECT_TRUE(redirected[0].startsWith("POST /licence ")) << redirected[0].constData();
    EXPECT_FALSE(redirected[0].contains("udrm-token")) << redirected[0].constData();
}

TEST_F(WidevineHttp, StopDuringAStalledExchangeEndsTheRequest) {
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

TEST_F(WidevineHttp, ProvisioningIsAnEmptyPostToTheModulesAddressWithItsRequestAdded) {
    useClearKeyModule();
    LicenceServer server;
    qputenv("CLEARKEY_NEEDS_CERTIFICATE", "1");
    qputenv("CLEARKEY_PROVISIONING_URL", server.url("/provision?x=1").toUtf8());
    ASSERT_TRUE(Widevine::instance()->init({{"-url", server.url()}, {"-token", "tok-7"}}));
    EXPECT_EQ(request(psshFor({kKeyId})), 0);

    const QList<QByteArray> heads = server.heads();
    ASSERT_EQ(heads.size(), 2);
    EXPECT_TRUE(heads[0].startsWith("POST /provision?x=1&signedRequest=clearkey-device ")) << heads[0].constData();
    EXPECT_TRUE(heads[0].contains("udrm-token=tok-7")) << heads[0].constData();
    const bool emptyBody = !heads[0].toLower().contains("content-length:") || heads[0].contains("Content-Length: 0");
    EXPECT_TRUE(emptyBody) << heads[0].constData();
    EXPECT_TRUE(heads[1].startsWith("POST /licence ")) << heads[1].constData();
    qunsetenv("CLEARKEY_NEEDS_CERTIFICATE");
}
