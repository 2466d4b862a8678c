#pragma once

#include "injectors/ts/tspacket.h"

#include <QHash>

#include <array>
#include <cstdint>

namespace Kestrel {

/// Tells the last datagrams of a play that a new PLAY replaced from the new play's first ones. A server sends the
/// old play until it takes the request, and may go on a little after its reply: datagrams of the old play can wait
/// in the socket, or come, after the reply has been read. They go on with the stream read before them: every
/// packet's continuity counter follows the last of its PID, and a PES that starts in them follows the stamps of its
/// PID. The new play starts elsewhere in the asset. Receiving thread only.
class OldPlayTail {
public:
    /// The widest steps between the stamps of neighbouring PES of one stream: on by a second (sound may come in
    /// long PES), back by a quarter (pictures in decoding order, a few frames apart).
    static constexpr std::int64_t kStepOnTicks = 90000;
    static constexpr std::int64_t kStepBackTicks = 22500;
    /// One second: the most of the old play taken for its tail, counted in its stamps from where the reply found
    /// it. A new play that starts so near that it seems to go on with the old one is not dropped for longer.
    static constexpr std::int64_t kSpanTicks = 90000;

    /// Takes in `size` bytes of whole transport packets that only the old play can have sent, or that are the new
    /// play's: the stream a tail would go on with.
    void follow(const std::uint8_t* data, int size);
    /// Whether `size` bytes of whole transport packets, read after the reply, go on with the stream followed so
    /// far; if so they are followed too. Padding alone goes with them; other packets that cannot be judged (of no
    /// PID seen before) do not.
    bool isOldPlay(const std::uint8_t* data, int size);

private:
    static constexpr std::int8_t kUnknown = -1;
    using Continuity = std::array<std::int8_t, Ts::kMaxPid + 1>; ///< by PID, of the last packet
    using Stamps = QHash<std::uint16_t, std::int64_t>;           ///< by PID, of the last PES with one (90 kHz)

    bool goesOn(const std::uint8_t* data, int size) const;
    static Continuity unknownContinuity();

    Continuity m_continuity = unknownContinuity();
    Stamps m_stamps;
    bool m_inTail = false; ///< isOldPlay has dropped a datagram since the last follow
    Stamps m_tailFrom;     ///< the stamps when the tail began
};

} // namespace Kestrel
