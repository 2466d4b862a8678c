// System time clocks: a monotonic clock with a rate, seeded by the first time stamp, 33 bits wide.
#include "datapath.h"

#include "nexus_stc_channel.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

using namespace nexus;
using SteadyClock = std::chrono::steady_clock;

// The time is not stored but computed from `base`, the time elapsed since `baseTime` and the rate
// increment / (prescale + 1). Whatever changes the rate or the position must therefore move `base`
// and `baseTime` together, under `mutex`, and tell the watchers after releasing it.
struct NEXUS_StcChannel {
    unsigned index = 0;
    NEXUS_StcChannelSettings settings{};
    std::mutex mutex; // guards the fields below
    bool seeded = false;
    uint64_t base = 0; // 90 kHz ticks at `baseTime`
    SteadyClock::time_point baseTime;
    unsigned increment = 1;
    unsigned prescale = 0;
    std::mutex watchMutex; // guards `watchers`; taken before a watcher's own lock, never under `mutex`
    std::vector<ClockWatcher*> watchers;

    // `watchMutex` stays held during the calls, so a watcher must not watch or unwatch this
    // channel from within `clockChanged`.
    void tellWatchers() {
        std::lock_guard<std::mutex> lock(watchMutex);
        for (ClockWatcher* watcher : watchers)
            watcher->clockChanged();
    }

    // Needs `mutex` held and a seeded clock. With base 1000, increment 1 and prescale 1, two
    // seconds give 90000 ticks, so the result is 91000; the mask wraps it at the modulus.
    uint64_t nowLocked() const {
        const double seconds = std::chrono::duration<double>(SteadyClock::now() - baseTime).count();
        const double ticks = seconds * 90000.0 * increment / (prescale + 1);
        return (base + uint64_t(ticks)) & (kPtsModulus - 1);
    }
};

namespace {

std::mutex g_registryMutex;
std::set<NEXUS_StcChannel*> g_channels;
const unsigned kStcChannels = 4;
/// How long after its seed the clock may still start earlier, and by how much at most (10 s of 90 kHz ticks).
constexpr auto kStartWindow = std::chrono::milliseconds(500);
constexpr int64_t kMaxStartLead = 10 * 90000;

} // namespace

namespace nexus {

// The first stamp sets an unseeded clock; later ones can only pull it back shortly after the
// start. With base 900000, a stamp of 855000 within the window is 45000 ticks earlier and becomes
// the new base, while 990000 is ignored. Each accepted stamp renews `baseTime`, so the window runs
// anew from there.
void stcSeed(NEXUS_StcChannel* stc, uint64_t pts) {
    {
        std::lock_guard<std::mutex> lock(stc->mutex);
        pts &= kPtsModulus - 1;
        if (stc->seeded) {
            // The clock starts at the earliest time stamp of the start, whichever decoder has it: sound that comes
            // before the pictures would otherwise be late behind a first picture that set the clock, and pour out at
            // once.
            const int64_t earlier = ptsDelta(pts, stc->base);
            const bool starting = SteadyClock::now() - stc->baseTime < kStartWindow;
            if (!starting || earlier <= 0 || earlier > kMaxStartLead)
                return;
        }
        stc->seeded = true;
        stc->base = pts;
        stc->baseTime = SteadyClock::now();
    }
    stc->tellWatchers();
}

// In auto mode, a stamp the clock has already passed sets the clock back to it; a stamp level with
// or ahead of the clock changes nothing, nor does any stamp in another mode or before the seed.
void stcLateStamp(NEXUS_StcChannel* stc, uint64_t pts) {
    {
        std::lock_guard<std::mutex> lock(stc->mutex);
        if (!stc->seeded || stc->settings.mode != NEXUS_StcChannelMode_eAuto || ptsDelta(stc->nowLocked(), pts) >= 0)
            return;
        stc->base = pts & (kPtsModulus - 1);
        stc->baseTime = SteadyClock::now();
    }
    stc->tellWatchers();
}

void stcWatch(NEXUS_StcChannel* stc, ClockWatcher* watcher) {
    // The registry lock is held throughout, so the channel cannot be closed between the lookup and
    // the use of its mutex. A closed channel's pointer is only compared, never followed.
    std::lock_guard<std::mutex> registry(g_registryMutex);
    if (!g_channels.count(stc))
        return;
    std::lock_guard<std::mutex> lock(stc->watchMutex);
    stc->watchers.push_back(watcher);
}

// Waits for a notification round in progress, so once this returns the channel no longer calls the
// watcher. After the channel has closed it does nothing.
void stcUnwatch(NEXUS_StcChannel* stc, ClockWatcher* watcher) {
    std::lock_guard<std::mutex> registry(g_registryMutex);
    if (!g_channels.count(stc))
        return;
    std::lock_guard<std::mutex> lock(stc->watchMutex);
    auto& w = stc->watchers;
    w.erase(std::remove(w.begin(), w.end(), watcher), w.end());
}

// `rate` is written even when the clock is unseeded and the result is false; `now` is then left
// untouched.
bool stcNow(NEXUS_StcChannel* stc, uint64_t* now, double* rate) {
    std::lock_guard<std::mutex> lock(stc->mutex);
    *rate = double(stc->increment) / (stc->prescale + 1);
    if (!stc->seeded)
        return false;
    *now = stc->nowLocked();
    return true;
}

void closeAllStcChannels() {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    for (NEXUS_StcChannel* c : g_channels)
        delete c;
    g_channels.clear();
}

} // namespace nexus

