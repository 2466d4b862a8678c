#include "core/terminationpipe.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

namespace Kestrel {

namespace {

long long monotonicMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

} // namespace

TerminationPipe::TerminationPipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        m_read.reset(ends[0]);
        m_write.reset(ends[1]);
    }
}

void TerminationPipe::terminate() {
    m_terminated.store(true, std::memory_order_release);
    if (m_write.isValid()) {
        const char byte = 1;
        // A full pipe already wakes every waiter; nothing else can go wrong here that a caller could mend.
        [[maybe_unused]] ssize_t written = ::write(m_write.get(), &byte, 1);
    }
}

void TerminationPipe::reset() {
    char drain[64];
    while (m_read.isValid() && ::read(m_read.get(), drain, sizeof drain) > 0) {
    }
    m_terminated.store(false, std::memory_order_release);
}

TerminationPipe::WaitResult TerminationPipe::wait(int fd, bool forWriting, int timeoutMs) const {
    const long long deadline = timeoutMs < 0 ? -1 : monotonicMs() + timeoutMs;
    for (;;) {
        if (isTerminated())
            return Terminated;
        pollfd fds[2];
        nfds_t count = 0;
        if (m_read.isValid())
            fds[count++] = {m_read.get(), POLLIN, 0};
        const nfds_t own = count;
        if (fd >= 0)
            fds[count++] = {fd, short(forWriting ? POLLOUT : POLLIN), 0};
        int remaining = -1;
        if (deadline >= 0)
            remaining = int(std::max(0LL, deadline - monotonicMs()));
        const int ready = ::poll(fds, count, remaining);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return Failed;
        }
        if (isTerminated() || (own && fds[0].revents))
            return Terminated;
        if (ready > 0)
            return Ready;
        if (deadline >= 0 && monotonicMs() >= deadline)
            return Timeout;
    }
}

} // namespace Kestrel
