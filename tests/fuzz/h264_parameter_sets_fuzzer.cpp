// The H.264 readers on arbitrary RBSPs: an SPS, a PPS and a slice header are read from the same bytes, and a slice
// is written back with the sets read into a buffer the input sizes. No read or write may leave its buffer, and a
// failed parse must leave its structure cleared.
#include "kestrel/h264.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

template <typename T>
bool isCleared(const T& value) {
    static const T zero = [] {
        T z;
        std::memset(&z, 0, sizeof z);
        return z;
    }();
    return std::memcmp(&value, &zero, sizeof value) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    std::vector<unsigned char> bytes(data + 1, data + size);
    const unsigned n = unsigned(bytes.size());
    _H264_SPS sps;
    _H264_PPS pps;
    _H264_SLICE slice;
    if (h264_read_sps(bytes.data(), n, &sps) < 0 && !isCleared(sps))
        std::abort();
    if (h264_read_pps(bytes.data(), n, &pps) < 0 && !isCleared(pps))
        std::abort();
    const int read = h264_read_slice(bytes.data(), n, &sps, &pps, data[0] & 1, &slice);
    if (read == -1 && !isCleared(slice))
        std::abort();

    std::vector<unsigned char> out(data[0] % 200);
    const int written =
        h264_write_slice(&slice, &sps, &pps, data[0] >> 6, (data[0] & 1) ? 5 : 1, out.data(), out.size());
    if (written > int(out.size()))
        std::abort();
    return 0;
}