extern "C" {

void NEXUS_StcChannel_GetDefaultSettings(unsigned, NEXUS_StcChannelSettings* settings) {
    *settings = NEXUS_StcChannelSettings{};
    settings->timebase = NEXUS_Timebase_e0;
    settings->mode = NEXUS_StcChannelMode_eAuto;
    settings->autoMode.transportType = NEXUS_TransportType_eTs;
}

NEXUS_StcChannelHandle NEXUS_StcChannel_Open(unsigned index, const NEXUS_StcChannelSettings* settings) {
    if (enter("NEXUS_StcChannel_Open") || !NexusSim_IsPlatformUp() || index >= kStcChannels || !settings)
        return nullptr;
    if (settings->mode == NEXUS_StcChannelMode_ePcr && !settings->pcr.pidChannel)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_registryMutex);
    for (NEXUS_StcChannel* c : g_channels)
        if (c->index == index)
            return nullptr; // one owner per channel
    auto* channel = new NEXUS_StcChannel;
    channel->index = index;
    channel->settings = *settings;
    g_channels.insert(channel);
    return channel;
}

void NEXUS_StcChannel_Close(NEXUS_StcChannelHandle channel) {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    // A null, unknown or already closed handle is not in the registry and is ignored.
    if (g_channels.erase(channel))
        delete channel;
}

NEXUS_Error NEXUS_StcChannel_SetRate(NEXUS_StcChannelHandle channel, unsigned increment, unsigned prescale) {
    if (NEXUS_Error e = enter("NEXUS_StcChannel_SetRate"))
        return e;
    // At most 16 times normal speed: with prescale 1, an increment of 32 passes and 33 is refused.
    // An increment of 0 is allowed and freezes the clock.
    if (!channel || increment > 16 * (prescale + 1))
        return NEXUS_INVALID_PARAMETER;
    {
        std::lock_guard<std::mutex> lock(channel->mutex);
        if (channel->seeded) {
            // The time reached so far is fixed at the old rate first. Otherwise a clock ten
            // seconds past its base, at 900000 ticks, would jump to 1800000 when the rate doubles.
            channel->base = channel->nowLocked();
            channel->baseTime = SteadyClock::now();
        }
        channel->increment = increment;
        channel->prescale = prescale;
    }
    channel->tellWatchers();
    return NEXUS_SUCCESS;
}

NEXUS_Error NEXUS_StcChannel_Invalidate(NEXUS_StcChannelHandle channel) {
    if (NEXUS_Error e = enter("NEXUS_StcChannel_Invalidate"))
        return e;
    if (!channel)
        return NEXUS_INVALID_PARAMETER;
    {
        std::lock_guard<std::mutex> lock(channel->mutex);
        // The rate survives; the next seed is taken whatever its value, since the start window
        // applies only to a seeded clock.
        channel->seeded = false;
    }
    channel->tellWatchers();
    return NEXUS_SUCCESS;
}

bool NEXUS_StcChannel_GetStc(NEXUS_StcChannelHandle channel, uint64_t* stc) {
    double rate = 0;
    // False for a null channel or an unseeded clock, with `stc` left as it was.
    return channel && stcNow(channel, stc, &rate);
}

} // extern "C"
