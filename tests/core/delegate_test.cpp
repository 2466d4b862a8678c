#include "core/delegate.h"

#include <QByteArray>
#include <QMultiMap>
#include <gtest/gtest.h>

namespace {

class Base {
public:
    virtual ~Base() = default;
    virtual void receive(const QByteArray& bytes) { received += "base:" + bytes; }
    QByteArray received;
};

class Derived : public Base {
public:
    void receive(const QByteArray& bytes) override { received += "derived:" + bytes; }
};

using Handler = Kestrel::Function<void(const QByteArray&)>;

} // namespace

TEST(Delegate, CopiesOutliveTheSourceAndDispatchVirtually) {
    Derived target;
    Handler* source = new Handler(Kestrel::function::create(&target, &Base::receive));
    Handler copy(*source);
    delete source;
    copy(QByteArray("a"));
    Handler assigned = Kestrel::function::create(&target, &Base::receive);
    assigned = copy;
    assigned(QByteArray("b"));
    EXPECT_EQ(target.received, "derived:aderived:b");
}

TEST(Delegate, NullContainerIsDestroyedSafely) {
    Handler empty(nullptr, nullptr, nullptr);
    Handler copy(empty);
    SUCCEED();
}

TEST(Delegate, SeveralValuesUnderOneKey) {
    Base first, second;
    QMultiMap<void*, Handler> handlers;
    void* key = &first;
    handlers.insert(key, Kestrel::function::create(&first, &Base::receive));
    handlers.insert(key, Kestrel::function::create(&second, &Base::receive));
    ASSERT_EQ(handlers.count(key), 2);
    for (const Handler& handler : handlers.values(key))
        handler(QByteArray("x"));
    EXPECT_EQ(first.received, "base:x");
    EXPECT_EQ(second.received, "base:x");
}
