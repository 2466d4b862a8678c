#include "cas/bitstreamreader.h"

#include <cstdint>

namespace Kestrel {

quint32 BitStream::m_masks[33];
bool BitStream::m_maskInitialized = false;

void BitStream::initializeMasks() {
    for (int n = 0; n < 32; ++n)
        m_masks[n] = (quint32(1) << n) - 1;
    m_masks[32] = 0xFFFFFFFFu;
    m_maskInitialized = true;
}

namespace {

/// The bytes of [from, end) up to four, as a big-endian number in the high-order bits; `count` receives how many.
quint32 loadWord(const quint8* from, std::uintptr_t end, quint32 maxBytes, quint32& count) {
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(from);
    count = at >= end ? 0 : quint32(qMin<std::uintptr_t>(maxBytes, end - at));
    quint32 word = 0;
    for (quint32 i = 0; i < count; ++i)
        word |= quint32(from[i]) << (24 - 8 * i);
    return word;
}

} // namespace

BitStreamReader::BitStreamReader(const quint8* data, quint32 length)
    : m_unreadBits(data ? 8 * length : 0)
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the 32-bit word that holds the first byte
    , m_word(reinterpret_cast<const quint8*>(reinterpret_cast<std::uintptr_t>(data) & ~std::uintptr_t(3)))
    , m_start(data)
    , m_end(data ? data + length : data) {
    if (!BitStream::m_maskInitialized)
        BitStream::initializeMasks();
    if (!data)
        return;
    // The first load stops at the next word boundary, so every later one reads a whole aligned word.
    const quint32 toBoundary = 4 - quint32(reinterpret_cast<std::uintptr_t>(data) & 3);
    quint32 count = 0;
    const quint32 word = loadWord(data, reinterpret_cast<std::uintptr_t>(m_end), toBoundary, count);
    m_cache = count ? word >> (32 - 8 * count) : 0;
    m_cacheBits = 8 * count;
}

void BitStreamReader::loadNextWord() {
    m_word += 4;
    quint32 count = 0;
    m_cache = loadWord(m_word, reinterpret_cast<std::uintptr_t>(m_end), 4, count);
}

} // namespace Kestrel
