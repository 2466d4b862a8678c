// The time-shift writer's look at what it stores: PLC records unwrapped in place, then every packet searched for a
// presentation time stamp.
#include "network/timeshiftwriter.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> chunk(data, data + size);
    quint32 length = quint32(chunk.size());
    if (length > 0 && chunk[0] == 0xB8)
        length = Kestrel::TimeShift::Writer::unwrapPlcRecords(chunk.data(), length);
    if (length > chunk.size())
        __builtin_trap();
    // Exactly-sized copies, so that a read past a packet shows under the address sanitizer.
    for (quint32 at = 0; at + 188 <= length; at += 188) {
        const std::vector<std::uint8_t> packet(chunk.begin() + at, chunk.begin() + at + 188);
        const qint64 pts = Kestrel::TimeShift::Writer::packetPts(packet.data());
        if (pts >= (qint64(1) << 33))
            __builtin_trap();
    }
    return 0;
}
