#pragma once

#include <QtGlobal>

namespace Kestrel {

/// The mask table shared by every bit reader: entry n has the n low bits set.
class BitStream {
public:
    static quint32 m_masks[33];
    /// Set once the table is complete; concurrent fillers write the same values.
    static bool m_maskInitialized;
    static void initializeMasks();
};

/// Thrown by value when a read asks for more than 32 bits or for more bits than remain.
class BitStreamException {};

/// Reads a byte buffer that it does not own, most significant bit first, one aligned 32-bit word at a time. It never
/// loads a byte beyond the end of the buffer.
class BitStreamReader {
public:
    BitStreamReader(const quint8* data, quint32 length);

    /// The next `n` (0 to 32) bits as a number; throws BitStreamException and changes nothing when `n` is above 32 or
    /// above the bits that remain.
    quint32 getBits(quint32 n) {
        if (n > 32 || n > m_unreadBits)
            throw BitStreamException();
        quint32 result;
        if (n <= m_cacheBits) {
            result = n == 0 ? 0 : (m_cache >> (m_cacheBits - n)) & BitStream::m_masks[n];
            m_cacheBits -= n;
        } else {
            const quint32 high = m_cache & BitStream::m_masks[m_cacheBits];
            const quint32 missing = n - m_cacheBits;
            loadNextWord();
            const quint32 low = m_cache >> (32 - missing);
            result = missing == 32 ? low : (high << missing) | low;
            m_cacheBits = 32 - missing;
        }
        m_unreadBits -= n;
        m_bitsRead += n;
        return result;
    }

    quint32 bitsRead() const { return m_bitsRead; }
    quint32 unreadBits() const { return m_unreadBits; }
    const quint8* start() const { return m_start; }

private:
    void loadNextWord();

    quint32 m_unreadBits;
    const quint8* m_word;
    const quint8* m_start;
    const quint8* m_end;
    quint32 m_cache = 0;
    quint32 m_cacheBits = 0;
    quint32 m_bitsRead = 0;
};

} // namespace Kestrel
