#include "network/timeshiftfile.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace Kestrel {

namespace TimeShift {

void File::open(const char* path, int flags, unsigned int mode) {
    const int fd = ::open(path, flags | O_CLOEXEC | O_LARGEFILE, mode);
    if (fd < 0)
        throw int(errno);
    m_fd.reset(fd);
}

int File::write(const void* data, int size) {
    ssize_t written;
    do {
        written = ::write(m_fd.get(), data, std::size_t(size));
    } while (written < 0 && errno == EINTR);
    if (written < 0)
        throw int(errno);
    return int(written);
}

int File::read(void* data, int size, qint64 offset) {
    ssize_t got;
    do {
        got = ::pread(m_fd.get(), data, std::size_t(size), off_t(offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        throw int(errno);
    return int(got);
}

qint64 File::pos() const {
    const off_t at = ::lseek(m_fd.get(), 0, SEEK_CUR);
    if (at < 0)
        throw int(errno);
    return qint64(at);
}

qint64 File::pos(qint64 offset) {
    const off_t at = ::lseek(m_fd.get(), off_t(offset), SEEK_SET);
    if (at < 0)
        throw int(errno);
    return qint64(at);
}

} // namespace TimeShift

} // namespace Kestrel
