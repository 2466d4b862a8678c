#pragma once

#include "injectors/ts/psi.h"

#include <QElapsedTimer>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace Kestrel {

/// Descrambles an injector's transport stream in place, before it is demultiplexed, through the IPTV descrambler
/// that was ready when the injector was made.
///
/// SecureMedia takes every chunk as it is. For the daemon's descrambler a program map naming the descrambler's CA
/// system and a new CA PID starts a wait for the stream key: meanwhile the CA PID's packets, and once scrambled packets
/// appear every packet, are offered as control packets. When the key is ready (or the wait times out) whole chunks are
/// descrambled. Injecting thread only.
///
/// It also watches what leaves it: a stream whose scrambled packets no descrambler ever cleared (none enabled, none
/// reachable, or no key) cannot be played, and `undescrambled()` says so once they have gone on for longer than the
/// key wait allows. A stream that was descrambled once rides out a later outage (a daemon restarting) as long as the
/// key wait and its grace; one whose keys stopped for longer is lost as well.
class TsDescrambler {
public:
    static constexpr int kDefaultKeyWaitMs = 10000;
    /// How long scrambled packets may still leave untouched after the key wait before the stream is given up.
    static constexpr int kUndescrambledGraceMs = 2000;
    /// The most whole packets handed to the descrambler in one call.
    static constexpr std::size_t kMaxPacketsPerCall = 348;

    /// Uses the descrambler when it is enabled now; `keyWaitMs` -1 is the built-in default.
    explicit TsDescrambler(int keyWaitMs = -1);

    /// Limits the watch on scrambled packets to the PIDs for which `watched` is true (the streams being played, less
    /// those that another decryptor takes).
    void setWatched(std::function<bool(std::uint16_t pid)> watched) { m_watched = std::move(watched); }

    /// How long a new CA stream waits for its key; -1 is the built-in default. Before the injecting thread runs.
    void setKeyWait(int keyWaitMs) { m_keyWaitMs = keyWaitMs < 0 ? kDefaultKeyWaitMs : keyWaitMs; }
    /// Whether descrambling was on when the injector was made and has not been switched off.
    bool active() const { return m_enabled || m_secureMedia; }
    /// Whether the chunks must start at a packet and hold whole packets: the daemon's descrambler takes no other.
    bool wantsWholePackets() const { return m_enabled; }
    /// Switches descrambling off for good.
    void disable() {
        m_enabled = m_secureMedia = false;
        m_watching = false; // the scrambled bytes are wanted as they are
    }
    /// Looks for a CA descriptor of the descrambler's system in a new program map.
    void onPmt(const Ts::Pmt& pmt);
    /// Descrambles the whole packets at the start of `data` in place, as far as the key allows. Also called, with
    /// descrambling off, for the watch on scrambled packets.
    void process(std::uint8_t* data, std::size_t size);
    /// Whether scrambled packets left untouched for longer than the key wait and its grace, none ever cleared; or,
    /// after some were cleared, none since for longer than the key wait and its grace.
    bool undescrambled() const;
    /// Whether only scrambled packets, none cleared, have left so far: at the end of a file the stream is lost.
    bool nothingDescrambled() const { return m_watching && m_untouchedSeen && !m_clearedSeen; }
    /// Whether descrambling stopped before the end: the scrambled packets left untouched since the last cleared one.
    bool descramblingStopped() const { return m_watching && m_clearedSeen && m_untouchedRun; }
    /// Forgets the CA PID, so the next program map starts over (after a discontinuity or a seek).
    void reset();
    /// The CA PID in use; 0xFFFF none.
    std::uint16_t caPid() const { return m_caPid; }

private:
    void waitForKey(std::uint8_t* data, std::size_t packets);
    void descramble(std::uint8_t* data, std::size_t packets);
    void watch(std::size_t scrambledBefore, const std::uint8_t* data, std::size_t packets);
    std::size_t watchedScrambled(const std::uint8_t* data, std::size_t packets) const;

    bool m_enabled;     ///< the daemon's descrambler
    bool m_secureMedia; ///< SecureMedia, started before the injector was made
    int m_keyWaitMs;
    std::uint16_t m_caPid = 0xFFFF;
    bool m_waiting = false;
    bool m_scrambledSeen = false;
    QElapsedTimer m_waitClock;
    bool m_watching = true;
    std::function<bool(std::uint16_t)> m_watched;
    bool m_untouchedSeen = false;   ///< a scrambled packet left as it came
    bool m_clearedSeen = false;     ///< a scrambled packet came out clear
    QElapsedTimer m_untouchedClock; ///< since the first untouched packet, or the end of the key wait
    bool m_untouchedRun = false;    ///< scrambled packets left untouched since the last cleared one
    QElapsedTimer m_runClock;       ///< since the first packet of that run, or the end of the key wait
};

} // namespace Kestrel
