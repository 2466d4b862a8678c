#pragma once

#include <atomic>

namespace Kestrel {

/// A field of a record that other threads read while its owner writes it: an atomic that copies as a value, each
/// copy one load and one store, so that the record can be started afresh by one assignment. Other threads see each
/// field change on its own; a copy of the record is no snapshot of it.
template <typename T>
class SharedValue : public std::atomic<T> {
public:
    constexpr SharedValue(T value = T()) noexcept
        : std::atomic<T>(value) {}
    SharedValue(const SharedValue& other) noexcept
        : std::atomic<T>(other.load()) {}
    SharedValue& operator=(const SharedValue& other) noexcept {
        this->store(other.load());
        return *this;
    }
    SharedValue& operator=(T value) noexcept {
        this->store(value);
        return *this;
    }
};

} // namespace Kestrel
