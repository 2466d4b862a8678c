#pragma once

#include <cstddef>
#include <cstdint>

namespace Kestrel {
namespace Ts {

/// The offset of the last transport packet in `size` bytes at `data` that starts a video PES and is marked for
/// random access (a key frame, as multiplexers mark it); -1 when there is none. `marked` is set when any such packet
/// was seen, so that a caller can tell a stream that marks nothing from a stretch without a key frame.
std::ptrdiff_t lastKeyFrameStart(const std::uint8_t* data, std::size_t size, bool* marked = nullptr);

} // namespace Ts
} // namespace Kestrel
