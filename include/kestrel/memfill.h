#pragma once

#include "global.h"

/// Stores `count` copies of `value` into consecutive elements from `destination`; nothing when count <= 0.
template <typename T, typename V>
void kestrel_memfill_template(T* destination, V value, int count) {
    if (count <= 0)
        return;
    for (int rest = count % 8; rest > 0; --rest)
        *destination++ = T(value);
    for (int groups = count / 8; groups > 0; --groups) {
        destination[0] = T(value);
        destination[1] = T(value);
        destination[2] = T(value);
        destination[3] = T(value);
        destination[4] = T(value);
        destination[5] = T(value);
        destination[6] = T(value);
        destination[7] = T(value);
        destination += 8;
    }
}

extern template KESTREL_EXPORT void kestrel_memfill_template<unsigned int, unsigned int>(unsigned int*, unsigned int,
                                                                                         int);

extern "C" {
/// The 32-bit fill used by every fill of the library; an application may replace it with a faster one.
KESTREL_EXPORT extern void (*kestrel_memfill32)(unsigned int* destination, unsigned int value, int count);
/// The 16-bit fill; initially `kestrel_memfill16_default`.
KESTREL_EXPORT extern void (*kestrel_memfill16)(unsigned short* destination, unsigned short value, int count);
/// 16-bit fill that turns pairs of pixels into 32-bit stores through `kestrel_memfill32`.
KESTREL_EXPORT void kestrel_memfill16_default(unsigned short* destination, unsigned short value, int count);
}

namespace Kestrel {
/// Fills a rectangle of 32-bit pixels; `stride` is the row pitch in bytes.
KESTREL_EXPORT void kestrel_rectfill_uint32(unsigned int* buffer, int stride, int x, int y, int width, int height,
                                            unsigned int color);
} // namespace Kestrel
