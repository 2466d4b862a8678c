#pragma once

#include <cstdint>

namespace Kestrel {

/// The byte ring of the data paths: one writer fills it at the head, one reader drains it at the tail.
///
/// The storage is one shared-memory file mapped twice, back to back, so the free space after the head and the data
/// after the tail are each one contiguous run however they wrap: a writer hands `head()` and its free count straight
/// to read(), recv() or memcpy, and a reader parses straight from `tail()`.
///
/// No lock: a buffer shared between threads is guarded by its users' own mutex around every call. Callers keep the
/// contract: advanceTail takes -(free) to available bytes, advanceHead 0 to free bytes, as last reported.
class CircularBuffer {
public:
    /// Builds a ring of at least `size` bytes (a power of two, at least `minBufferSize()`, at most 2^30). Failure
    /// only leaves the buffer invalid.
    explicit CircularBuffer(int size);
    ~CircularBuffer();
    CircularBuffer(const CircularBuffer&) = delete;
    CircularBuffer& operator=(const CircularBuffer&) = delete;

    /// The larger of the page size and 16384.
    static int minBufferSize();
    /// The capacity a ring asked for `requested` bytes gets: the least power of two at or above it, at least
    /// `minBufferSize()`; a size beyond `kMaxBufferSize` is returned as it is (no ring has it). Callers that size a
    /// ring from a computed amount ask for this, which the ring takes without a word.
    static int capacityFor(int requested);
    /// The largest capacity a ring can have.
    static constexpr int kMaxBufferSize = 1 << 30;

    bool isValid() const { return m_base != nullptr; }
    /// The capacity in bytes.
    int size() const { return m_size; }

    /// Empties the ring; the bytes are not touched.
    void clear() {
        m_head = 0;
        m_tail = 0;
        m_used = 0;
    }

    /// The oldest unread byte; `*available` receives the number of unread bytes, which lie contiguously from there.
    unsigned char* tail(int* available) {
        *available = m_used;
        return m_base + m_tail;
    }
    const unsigned char* tail(int* available) const {
        *available = m_used;
        return m_base + m_tail;
    }
    /// Consumes n bytes. A negative n makes bytes read earlier, still intact in the free space, readable again.
    void advanceTail(int n) {
        m_tail = wrap(std::int64_t(m_size) + m_tail + n);
        m_used -= n;
    }

    /// Where the next byte goes; `*free` receives the free byte count, which lies contiguously from there.
    unsigned char* head(int* free) {
        *free = m_size - m_used;
        return m_base + m_head;
    }
    /// Commits n bytes written at the head. A negative n takes back bytes committed last that are still unread.
    void advanceHead(int n) {
        m_head = wrap(std::int64_t(m_head) + n);
        m_used += n;
    }

    /// Copies as much of `data` as fits in one copy and commits it; returns the count copied.
    int appendToHead(const unsigned char* data, int length);

private:
    int wrap(std::int64_t offset) const { return int(offset & (m_size - 1)); }

    unsigned char* m_base = nullptr; // first byte of the first view; null when invalid
    void* m_reservation = nullptr;   // three capacities of address space holding both views
    int m_size = 0;
    int m_head = 0;
    int m_tail = 0;
    int m_used = 0;
};

} // namespace Kestrel
