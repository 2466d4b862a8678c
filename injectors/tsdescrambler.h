#pragma once

#include "injectors/ts/psi.h"

#include <QElapsedTimer>

#include <cstddef>
#include <cstdint>

namespace Kestrel {

/// Descrambles an injector's transport stream in place, before it is demultiplexed, through the IPTV descrambler
/// that was ready when the injector was made.
///
/// SecureMedia takes every chunk as it is. For the daemon's descrambler a program map naming the descrambler's CA
/// system and a new CA PID starts a wait for the stream key: meanwhile the CA PID's packets, and once scrambled packets
/// appear every packet, are offered as control packets. When the key is ready (or the wait times out) whole chunks are
/// descrambled. Injecting thread only.
class TsDescrambler {
public:
    static constexpr int kDefaultKeyWaitMs = 10000;
    /// The most whole packets handed to the descrambler in one call.
    static constexpr std::size_t kMaxPacketsPerCall = 348;

    /// Uses the descrambler when it is enabled now; `keyWaitMs` -1 is the built-in default.
    explicit TsDescrambler(int keyWaitMs = -1);

    /// Whether descrambling was on when the injector was made and has not been switched off.
    bool active() const { return m_enabled || m_secureMedia; }
    /// Switches descrambling off for good.
    void disable() { m_enabled = m_secureMedia = false; }
    /// Looks for a CA descriptor of the descrambler's system in a new program map.
    void onPmt(const Ts::Pmt& pmt);
    /// Descrambles the whole packets at the start of `data` in place, as far as the key allows.
    void process(std::uint8_t* data, std::size_t size);
    /// Forgets the CA PID, so the next program map starts over (after a discontinuity or a seek).
    void reset();
    /// The CA PID in use; 0xFFFF none.
    std::uint16_t caPid() const { return m_caPid; }

private:
    void waitForKey(std::uint8_t* data, std::size_t packets);
    void descramble(std::uint8_t* data, std::size_t packets);

    bool m_enabled;     ///< the daemon's descrambler
    bool m_secureMedia; ///< SecureMedia, started before the injector was made
    int m_keyWaitMs;
    std::uint16_t m_caPid = 0xFFFF;
    bool m_waiting = false;
    bool m_scrambledSeen = false;
    QElapsedTimer m_waitClock;
};

} // namespace Kestrel
