#pragma once

#include "core/filedescriptor.h"

#include <QtGlobal>

#include <ctime>

namespace Kestrel {

namespace TimeShift {

/// 90 kHz counts, the clock of the time-shift index.
constexpr quint64 kTicksPerSecond = 90000;

/// A monotonic time as 90 kHz counts.
inline quint64 toTicks(const timespec& time) {
    return quint64(time.tv_sec) * kTicksPerSecond + quint64(time.tv_nsec) * kTicksPerSecond / 1000000000u;
}

/// Now on the monotonic clock in 90 kHz counts; 0 when the clock cannot be read.
inline quint64 nowTicks() {
    timespec now{};
    return clock_gettime(CLOCK_MONOTONIC, &now) == 0 ? toTicks(now) : 0;
}

/// The time-shift file. Every failing call throws its errno as an int; a short read is returned, not thrown.
class File {
public:
    File() = default;
    File(const char* path, int flags, unsigned int mode) { open(path, flags, mode); }

    void open(const char* path, int flags, unsigned int mode);
    void close() { m_fd.reset(); }
    bool isOpen() const { return m_fd.isValid(); }

    /// Bytes written; may be fewer than `size` when the disk fills.
    int write(const void* data, int size);
    /// Bytes read at `offset`, fewer at the end of the file.
    int read(void* data, int size, qint64 offset);
    qint64 pos() const;
    qint64 pos(qint64 offset);
    qint64 rewind() { return pos(0); }

private:
    FileDescriptor m_fd;
};

} // namespace TimeShift

} // namespace Kestrel
