// Looks for the end of a response header in arbitrary bytes that arrive in pieces whose sizes the input's first byte
// sets, and checks that the pieces find the same end as one plain search over all of it, as soon as it is in.
#include "sources/httpengine_p.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

int plainSearch(const std::uint8_t* data, int size) {
    for (int i = 0; i + 1 < size; ++i) {
        if (data[i] != '\n')
            continue;
        if (data[i + 1] == '\n')
            return i + 2;
        if (i + 2 < size && data[i + 1] == '\r' && data[i + 2] == '\n')
            return i + 3;
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > (1 << 20))
        return 0;
    const int piece = 1 + data[0] % 16;
    const std::uint8_t* bytes = data + 1;
    const int total = int(size - 1);
    const int expected = plainSearch(bytes, total);
    int scan = 0;
    int found = 0;
    int arrived = 0;
    while (found == 0 && arrived < total) {
        arrived = std::min(total, arrived + piece);
        found = Kestrel::findHeaderEnd(bytes, arrived, &scan);
        if (scan < 0 || scan > arrived)
            __builtin_trap();
        // An end already in the arrived bytes must be reported now, not with a later piece.
        if (found == 0 && plainSearch(bytes, arrived) != 0)
            __builtin_trap();
    }
    if (found != expected)
        __builtin_trap();
    return 0;
}
