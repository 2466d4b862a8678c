#include "core/main.h"
#include "core/singleton.h"

#include <QStringList>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

QStringList g_destroyed;

#define TEST_SERVICE(Name)                                                                                             \
    class Name {                                                                                                       \
    public:                                                                                                            \
        static Name* instance();                                                                                       \
        static void destroyInstance();                                                                                 \
        ~Name() { g_destroyed << QStringLiteral(#Name); }                                                              \
                                                                                                                       \
    private:                                                                                                           \
        Name() = default;                                                                                              \
    };                                                                                                                 \
    KESTREL_SINGLETON(Name)

namespace a {
TEST_SERVICE(ServiceA)
}
namespace b {
TEST_SERVICE(ServiceB)
}
namespace c {
TEST_SERVICE(ServiceC)
}

} // namespace

TEST(Singletons, DestroyedLastRegisteredFirstAndMadeAnewAfterwards) {
    std::vector<std::thread> threads;
    std::atomic<a::ServiceA*> seen[8];
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&seen, i] { seen[i] = a::ServiceA::instance(); });
    for (auto& t : threads)
        t.join();
    for (auto& s : seen)
        EXPECT_EQ(s.load(), seen[0].load());
    b::ServiceB::instance();
    c::ServiceC::instance();

    Kestrel::Main::instance()->destroySingletons();
    EXPECT_EQ(g_destroyed, QStringList({"ServiceC", "ServiceB", "ServiceA"}));

    g_destroyed.clear();
    EXPECT_NE(a::ServiceA::instance(), nullptr);
    Kestrel::Main::instance()->destroySingletons();
    EXPECT_EQ(g_destroyed, QStringList({"ServiceA"}));
}
