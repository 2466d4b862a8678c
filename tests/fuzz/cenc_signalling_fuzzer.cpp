// The CA descriptor, ECM and 'pssh' parsers on arbitrary bytes, whole and from every odd start: nothing may be read
// outside the bytes and nothing may throw.
#include "cas/cencsignalling.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int length = int(size > 65536 ? 65536 : size);
    for (int skip = 0; skip < 4 && skip <= length; ++skip) {
        Cenc::Descriptor descriptor;
        descriptor.deserialize(data + skip, length - skip);
        Cenc::ECM ecm;
        ecm.deserialize(data + skip, length - skip);
        Cenc::PSSH pssh;
        if (pssh.deserialize(data + skip, length - skip) && pssh.data.size() != int(pssh.data_size))
            __builtin_trap();
    }
    return 0;
}
