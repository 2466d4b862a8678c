#include "kestrel/memfill.h"

#include <cstdint>

template void kestrel_memfill_template<unsigned int, unsigned int>(unsigned int*, unsigned int, int);

void (*kestrel_memfill32)(unsigned int*, unsigned int, int) = &kestrel_memfill_template<unsigned int, unsigned int>;
void (*kestrel_memfill16)(unsigned short*, unsigned short, int) = &kestrel_memfill16_default;

void kestrel_memfill16_default(unsigned short* destination, unsigned short value, int count) {
    if (count <= 0)
        return;
    if (count <= 2) {
        destination[0] = value;
        if (count == 2)
            destination[1] = value;
        return;
    }
    if (reinterpret_cast<std::uintptr_t>(destination) % 4 == 2) {
        *destination++ = value;
        --count;
    }
    const unsigned int pair = (unsigned int)value << 16 | value;
    kestrel_memfill32(reinterpret_cast<unsigned int*>(destination), pair, count / 2);
    if (count % 2)
        destination[count - 1] = value;
}

namespace Kestrel {

void kestrel_rectfill_uint32(unsigned int* buffer, int stride, int x, int y, int width, int height,
                             unsigned int color) {
    unsigned char* row = reinterpret_cast<unsigned char*>(buffer) + std::ptrdiff_t(y) * stride + std::ptrdiff_t(x) * 4;
    if (stride == width * 4) {
        kestrel_memfill32(reinterpret_cast<unsigned int*>(row), color, width * height);
        return;
    }
    for (int line = 0; line < height; ++line, row += stride)
        kestrel_memfill32(reinterpret_cast<unsigned int*>(row), color, width);
}

} // namespace Kestrel
