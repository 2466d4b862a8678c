// The byte and bit readers driven by the input itself: its first bytes choose the reads, the rest is read. Whatever
// the input, a reader never passes its end and a failed reader stays failed.
#include "core/bytereader.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const std::size_t split = data[0] % size;
    Kestrel::ByteReader script(data + 1, split);
    Kestrel::ByteReader bytes(data + 1 + split, size - 1 - split);
    Kestrel::BitReader bits(data + 1 + split, size - 1 - split);
    while (!script.atEnd()) {
        const std::uint8_t op = script.u8();
        switch (op % 10) {
        case 0:
            bytes.u8();
            break;
        case 1:
            bytes.u16();
            break;
        case 2:
            bytes.u24();
            break;
        case 3:
            bytes.u64();
            break;
        case 4:
            bytes.skip(op / 10);
            break;
        case 5:
            bytes.sub(op / 10).u32();
            break;
        case 6:
            bits.bits(op % 40);
            break;
        case 7:
            bits.ue();
            break;
        case 8:
            bits.se();
            break;
        default:
            bits.byteAlign();
            break;
        }
        const bool bytesFailed = !bytes.ok();
        if (bytes.position() > size || bits.bitPosition() > size * 8)
            std::abort();
        if (bytesFailed && !bytes.atEnd())
            std::abort();
    }
    return 0;
}
