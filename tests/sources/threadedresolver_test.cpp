/*
 * Checks how the resolver answers from its cache, when it starts a look-up and what a reset, a
 * full cache or destruction leaves behind. resolve() returns at once with a status, so the tests
 * call it repeatedly until it is no longer in progress. Entries put in with addHost give cache
 * states without any real look-up.
 */
#include "sources/threadedresolver.h"

#include "support/wait.h"

#include <gtest/gtest.h>

using namespace Kestrel;
using TestSupport::waitFor;

namespace {

// The resolver is one per process and keeps what it learnt: each test starts with a new one.
class ResolverCache : public ::testing::Test {
protected:
    // Discards the instance the previous test left, along with any look-up that test did not wait
    // for.
    void SetUp() override { ThreadedResolver::destroyInstance(); }
};

} // namespace

TEST_F(ResolverCache, LiteralsSkipTheCache) {
    ThreadedResolver* r = ThreadedResolver::instance();
    for (const char* literal : {"192.0.2.7", "2001:db8::1"}) {
        // The address already in the list has to disappear: a literal replaces the contents, while
        // a cached name appends to them.
        QList<QHostAddress> list{QHostAddress("10.0.0.1")};
        EXPECT_EQ(r->resolve(literal, &list), ThreadedResolver::ResolveStatus_Resolved);
        EXPECT_EQ(list, QList<QHostAddress>{QHostAddress(literal)});
    }
    EXPECT_EQ(r->resolve(QString(), nullptr), ThreadedResolver::ResolveStatus_Failed);
    EXPECT_EQ(r->activeThreadCount(), 0);
}

TEST_F(ResolverCache, LooksUpOnceAndCaches) {
    ThreadedResolver* r = ThreadedResolver::instance();
    EXPECT_EQ(r->resolve("localhost", nullptr), ThreadedResolver::ResolveStatus_InProgress);
    QList<QHostAddress> list;
    // The call that ends the wait is also the one that fills `list`.
    ASSERT_TRUE(waitFor([&] { return r->resolve("localhost", &list) != ThreadedResolver::ResolveStatus_InProgress; }));
    EXPECT_EQ(r->resolve("localhost", nullptr), ThreadedResolver::ResolveStatus_Resolved);
    EXPECT_TRUE(list.contains(QHostAddress(QHostAddress::LocalHost)));

    // Appends to what the caller's list holds.
    QList<QHostAddress> more{QHostAddress("10.0.0.1")};
    r->resolve("localhost", &more);
    EXPECT_EQ(more.size(), list.size() + 1);
    EXPECT_EQ(more.front(), QHostAddress("10.0.0.1"));

    // Names are case-sensitive: another spelling is another look-up.
    EXPECT_EQ(r->resolve("LOCALHOST", nullptr), ThreadedResolver::ResolveStatus_InProgress);
}

TEST_F(ResolverCache, FailuresStayCachedUntilReset) {
    ThreadedResolver* r = ThreadedResolver::instance();
    const QString name = QStringLiteral("no-such-host.invalid");
    EXPECT_EQ(r->resolve(name, nullptr), ThreadedResolver::ResolveStatus_InProgress);
    ASSERT_TRUE(waitFor([&] { return r->resolve(name, nullptr) == ThreadedResolver::ResolveStatus_Failed; }));
    // Lets the look-up's thread finish, so that the count of zero below does not depend on timing.
    r->waitForDone();
    EXPECT_EQ(r->resolve(name, nullptr), ThreadedResolver::ResolveStatus_Failed);
    EXPECT_EQ(r->activeThreadCount(), 0);

    // An entry in progress with no thread behind it: the reset has to keep this one and drop the
    // failed one, which the last line sees as a new look-up.
    r->addHost("running", ThreadedResolver::ResolveStatus_InProgress, {});
    r->resetCache();
    EXPECT_EQ(r->resolve("running", nullptr), ThreadedResolver::ResolveStatus_InProgress);
    EXPECT_EQ(r->activeThreadCount(), 0); // the kept entry starts no second look-up
    EXPECT_EQ(r->resolve(name, nullptr), ThreadedResolver::ResolveStatus_InProgress);
}

TEST_F(ResolverCache, FullCacheEvictsOneEntry) {
    ThreadedResolver* r = ThreadedResolver::instance();
    for (int i = 0; i < 66; ++i)
        r->addHost(QStringLiteral("h%1").arg(i), ThreadedResolver::ResolveStatus_Failed, {});
    int cached = 0; // the evicted name is looked up anew
    for (int i = 0; i < 66; ++i)
        cached += r->resolve(QStringLiteral("h%1").arg(i), nullptr) == ThreadedResolver::ResolveStatus_Failed;
    // One miss among 66 names leaves 65 hits; which name was evicted is left open.
    EXPECT_EQ(cached, 65);
}

TEST_F(ResolverCache, DestroyWaitsForRunningLookups) {
    ThreadedResolver::instance()->resolve("localhost", nullptr);
    ThreadedResolver::destroyInstance();
    // Resolved here would mean that the old instance's cache had outlived it.
    EXPECT_EQ(ThreadedResolver::instance()->resolve("localhost", nullptr), ThreadedResolver::ResolveStatus_InProgress);
}
