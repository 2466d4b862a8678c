/*
 * Builds the doubly mapped storage of the ring and does the one copying write. The constructor
 * settles the capacity, creates a nameless file of that size, reserves address space and lays two
 * views of the file into it. A step that fails with a return logs a warning and leaves `m_base`
 * null, which is how callers learn that the ring is invalid.
 */
#include "core/circularbuffer.h"

#include <QDebug>

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kestrel {

namespace {

constexpr int kMinimumSize = 16384;

int chooseCapacity(int requested) {
    const int minimum = CircularBuffer::minBufferSize();
    if (requested < minimum) {
        qWarning("CircularBuffer::CircularBuffer: circular buffer can't be less than one memory page");
        return minimum;
    }
    // A power of two has a single bit set, so clearing its lowest bit leaves 0; 24576 (0x6000)
    // leaves 0x4000 and is rounded up to 32768. The mask in wrap() works only for such sizes.
    if (requested & (requested - 1)) {
        qWarning("CircularBuffer::CircularBuffer: circular buffer size must be power of 2");
        return CircularBuffer::capacityFor(requested);
    }
    return requested;
}

} // namespace

int CircularBuffer::capacityFor(int requested) {
    // 64 bits wide, because a request above 2^30 doubles this to 2^31, which an int can't hold.
    std::int64_t capacity = minBufferSize();
    while (capacity < requested)
        capacity <<= 1;
    return capacity > kMaxBufferSize ? requested : int(capacity);
}

int CircularBuffer::minBufferSize() {
    return qMax(getpagesize(), kMinimumSize);
}

CircularBuffer::CircularBuffer(int size)
    : m_size(chooseCapacity(size)) {
    // Only a request above 2^30 still fails this test, since capacityFor() hands it back
    // unrounded.
    if (m_size & (m_size - 1)) {
        qWarning() << Q_FUNC_INFO << "circular buffer can't be more than" << kMaxBufferSize << "bytes";
        return;
    }
    const std::size_t capacity = std::size_t(m_size);

    char name[256];
    std::strncpy(name, "/dev/shm/ring-buffer-XXXXXX", sizeof name);
    name[sizeof name - 1] = '\0';

    struct stat status;
    if (stat("/dev/shm", &status) != 0) {
        qWarning() << Q_FUNC_INFO << "Missing directory /dev/shm. Creating it ...";
        mkdir("/dev/shm", 01777);
    }

    const int fd = mkstemp(name);
    if (fd < 0) {
        qWarning() << Q_FUNC_INFO << "failed to generate temporary file:" << std::strerror(errno);
        return;
    }
    // The open descriptor, and later the mappings, keep the file alive without its name, so
    // nothing stays behind in the directory however the process ends.
    if (unlink(name) != 0) {
        qWarning() << Q_FUNC_INFO << "failed to unlink file";
        close(fd);
        return;
    }
    // The new file is empty, and touching a mapped page beyond a file's end raises SIGBUS.
    if (ftruncate(fd, off_t(capacity)) != 0) {
        qWarning() << Q_FUNC_INFO << "failed to truncate file";
        close(fd);
        return;
    }

    // Rounding the start up to a multiple of the capacity skips less than one capacity, so three
    // always leave room for two views. With capacity 0x10000, a start ending in 0x5000 moves up by
    // 0xB000.
    void* reservation = mmap(nullptr, 3 * capacity, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reservation == MAP_FAILED) {
        qWarning() << Q_FUNC_INFO << "failed to mmap:" << std::strerror(errno);
        close(fd);
        return;
    }
    m_reservation = reservation;

    // Aligning the window to the capacity keeps both views on page boundaries inside the reservation.
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(reservation);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an address inside the reservation, rounded up
    unsigned char* base = reinterpret_cast<unsigned char*>((start + capacity - 1) & ~std::uintptr_t(capacity - 1));

    const char* const views[] = {"first", "second"};
    for (int view = 0; view < 2; ++view) {
        unsigned char* wanted = base + view * capacity;
        // MAP_FIXED replaces whatever is mapped at the address, which here is only the
        // reservation. Both views map the file from offset 0 as shared, so a byte written through
        // one shows in the other.
        void* mapped = mmap(wanted, capacity, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
        if (mapped != wanted) {
            const char* reason = mapped == MAP_FAILED ? std::strerror(errno) : "does not overlap initial mapping";
            qWarning() << Q_FUNC_INFO << "failed to mmap" << views[view] << "mapping on file" << name << ":" << reason;
            // One unmapping of the whole reservation removes both views too; the destructor has nothing left.
            if (munmap(m_reservation, 3 * capacity) != 0)
                qWarning().nospace() << Q_FUNC_INFO << " failed to unmmap " << views[view] << " mapping "
                                     << static_cast<void*>(base);
            m_reservation = nullptr;
            close(fd);
            return;
        }
    }
    // Set only once both views exist, as isValid() tests this pointer.
    m_base = base;

    if (close(fd) != 0)
        qWarning() << Q_FUNC_INFO << "failed to close file";
}

CircularBuffer::~CircularBuffer() {
    if (m_reservation && munmap(m_reservation, 3 * std::size_t(m_size)) != 0)
        qWarning() << Q_FUNC_INFO << "failed to unmmap" << m_reservation << ":" << std::strerror(errno);
}

// One memcpy is enough even across the end: in a ring of 16384 with the head at 16000, 500 bytes
// run 116 into the second view, and advanceHead() wraps the head to 116. `length` must not be
// negative.
int CircularBuffer::appendToHead(const unsigned char* data, int length) {
    int free = 0;
    unsigned char* destination = head(&free);
    const int count = qMin(free, length);
    std::memcpy(destination, data, std::size_t(count));
    advanceHead(count);
    return count;
}

} // namespace Kestrel
