#pragma once

#include <cstddef>
#include <cstdint>

namespace Kestrel {

/// Reads big-endian fields from a byte range without ever passing its end. A read past the end returns 0 (or null),
/// moves to the end and marks the reader failed for good, so a parser reads a whole header and checks `ok()` once.
class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size)
        : m_data(data)
        , m_size(data ? size : 0) {}

    bool ok() const { return !m_failed; }
    std::size_t position() const { return m_position; }
    std::size_t remaining() const { return m_size - m_position; }
    bool atEnd() const { return m_position == m_size; }
    /// The next unread byte; valid for `remaining()` bytes.
    const std::uint8_t* current() const { return m_data + m_position; }

    std::uint8_t u8() { return std::uint8_t(read(1)); }
    std::uint16_t u16() { return std::uint16_t(read(2)); }
    std::uint32_t u24() { return std::uint32_t(read(3)); }
    std::uint32_t u32() { return std::uint32_t(read(4)); }
    std::uint64_t u64() { return read(8); }
    /// The next byte without consuming it; 0 (and failed) at the end.
    std::uint8_t peekU8() {
        if (!need(1))
            return 0;
        return m_data[m_position];
    }

    /// Steps over `count` bytes.
    bool skip(std::size_t count) {
        if (!need(count))
            return false;
        m_position += count;
        return true;
    }
    /// `count` bytes to read in place, or null when fewer remain.
    const std::uint8_t* bytes(std::size_t count) {
        if (!need(count))
            return nullptr;
        const std::uint8_t* start = m_data + m_position;
        m_position += count;
        return start;
    }
    /// A reader over the next `count` bytes, consumed here; a failed one when fewer remain.
    ByteReader sub(std::size_t count) {
        const std::uint8_t* start = bytes(count);
        ByteReader reader(start, start ? count : 0);
        reader.m_failed = !start;
        return reader;
    }

private:
    bool need(std::size_t count) {
        if (m_failed || count > remaining()) {
            m_failed = true;
            m_position = m_size;
            return false;
        }
        return true;
    }
    std::uint64_t read(std::size_t count) {
        if (!need(count))
            return 0;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < count; ++i)
            value = value << 8 | m_data[m_position + i];
        m_position += count;
        return value;
    }

    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_position = 0;
    bool m_failed = false;
};

/// Reads bit fields, most significant bit first, with the same failure rule as `ByteReader`.
class BitReader {
public:
    BitReader(const std::uint8_t* data, std::size_t size)
        : m_data(data)
        , m_bits(data ? size * 8 : 0) {}

    bool ok() const { return !m_failed; }
    std::size_t bitsLeft() const { return m_bits - m_position; }
    std::size_t bitPosition() const { return m_position; }

    /// The next `count` bits (0 to 32) as an unsigned value.
    std::uint32_t bits(int count) {
        if (count < 0 || count > 32 || !need(std::size_t(count)))
            return 0;
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i, ++m_position)
            value = value << 1 | ((m_data[m_position / 8] >> (7 - m_position % 8)) & 1u);
        return value;
    }
    bool flag() { return bits(1) != 0; }
    bool skipBits(std::size_t count) {
        if (!need(count))
            return false;
        m_position += count;
        return true;
    }
    /// Moves to the next byte boundary.
    void byteAlign() { m_position = (m_position + 7) / 8 * 8 > m_bits ? m_bits : (m_position + 7) / 8 * 8; }

    /// An unsigned Exp-Golomb code (ue(v)); codes longer than 32 bits fail.
    std::uint32_t ue() {
        int zeros = 0;
        while (ok() && bits(1) == 0) {
            if (++zeros > 31) {
                m_failed = true;
                return 0;
            }
        }
        if (!ok())
            return 0;
        return std::uint32_t((std::uint64_t(1) << zeros) - 1 + bits(zeros));
    }
    /// A signed Exp-Golomb code (se(v)).
    std::int32_t se() {
        const std::uint32_t code = ue();
        return code & 1 ? std::int32_t((code + 1) / 2) : -std::int32_t(code / 2);
    }

private:
    bool need(std::size_t count) {
        if (m_failed || count > bitsLeft()) {
            m_failed = true;
            m_position = m_bits;
            return false;
        }
        return true;
    }

    const std::uint8_t* m_data;
    std::size_t m_bits;
    std::size_t m_position = 0;
    bool m_failed = false;
};

} // namespace Kestrel
