#pragma once

#include <utility>

namespace Kestrel {

/// Holds one bound member function; each copy of a `Function` owns its own holder.
class DelegateContainer {
public:
    virtual ~DelegateContainer() = default;
    /// A new heap copy of this holder.
    virtual DelegateContainer* clone() const = 0;
};

template <typename R, typename C, typename A1>
class MethodContainer1 : public DelegateContainer {
public:
    using Method = R (C::*)(A1);
    explicit MethodContainer1(Method method)
        : m_method(method) {}
    DelegateContainer* clone() const override { return new MethodContainer1(m_method); }
    Method method() const { return m_method; }

private:
    Method m_method;
};

/// The base of every `Function`: the bound object (not owned) and the holder of its member (owned, may be null).
class AbstractFunction {
public:
    virtual ~AbstractFunction() { delete m_container; }

protected:
    AbstractFunction(void* object, DelegateContainer* container)
        : m_object(object)
        , m_container(container) {}
    AbstractFunction(const AbstractFunction& other)
        : m_object(other.m_object)
        , m_container(other.m_container ? other.m_container->clone() : nullptr) {}
    void swap(AbstractFunction& other) noexcept {
        std::swap(m_object, other.m_object);
        std::swap(m_container, other.m_container);
    }

    void* m_object;
    DelegateContainer* m_container;
};

template <typename Signature>
class Function;

/// A copyable callable of one fixed signature bound to an object and one of its members, so that code knowing only
/// the signature can call back into a class it does not know. The object must outlive every copy.
template <typename R, typename A1>
class Function<R(A1)> : public AbstractFunction {
public:
    using Stub = R (*)(void* object, DelegateContainer* container, A1 argument);

    Function(void* object, DelegateContainer* container, Stub stub)
        : AbstractFunction(object, container)
        , m_stub(stub) {}
    Function(const Function& other)
        : AbstractFunction(other)
        , m_stub(other.m_stub) {}
    Function& operator=(Function other) {
        swap(other);
        std::swap(m_stub, other.m_stub);
        return *this;
    }

    R operator()(A1 argument) const { return m_stub(m_object, m_container, std::forward<A1>(argument)); }

private:
    Stub m_stub;
};

namespace function {

template <typename R, typename C, typename A1>
R methodStub1(void* object, DelegateContainer* container, A1 argument) {
    auto* holder = static_cast<MethodContainer1<R, C, A1>*>(container);
    return (static_cast<C*>(object)->*holder->method())(std::forward<A1>(argument));
}

/// Binds `method` of `object` into a `Function` of the method's signature.
template <typename R, typename C, typename A1>
Function<R(A1)> create(void* object, R (C::*method)(A1)) {
    return Function<R(A1)>(object, new MethodContainer1<R, C, A1>(method), &methodStub1<R, C, A1>);
}

} // namespace function
} // namespace Kestrel
