// The data path: playpumps demultiplex into packets, PID channels hand them to the decoders that listen, and the
// decoders present against their STC channel.
//
// Lock order: playpump data mutex -> decoder queue mutex -> STC mutex. Callbacks are posted, never run, under them.
#pragma once

#include "objects.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace nexus {

constexpr uint64_t kPtsModulus = uint64_t(1) << 33;
constexpr int64_t kNoPts = -1;

// 33-bit time stamps: the signed distance from `from` to `to`, across the wrap.
inline int64_t ptsDelta(uint64_t from, uint64_t to) {
    int64_t d = int64_t((to - from) & (kPtsModulus - 1));
    return d >= int64_t(kPtsModulus / 2) ? d - int64_t(kPtsModulus) : d;
}

// One PES packet's payload with its time stamp (kNoPts when it had none), its decoding time stamp where the header
// carries one apart from the time stamp, and the time stamp of the PES that followed it on its stream when that was
// already known (the start that ended it).
struct Packet {
    std::vector<uint8_t> data;
    int64_t pts = kNoPts;
    int64_t dts = kNoPts;
    int64_t nextPts = kNoPts;
};
using PacketPtr = std::shared_ptr<const Packet>;

// A decoder listening on a PID channel. Called with the playpump's data mutex held.
class PacketListener {
public:
    virtual ~PacketListener() = default;
    virtual bool full() const = 0;
    virtual void push(const PacketPtr& packet) = 0;
    virtual void flush() = 0;  // drop what is queued
    virtual void ranDry() = 0; // the source paused, perhaps only for a while: tell of the underflow
    virtual void drain() = 0;  // the source ended (its writer said so): show what the decoder still holds
};

// A decoder's link to its PID channel. Closing the playpump (or the channel) first unlinks the decoders still on it,
// so a decoder stopped later finds nothing to detach from.
struct ListenerLink {
    NEXUS_PidChannel* channel = nullptr; // guarded by the attach mutex in playpump.cpp
};
void attachListener(NEXUS_PidChannel* channel, PacketListener* listener, ListenerLink* link);
void detachListener(PacketListener* listener, ListenerLink* link);
// A listener that was full has made room: its playpump takes bytes again at once. Called with no data-path lock held.
void listenerMadeRoom(ListenerLink* link);

// STC channels.
void stcSeed(NEXUS_StcChannel* stc, uint64_t pts);
// A picture or sound frame stamped `pts` came after its time: a clock seeded from the time stamps is set back to
// it, as a decoder's time-stamp error does on the box, so that what follows is presented at its pace from there.
// A clock already at or behind `pts` stays.
void stcLateStamp(NEXUS_StcChannel* stc, uint64_t pts);
// The clock now, 33 bits; false while unseeded. `rate` gets increment / (prescale + 1) as a double.
bool stcNow(NEXUS_StcChannel* stc, uint64_t* now, double* rate);
// Told when a clock is set, started, stopped or invalidated: a decoder waiting on a stopped clock sleeps until then.
// Called with no lock of the clock held. `stcUnwatch` returns once no call to the watcher is under way; both do
// nothing on a clock already closed.
class ClockWatcher {
public:
    virtual void clockChanged() = 0;

protected:
    ~ClockWatcher() = default;
};
void stcWatch(NEXUS_StcChannel* stc, ClockWatcher* watcher);
void stcUnwatch(NEXUS_StcChannel* stc, ClockWatcher* watcher);
void closeAllStcChannels();

void closeAllPlaypumps();
void closeAllDecoders();
void closeAllAudioDecoders();

bool presentImmediately();
// The presentation setting changed: decoders waiting on a stopped clock look again.
void wakeWaitingDecoders();
bool consumeWithoutDecoding();

} // namespace nexus
