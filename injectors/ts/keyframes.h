#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace Kestrel {
namespace Ts {

/// A video PES that starts in a packet marked for random access (a key frame, as multiplexers mark it).
struct KeyFrame {
    std::int64_t at = -1;  ///< the packet's offset, -1 when none was found
    std::int64_t pts = -1; ///< its time stamp, -1 when it carries none
};

/// The last key frame in `size` bytes at `data`, whose time stamp is at or before `atOrBeforePts` on the 33-bit
/// clock unless that is -1 (any key frame, stamped or not), of the video stream on `pid` unless that is -1 (any).
/// `marked` is set when any video PES start of it was marked at all, so that a caller can tell a stream that marks
/// nothing from a stretch without a key frame. A stream of several programmes has a clock for each: the stamps of
/// one say nothing of another's.
KeyFrame lastKeyFrame(const std::uint8_t* data, std::size_t size, std::int64_t atOrBeforePts = -1,
                      bool* marked = nullptr, int pid = -1);

/// The offset of the last key frame in `size` bytes at `data`, -1 when there is none.
std::ptrdiff_t lastKeyFrameStart(const std::uint8_t* data, std::size_t size, bool* marked = nullptr);

/// The search for the key frame a start begins with, in a file or a recording: windows that end at `end` and
/// reach back from `near`, 1 MiB and twice as far each time up to 64 MiB (groups of pictures of seconds at
/// 90 Mbit/s), never before `floor`. A stream that marks no key frame within the first 16 MiB marks none.
struct KeyFrameSearch {
    static constexpr std::int64_t kFirstWindowBytes = 1024 * 1024;
    static constexpr std::int64_t kLastWindowBytes = 64 * 1024 * 1024;
    static constexpr std::int64_t kUnmarkedBytes = 16 * 1024 * 1024;

    /// Reads `size` bytes from `offset` on (fewer at the end, none on a failure).
    std::function<QByteArray(std::int64_t offset, std::int64_t size)> read;
    std::int64_t floor = 0; ///< the earliest offset searched: the start of the file, or of its stretch on one clock
    std::int64_t near = 0;  ///< where the windows reach back from
    std::int64_t end = 0;   ///< where every window ends
    std::int64_t atOrBeforePts = -1; ///< as for lastKeyFrame
    int pid = -1;                    ///< as for lastKeyFrame: the picture stream of the programme played

    struct Result {
        KeyFrame key;              ///< offset in the stream searched
        bool marked = false;       ///< some key frame was marked in the bytes read
        bool reachedFloor = false; ///< the widest window read began at `floor`
    };
    /// The last key frame of the first window that holds one.
    Result run() const;
};

} // namespace Ts
} // namespace Kestrel
