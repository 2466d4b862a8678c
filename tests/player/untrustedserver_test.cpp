// A server over TLS whose certificate the box trusts through SSL_CERT_FILE plays on every path; one whose
// certificate fails verification is a refusal on every path: the play ends in Error at once, with no second try.

#include "everypath.h"
#include "support/media.h"
#include "support/tls.h"

using namespace Kestrel;
using namespace Kestrel::PlayerTypes;
namespace Support = Kestrel::TestSupport;

namespace {

constexpr int kSeconds = 3;

struct Row {
    const char* name;
    const char* kind; // "hls", "dash", "mp4" or "ts"
    const char* path; // what is asked for
};

const Row kRows[] = {
    {"Hls", "hls", "index.m3u8"},
    {"Dash", "dash", "m.mpd"},
    {"Mp4", "mp4", "clip.mp4"},
    {"Ts", "ts", "clip.ts"},
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class UntrustedServer : public Support::EveryPathTest<Row> {
protected:
    void SetUp() override {
        Support::EveryPathTest<Row>::SetUp();
        ASSERT_TRUE(Support::makePresentation(QString::fromLatin1(GetParam().kind), dir.path(), kSeconds));
    }

    Support::PathOutcome play(const QUrl& url) {
        PlayArgs args;
        args.url = url;
        args.probe = QByteArray(GetParam().kind) == "hls";
        return Support::playToTheEnd(args);
    }
};

TEST_P(UntrustedServer, AnAuthorityNamedBySslCertFileIsTrustedOnEveryPath) {
    Support::Pki pki(QStringLiteral("127.0.0.2"));
    Support::TlsNginx server(pki, dir.path());
    ASSERT_TRUE(server.ready);
    qputenv("SSL_CERT_FILE", pki.path("ca.pem").toLocal8Bit());
    const Support::PathOutcome outcome = play(server.url(QString::fromLatin1(GetParam().path)));
    EXPECT_TRUE(outcome.events.contains("EndOfMedia")) << outcome.events.join(' ').toStdString();
    EXPECT_FALSE(outcome.events.contains("Error"));
    EXPECT_EQ(server.refusedHandshakes(), 0);
}

TEST_P(UntrustedServer, ACertificateThatFailsVerificationIsARefusal) {
    Support::Pki served(QStringLiteral("127.0.0.2"));
    Support::Pki trusted(QStringLiteral("127.0.0.2")); // another authority: the served certificate is unknown to it
    Support::TlsNginx server(served, dir.path());
    ASSERT_TRUE(server.ready);
    qputenv("SSL_CERT_FILE", trusted.path("ca.pem").toLocal8Bit());
    const Support::PathOutcome outcome = play(server.url(QString::fromLatin1(GetParam().path)));
    ASSERT_TRUE(outcome.events.contains("Error")) << outcome.events.join(' ').toStdString();
    EXPECT_FALSE(outcome.events.contains("EndOfMedia"));
    EXPECT_EQ(outcome.errorCode, Error_StartFailed);
    // Nothing is asked of a server not trusted, and a refusal is not tried again: one handshake, perhaps one more
    // where a probe and the play each meet it. The server logs the handshake once it reads the client's alert, which
    // may be after the play has ended.
    EXPECT_EQ(server.requests(), 0);
    EXPECT_TRUE(Support::waitFor([&] { return server.refusedHandshakes() >= 1; }, std::chrono::seconds(5)));
    EXPECT_LE(server.refusedHandshakes(), 2);
}

INSTANTIATE_TEST_SUITE_P(EveryPath, UntrustedServer, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace
