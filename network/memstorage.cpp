#include "network/memstorage.h"

#include <new>

namespace Kestrel {

namespace {

/// Where the header of a block with `capacity` data bytes starts: behind the data, aligned for the header.
constexpr std::size_t headerOffset(quint32 capacity) {
    return (std::size_t(capacity) + alignof(Memstorage::Chunk) - 1) & ~(alignof(Memstorage::Chunk) - 1);
}

} // namespace

Memstorage::Memstorage(quint32 limit)
    : m_limit(limit) {}

Memstorage::~Memstorage() {
    clear();
}

void Memstorage::limit(quint32 bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_limit = bytes;
}

quint32 Memstorage::limit() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_limit;
}

quint32 Memstorage::allocated() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return quint32(m_allocated);
}

quint32 Memstorage::count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}

int Memstorage::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return int(m_free.size());
}

quint32 Memstorage::available() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return quint32(m_limit - m_allocated + m_cached);
}

Memstorage::Chunk* Memstorage::headerOf(unsigned char* data, quint32 capacity) {
    return reinterpret_cast<Chunk*>(data + headerOffset(capacity));
}

Memstorage::Chunk* Memstorage::makeBlock(quint32 capacity) {
    auto* data = static_cast<unsigned char*>(::operator new(headerOffset(capacity) + sizeof(Chunk), std::nothrow));
    if (!data)
        return nullptr;
    Chunk* chunk = new (headerOf(data, capacity)) Chunk;
    chunk->data = data;
    chunk->capacity = capacity;
    return chunk;
}

void Memstorage::freeBlock(Chunk* chunk) {
    unsigned char* data = chunk->data;
    chunk->~Chunk();
    ::operator delete(data);
}

Memstorage::Chunk* Memstorage::alloc(quint32 size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Among equal capacities the block put in last stands first (see dealloc), so lower_bound finds it.
    auto reuse = m_free.lower_bound(size);
    if (reuse != m_free.end() && size >= reuse->first / 2) {
        Chunk* chunk = headerOf(reuse->second, reuse->first);
        m_cached -= reuse->first;
        m_spareNodes.push_back(m_free.extract(reuse));
        chunk->length = 0;
        return chunk;
    }
    // 64-bit sums: a request near 4 GiB must not wrap past the limit. A request that does not fit makes room for
    // two of its size, so that the next one of the same size fits too without another eviction.
    if (m_allocated + size > m_limit) {
        while (!m_free.empty() && m_allocated + 2 * quint64(size) > m_limit) {
            auto smallest = m_free.begin();
            m_allocated -= smallest->first;
            m_cached -= smallest->first;
            --m_count;
            freeBlock(headerOf(smallest->second, smallest->first));
            m_free.erase(smallest);
        }
        if (m_allocated + size > m_limit)
            return nullptr;
    }
    Chunk* chunk = makeBlock(size);
    if (!chunk)
        return nullptr;
    chunk->owner = this;
    ++m_count;
    m_allocated += size;
    return chunk;
}

void Memstorage::dealloc(Chunk* chunk) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_allocated + chunk->capacity > m_limit) {
        m_allocated -= chunk->capacity;
        --m_count;
        freeBlock(chunk);
        return;
    }
    const auto hint = m_free.lower_bound(chunk->capacity);
    if (m_spareNodes.empty()) {
        m_free.emplace_hint(hint, chunk->capacity, chunk->data);
    } else {
        FreeList::node_type node = std::move(m_spareNodes.back());
        m_spareNodes.pop_back();
        node.key() = chunk->capacity;
        node.mapped() = chunk->data;
        m_free.insert(hint, std::move(node));
    }
    m_cached += chunk->capacity;
}

void Memstorage::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_free)
        freeBlock(headerOf(entry.second, entry.first));
    m_free.clear();
    m_spareNodes.clear();
    m_allocated = 0;
    m_count = 0;
    m_cached = 0;
}

ChunkShrPtr allocChunk(Memstorage& pool, quint32 size) {
    Memstorage::Chunk* chunk = pool.alloc(size);
    if (!chunk)
        return ChunkShrPtr();
    return ChunkShrPtr(chunk);
}

} // namespace Kestrel
