// Decodes arbitrary bytes as a chunked body, split where the input's first byte says, and checks that the payload
// never outgrows the framed bytes.
#include "sources/chunkeddecoder.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t piece = 1 + data[0] % 64;
    std::vector<unsigned char> body(data + 1, data + size);
    Kestrel::ChunkedDecoder decoder;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const std::int64_t n = std::min(piece, body.size() - at);
        const std::int64_t out = decoder.decodeInPlace(body.data() + at, n);
        if (out < 0 || out > n)
            __builtin_trap();
    }
    return 0;
}
