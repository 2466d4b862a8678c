#pragma once

#include "core/filedescriptor.h"

#include <atomic>

namespace Kestrel {

/// Lets `stop()` end a blocking wait at once. A worker that blocks on a socket or file waits through `waitReadable`
/// or `waitWritable`, which watch the descriptor and this pipe together; `terminate()` writes the pipe.
///
/// Thread-safe: `terminate()` may be called from any thread (and from a signal handler) while another waits.
class TerminationPipe {
public:
    enum WaitResult {
        Ready,      ///< The descriptor is ready (or has an error or hang-up to report through its next call).
        Timeout,    ///< Nothing happened within the time-out.
        Terminated, ///< `terminate()` was called.
        Failed,     ///< poll() failed; errno tells why.
    };

    TerminationPipe();

    /// False when the pipe could not be made; waits then only watch their descriptor.
    bool isValid() const { return m_read.isValid(); }

    /// Ends every current and later wait until `reset()`.
    void terminate();
    bool isTerminated() const { return m_terminated.load(std::memory_order_acquire); }
    /// Re-arms the pipe for another run; call it only while nobody waits.
    void reset();

    /// Waits until `fd` is readable, `timeoutMs` passes (-1: no limit) or the pipe is written.
    WaitResult waitReadable(int fd, int timeoutMs) const { return wait(fd, false, timeoutMs); }
    /// The same for writability.
    WaitResult waitWritable(int fd, int timeoutMs) const { return wait(fd, true, timeoutMs); }
    /// Waits only for termination or the time-out: an interruptible sleep. True when terminated.
    bool sleep(int timeoutMs) const { return wait(-1, false, timeoutMs) == Terminated; }

    /// The pipe's read end, for callers that poll several descriptors themselves.
    int fd() const { return m_read.get(); }

private:
    WaitResult wait(int fd, bool forWriting, int timeoutMs) const;

    FileDescriptor m_read;
    FileDescriptor m_write;
    std::atomic<bool> m_terminated{false};
};

} // namespace Kestrel
