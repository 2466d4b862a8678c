#pragma once

#include <QtGlobal>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace Kestrel {

/// A bounded pool of byte blocks for received stream data. Freed blocks stay in a free list while the pool could
/// still hold a second block of their size, and serve later requests of at least half their capacity, so a steady
/// stream of equal datagrams settles without heap traffic.
///
/// Thread-safe: one mutex guards everything, and nothing is called out of the pool under it but the heap.
class Memstorage {
public:
    /// The header of one block. It lies behind the data area, aligned, in the same heap allocation.
    struct Chunk {
        Memstorage* owner = nullptr;
        unsigned char* data = nullptr;
        quint32 capacity = 0;           ///< bytes of the data area
        quint32 length = 0;             ///< bytes filled from the start of the data area; 0 when handed out
        std::atomic<int> references{0}; ///< held by ChunkShrPtr
    };

    explicit Memstorage(quint32 limit);
    ~Memstorage();
    Memstorage(const Memstorage&) = delete;
    Memstorage& operator=(const Memstorage&) = delete;

    void limit(quint32 bytes);
    quint32 limit() const;
    /// Capacity of every existing block, handed out or cached.
    quint32 allocated() const;
    /// Number of existing blocks.
    quint32 count() const;
    /// Number of blocks in the free list.
    int size() const;
    /// Bytes that could still be handed out, cached blocks counted as free.
    quint32 available() const;

    /// A chunk of at least `size` bytes with length 0; null when the limit leaves no room or the heap is exhausted.
    Chunk* alloc(quint32 size);
    /// Takes a chunk back; only the deleter of ChunkShrPtr calls it.
    void dealloc(Chunk* chunk);
    /// Frees the free list and resets the pool. No block may be handed out.
    void clear();

private:
    static Chunk* makeBlock(quint32 capacity);
    static Chunk* headerOf(unsigned char* data, quint32 capacity);
    static void freeBlock(Chunk* chunk);

    mutable std::mutex m_mutex; // guards everything below
    quint32 m_limit;
    quint64 m_allocated = 0;
    quint32 m_count = 0;
    quint64 m_cached = 0;
    using FreeList = std::multimap<quint32, unsigned char*>;
    FreeList m_free;                               // capacity -> data; the last put in stands first among equals
    std::vector<FreeList::node_type> m_spareNodes; // nodes of blocks handed out, for their return without the heap
};

/// A shared chunk: the last release gives the block back to its pool, in whichever thread that happens. The count
/// lives in the block's header, so sharing a chunk costs no allocation.
class ChunkShrPtr {
public:
    ChunkShrPtr() = default;
    ChunkShrPtr(std::nullptr_t) {}
    ChunkShrPtr(const ChunkShrPtr& other)
        : m_chunk(other.m_chunk) {
        retain();
    }
    ChunkShrPtr(ChunkShrPtr&& other) noexcept
        : m_chunk(other.m_chunk) {
        other.m_chunk = nullptr;
    }
    ChunkShrPtr& operator=(ChunkShrPtr other) noexcept {
        std::swap(m_chunk, other.m_chunk);
        return *this;
    }
    ~ChunkShrPtr() { release(); }

    Memstorage::Chunk* data() const { return m_chunk; }
    Memstorage::Chunk* operator->() const { return m_chunk; }
    Memstorage::Chunk& operator*() const { return *m_chunk; }
    explicit operator bool() const { return m_chunk != nullptr; }
    bool isNull() const { return m_chunk == nullptr; }
    void reset() { ChunkShrPtr().swap(*this); }
    void swap(ChunkShrPtr& other) noexcept { std::swap(m_chunk, other.m_chunk); }
    bool operator==(const ChunkShrPtr& other) const { return m_chunk == other.m_chunk; }
    bool operator!=(const ChunkShrPtr& other) const { return m_chunk != other.m_chunk; }

private:
    friend ChunkShrPtr allocChunk(Memstorage& pool, quint32 size);
    explicit ChunkShrPtr(Memstorage::Chunk* chunk)
        : m_chunk(chunk) {
        retain();
    }
    void retain() {
        if (m_chunk)
            m_chunk->references.fetch_add(1, std::memory_order_relaxed);
    }
    void release() {
        if (m_chunk && m_chunk->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
            m_chunk->owner->dealloc(m_chunk);
        m_chunk = nullptr;
    }

    Memstorage::Chunk* m_chunk = nullptr;
};

/// A shared chunk of at least `size` bytes from `pool`; null when the pool has no room.
ChunkShrPtr allocChunk(Memstorage& pool, quint32 size);

} // namespace Kestrel
