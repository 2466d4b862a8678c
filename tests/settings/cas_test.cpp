/*
 * Checks how Settings chooses between conditional-access clients, with a fake in place of the real
 * ones. The fixture registers the fake through setCasClients(); the tests then drive Settings and
 * compare its return values and active key source with the calls that the fake logged. Switches in
 * the fake let a client's start fail, and its signal object lets a test play the client's
 * readiness.
 */
#include "boardenv.h"

#include "settings.h"
#include "settings/casclients.h"
#include "settings/persistentsettings.h"
#include "support/wait.h"

#include <gtest/gtest.h>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

namespace {

// Q_OBJECT in a source file needs the cas_test.moc include at the end, or the signal has no
// generated code to link with.
class FakeSecureMedia : public QObject {
    Q_OBJECT
signals:
    void initialized();
};

// Clients that start as told and record what they were asked.
class FakeClients : public CasClients {
public:
    bool init(Settings::CasType type, const QMap<QString, QVariant>& params) override {
        // Logged before the outcome is decided, so a failed start shows in the list too, while a
        // request that Settings refuses by itself leaves no entry.
        calls << QStringLiteral("init %1").arg(type);
        return succeed;
    }
    void term(Settings::CasType type) override { calls << QStringLiteral("term %1").arg(type); }
    QObject* secureMedia() override { return &secureMediaClient; }
    quint16 secureMediaHttpPort() override { return 6666; }
    // Takes ownership: installing a delegate deletes the one before.
    void setWidevineDelegate(Settings::CasDelegate* delegate) override {
        delete installed;
        installed = delegate;
    }
    void clearPersistentStorage() override { calls << QStringLiteral("clear"); }

    bool succeed = true;
    QStringList calls;
    FakeSecureMedia secureMediaClient;
    Settings::CasDelegate* installed = nullptr;
};

class Delegate : public Settings::CasDelegate {
public:
    explicit Delegate(int* deleted)
        : m_deleted(deleted) {}
    // The count lives outside the object, so a test can read it after the deletion.
    ~Delegate() override { ++*m_deleted; }
    QByteArray processRequest(const Settings::CasRequest&) override { return {}; }

private:
    int* m_deleted;
};

class CasSelection : public ::testing::Test {
protected:
    void SetUp() override {
        PersistentSettings::setStatfsFunction(&statfsExt4);
        setCasClients(&clients);
    }
    void TearDown() override {
        // Settings goes first, while the fake is still registered.
        Settings::destroyInstance();
        setCasClients(nullptr);
        delete clients.installed;
    }
    Settings* settings() { return Settings::instance(); }
    FakeClients clients;
};

} // namespace

TEST_F(CasSelection, OneBroadcastClientAtATime) {
    EXPECT_TRUE(settings()->initCas(Settings::CasVerimatrix, {}));
    // Refused because another broadcast client is active. The fake isn't even asked: the expected
    // log has no "init 2" at this point.
    EXPECT_FALSE(settings()->initCas(Settings::CasSecureMedia, {}));
    EXPECT_EQ(settings()->securemediaHttpPort(), 0);
    settings()->termCas(Settings::CasSecureMedia);
    EXPECT_FALSE(settings()->initCas(Settings::CasVerimatrix, {})); // Verimatrix is still the active one
    settings()->clearCasPersistentStorage();
    settings()->termCas();
    EXPECT_TRUE(settings()->initCas(Settings::CasSecureMedia, {}));
    EXPECT_EQ(settings()->securemediaHttpPort(), 6666);
    // The first "term 2" comes from ending the inactive client, which reaches the fake but leaves
    // Verimatrix active. termCas() without a type ends both, 2 before 1, and only then can type 2
    // start.
    EXPECT_EQ(clients.calls, QStringList({"init 1", "term 2", "clear", "term 2", "term 1", "init 2"}));
}

TEST_F(CasSelection, SecureMediaReadinessIsRelayedOncePerStart) {
    int relayed = 0;
    QObject::connect(settings(), &Settings::securemediaInitialized, [&relayed] { ++relayed; });
    clients.succeed = false;
    // A start that fails must leave no relay behind, or the rounds below would count too many.
    EXPECT_FALSE(settings()->initCas(Settings::CasSecureMedia, {}));
    clients.succeed = true;
    for (int start = 0; start < 2; ++start) {
        ASSERT_TRUE(settings()->initCas(Settings::CasSecureMedia, {}));
        emit clients.secureMediaClient.initialized();
        settings()->termCas(Settings::CasSecureMedia);
    }
    // One per round. If ending the client left its connection in place, the second round would
    // relay twice and the total would be 3.
    EXPECT_EQ(relayed, 2);
}

TEST_F(CasSelection, OttKeySource) {
    const struct {
        Settings::CasType type;
        bool clientStarts;
        bool result;
        Settings::CasType ottAfter;
    } steps[] = {
        {Settings::CasOttRefused, true, false, Settings::CasOttPlain},
        {Settings::CasVerimatrixOtt, true, true, Settings::CasVerimatrixOtt},
        {Settings::CasOttPlain, true, true, Settings::CasOttPlain},
        {Settings::CasVerimatrixOtt, false, false, Settings::CasNone},
        {Settings::CasWidevine, true, true, Settings::CasNone},
        {Settings::CasType(7), true, false, Settings::CasNone},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.type);
        clients.succeed = step.clientStarts;
        EXPECT_EQ(settings()->initCas(step.type, {}), step.result);
        EXPECT_EQ(settings()->activeOttCas(), step.ottAfter);
    }
    // Ending everything brings the plain source back, here from CasNone.
    settings()->termCas();
    EXPECT_EQ(settings()->activeOttCas(), Settings::CasOttPlain);
}

TEST_F(CasSelection, DelegatesGoToWidevineOnly) {
    int deleted = 0;
    // On the stack, so it must not reach the fake, which would delete it at the next installation.
    Delegate kept(&deleted);
    settings()->initCasDelegate(Settings::CasVerimatrixOtt, &kept);
    EXPECT_EQ(clients.installed, nullptr);
    settings()->initCasDelegate(Settings::CasWidevine, new Delegate(&deleted));
    settings()->initCasDelegate(Settings::CasWidevine, new Delegate(&deleted));
    // The second installation replaced the first delegate, which accounts for the one deletion.
    EXPECT_EQ(deleted, 1);
}

TEST_F(CasSelection, WithoutContentProtectionNoClientStarts) {
    setCasClients(nullptr);
    EXPECT_FALSE(settings()->initCas(Settings::CasVerimatrix, {}));
    EXPECT_FALSE(settings()->initCas(Settings::CasVerimatrixOtt, {}));
    EXPECT_EQ(settings()->activeOttCas(), Settings::CasNone);
    // The plain source needs no client, so it starts even with none registered.
    EXPECT_TRUE(settings()->initCas(Settings::CasOttPlain, {}));
}

#include "cas_test.moc"
