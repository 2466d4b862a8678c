#include "kestrel/threadex.h"

namespace Kestrel {

ThreadEx::ThreadEx()
    : QThread(nullptr) {}

ThreadEx::~ThreadEx() {
    wait();
}

void ThreadEx::finish() {
    m_finishRequested.store(1, std::memory_order_relaxed);
}

bool ThreadEx::finished() const {
    return m_finishRequested.load(std::memory_order_relaxed) != 0;
}

int ThreadEx::error() const {
    return m_errorCode.load();
}

void ThreadEx::run() {
    try {
        process();
        return;
    } catch (int code) {
        m_errorCode.store(code);
    } catch (...) {
        m_errorCode.store(-1);
    }
    onError();
}

} // namespace Kestrel
