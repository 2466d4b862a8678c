#pragma once

#include <cstddef>
#include <cstdint>

namespace Kestrel {

/// The MPEG-2 CRC-32 of PSI sections (polynomial 0x04C11DB7, initial value 0xFFFFFFFF, no reflection, no final xor).
/// A whole section including its CRC field gives 0.
std::uint32_t crc32Mpeg2(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0xFFFFFFFFu);

} // namespace Kestrel
