#pragma once

#include "mp4/ap4types.h"

#include <vector>

/// Writes bit fields most significant bit first, as MPEG headers and tables are laid out. A value wider than its
/// field keeps its low bits.
class AP4_BitWriter {
public:
    explicit AP4_BitWriter(AP4_Size sizeHint = 0) { m_data.reserve(sizeHint); }

    /// Appends the low `bitCount` bits of `value` (0 to 32 bits).
    void Write(AP4_UI32 value, unsigned int bitCount);
    /// Appends the low `bitCount` bits of a 64-bit value (0 to 64 bits).
    void Write64(AP4_UI64 value, unsigned int bitCount);

    const AP4_UI08* GetData() const { return m_data.data(); }
    /// Bytes begun so far; a partly written last byte counts, its free bits are 0.
    AP4_Size GetByteCount() const { return AP4_Size(m_data.size()); }
    AP4_UI64 GetBitCount() const { return m_bitCount; }

private:
    std::vector<AP4_UI08> m_data;
    AP4_UI64 m_bitCount = 0;
};
