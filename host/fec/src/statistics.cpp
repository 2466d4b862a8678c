// Viewing statistics of one receiver: counts datagrams, bytes and transport-stream continuity errors of the channel
// being watched, notices when the signal goes and comes back, and hands messages to the registered send function.
#include "raptor_core.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

uint32_t STATMSG_CHANNEL_START = 1;
uint32_t STATMSG_CHANNEL_STOP = 2;
uint32_t STATMSG_KEEP_ALIVE = 3;
uint32_t STATMSG_KEEP_ALIVE_NO_SIGNAL = 4;
uint32_t STATMSG_NO_SIGNAL = 5;
uint32_t STATMSG_SIGNAL_RESTORED = 6;

namespace {

constexpr unsigned kTsPacket = 188;
constexpr unsigned kPids = 8192;
constexpr unsigned kNoSignalSeconds = 3;
constexpr unsigned kKeepAliveSeconds = 30;
constexpr char kMessageMagic[4] = {'K', 'S', 'T', 'M'};

void putBe16(unsigned char* p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void putBe32(unsigned char* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

} // namespace

// Counters of one channel plus the link to the decoder whose repair figures they include. A
// channel opens with the first datagram after startPending was set and lasts until a forced change
// clears active; the timer counts only in between.
struct SpyContext {
    std::mutex lock; // guards everything below; never held while the send function runs
    FecDecoderContext* fec = nullptr;
    int (*send)(unsigned char*, int, void*) = nullptr;
    void* sendUser = nullptr;
    void (*tick)(void*) = nullptr;
    void* tickUser = nullptr;
    // Raised before use, so the first message carries 1. It runs on across channels.
    uint32_t sequence = 0;

    bool active = false;      // datagrams of the current channel were counted
    bool startPending = true; // the next datagram opens a channel
    uint32_t sender = 0, group = 0;
    uint32_t datagrams = 0, continuityErrors = 0;
    uint64_t bytes = 0;
    // Repaired and lost datagrams of the channel: what repair contexts linked earlier in it counted, and the linked
    // one's counts when the channel started or it was linked, from which it has counted since.
    uint32_t repairedBefore = 0, lostBefore = 0;
    uint32_t fecRepairedBase = 0, fecLostBase = 0;
    uint32_t seconds = 0, bitsThisSecond = 0, bitRate = 0;
    bool heardThisSecond = false;
    uint32_t silentSeconds = 0, sinceKeepAlive = 0;
    bool noSignal = false;
    // Last continuity counter seen for each PID, -1 before the first.
    int8_t continuity[kPids];

    // The decoder's counters outlive a channel, so only their growth since the base counts. The
    // unsigned difference stays right when they wrap.
    uint32_t repaired() const { return repairedBefore + (fec ? fec->repaired - fecRepairedBase : 0); }
    uint32_t lost() const { return lostBefore + (fec ? fec->lost - fecLostBase : 0); }

    // Counts from `next` on, keeping what the channel counted so far.
    void link(FecDecoderContext* next) {
        if (next == fec)
            return;
        // Both totals are folded in while fec still points to the old decoder, which must
        // therefore still exist here. If it grew from 10 to 14, 4 is kept; a new one linked at 7
        // and now at 9 brings the total to 6.
        repairedBefore = repaired();
        lostBefore = lost();
        fec = next;
        fecRepairedBase = fec ? fec->repaired : 0;
        fecLostBase = fec ? fec->lost : 0;
    }

    // Leaves active, startPending, the addresses and the message sequence alone, so it can zero
    // the figures in the middle of a channel. The caller holds the lock, except during allocation.
    void resetChannel() {
        datagrams = continuityErrors = 0;
        bytes = 0;
        repairedBefore = lostBefore = 0;
        fecRepairedBase = fec ? fec->repaired : 0;
        fecLostBase = fec ? fec->lost : 0;
        seconds = bitsThisSecond = bitRate = 0;
        heardThisSecond = false;
        silentSeconds = sinceKeepAlive = 0;
        noSignal = false;
        std::memset(continuity, -1, sizeof continuity);
    }

    // Takes a snapshot and uses up a sequence number, so the caller holds the lock and calls it at
    // the point whose figures the message should show.
    std::vector<unsigned char> message(uint32_t type) {
        std::vector<unsigned char> m(SPY_MESSAGE_SIZE, 0);
        std::memcpy(m.data(), kMessageMagic, 4);
        putBe16(&m[4], SPY_MESSAGE_SIZE);
        putBe32(&m[6], ++sequence);
        putBe32(&m[10], type);
        const uint32_t fields[7] = {datagrams, uint32_t(bytes), continuityErrors, repaired(), lost(), seconds, bitRate};
        for (int i = 0; i < 7; ++i)
            putBe32(&m[14 + 4 * i], fields[i]);
        std::memcpy(&m[42], &group, 4); // addresses stay in network order
        putBe16(&m[46], fec ? 1 : 0);
        std::memcpy(&m[48], &sender, 4);
        return m;
    }

    void countContinuity(const unsigned char* data, unsigned length) {
        // A trailing piece shorter than a packet is left out; a full datagram of 1316 bytes gives
        // seven packets.
        for (unsigned at = 0; at + kTsPacket <= length; at += kTsPacket) {
            const unsigned char* p = data + at;
            if (p[0] != 0x47)
                continue;
            const unsigned pid = ((p[1] & 0x1F) << 8) | p[2];
            if (pid == 0x1FFF || !(p[3] & 0x10))
                continue; // null packets and packets without payload carry no count
            const int8_t cc = int8_t(p[3] & 0x0F);
            const int8_t last = continuity[pid];
            // The flags byte p[5] belongs to the adaptation field only when that field is present
            // and its length p[4] is above zero. A signalled discontinuity permits any jump.
            const bool discontinuity = (p[3] & 0x20) && p[4] > 0 && (p[5] & 0x80);
            // After 15 the counter must go to 0; a repeated 15 passes as a duplicate packet. A
            // jump from 15 to 2 counts as one error, however many packets are gone.
            if (last >= 0 && !discontinuity && cc != ((last + 1) & 0x0F) && cc != last)
                ++continuityErrors;
            continuity[pid] = cc;
        }
    }
};

namespace {

using Outbox = std::vector<std::vector<unsigned char>>;

// Copies the callback under the lock and calls it after unlocking, so the send function may itself
// call into this context. Without a registered function the messages are dropped, though their
// sequence numbers are spent.
void deliver(SpyContext* ctx, Outbox& outbox) {
    int (*send)(unsigned char*, int, void*);
    void* user;
    {
        std::lock_guard<std::mutex> guard(ctx->lock);
        send = ctx->send;
        user = ctx->sendUser;
    }
    if (!send)
        return;
    for (auto& m : outbox)
        send(m.data(), int(m.size()), user);
}

} // namespace

extern "C" {

void init_msg(unsigned char* buffer, int region, const unsigned char* mac, uint32_t ipv4) {
    if (!buffer)
        return;
    std::memset(buffer, 0, 75);
    std::memcpy(buffer, "KSID", 4);
    buffer[4] = 1;
    putBe16(buffer + 5, uint32_t(region));
    // Without a MAC address its six bytes stay zero.
    if (mac)
        std::memcpy(buffer + 7, mac, 6);
    std::memcpy(buffer + 13, &ipv4, 4); // as given: network order
}

SpyContext* spyAllocContext(FecDecoderContext* fec) {
    auto* ctx = new (std::nothrow) SpyContext;
    if (!ctx)
        return nullptr;
    ctx->fec = fec;
    // Must follow the fec assignment, as it takes the decoder's present counts as the base. It
    // also gives the continuity table its first values.
    ctx->resetChannel();
    return ctx;
}

// The linked decoder is not owned and stays with its creator.
void spyFreeContext(SpyContext* ctx) {
    delete ctx;
}

void registerStatSend(SpyContext* ctx, int (*send)(unsigned char*, int, void*), void* user) {
    if (!ctx)
        return;
    std::lock_guard<std::mutex> guard(ctx->lock);
    ctx->send = send;
    ctx->sendUser = user;
}

void registerTimerTick(SpyContext* ctx, void (*tick)(void*), void* user) {
    if (!ctx)
        return;
    std::lock_guard<std::mutex> guard(ctx->lock);
    ctx->tick = tick;
    ctx->tickUser = user;
}

void spyStatTimer(SpyContext* ctx) {
    if (!ctx)
        return;
    Outbox outbox;
    void (*tick)(void*) = nullptr;
    void* tickUser = nullptr;
    {
        std::lock_guard<std::mutex> guard(ctx->lock);
        tick = ctx->tick;
        tickUser = ctx->tickUser;
        if (ctx->active) {
            ++ctx->seconds;
            // This is a rate in bit/s only because the timer runs once a second.
            ctx->bitRate = ctx->bitsThisSecond;
            ctx->bitsThisSecond = 0;
            // The equality test reports a silence once, at its third silent tick; the fourth and
            // later ones add no message.
            if (ctx->heardThisSecond) {
                ctx->silentSeconds = 0;
            } else if (++ctx->silentSeconds == kNoSignalSeconds) {
                ctx->noSignal = true;
                outbox.push_back(ctx->message(STATMSG_NO_SIGNAL));
            }
            ctx->heardThisSecond = false;
            // Comes after the silence check, so a keep-alive due in the same tick already has the
            // no-signal type.
            if (++ctx->sinceKeepAlive >= kKeepAliveSeconds) {
                ctx->sinceKeepAlive = 0;
                outbox.push_back(ctx->message(ctx->noSignal ? STATMSG_KEEP_ALIVE_NO_SIGNAL : STATMSG_KEEP_ALIVE));
            }
        }
    }
    deliver(ctx, outbox);
    // Runs outside the lock and after the messages went out, even when no channel is active.
    if (tick)
        tick(tickUser);
}

void spyStat(SpyContext* ctx, uint32_t sender, uint32_t group, const unsigned char* data, unsigned length) {
    if (!ctx || !data)
        return;
    Outbox outbox;
    {
        std::lock_guard<std::mutex> guard(ctx->lock);
        ctx->sender = sender;
        if (ctx->startPending) {
            ctx->startPending = false;
            ctx->active = true;
            ctx->group = group;
            // Resetting first makes the start message report zeros. It also clears noSignal, so a
            // new channel does not announce a restored signal as well.
            ctx->resetChannel();
            outbox.push_back(ctx->message(STATMSG_CHANNEL_START));
        }
        if (ctx->noSignal) {
            ctx->noSignal = false;
            outbox.push_back(ctx->message(STATMSG_SIGNAL_RESTORED));
        }
        // Counting follows the messages, so a restored-signal message shows the figures before
        // this datagram.
        ++ctx->datagrams;
        ctx->bytes += length;
        ctx->bitsThisSecond += length * 8;
        ctx->heardThisSecond = true;
        ctx->silentSeconds = 0;
        ctx->countContinuity(data, length);
    }
    deliver(ctx, outbox);
}

void spyForceChannelChange(SpyContext* ctx, uint32_t sender, uint32_t group, const unsigned char* data) {
    if (!ctx)
        return;
    Outbox outbox;
    {
        std::lock_guard<std::mutex> guard(ctx->lock);
        // The stop message is built before the addresses are overwritten, so it still names the
        // old channel. A second change without data in between sends nothing.
        if (ctx->active)
            outbox.push_back(ctx->message(STATMSG_CHANNEL_STOP));
        ctx->active = false;
        ctx->startPending = true;
        ctx->sender = sender;
        ctx->group = group;
    }
    deliver(ctx, outbox);
}

void spyPushKeepalive(SpyContext* ctx) {
    if (!ctx)
        return;
    Outbox outbox;
    {
        std::lock_guard<std::mutex> guard(ctx->lock);
        if (ctx->active) {
            // Restarts the interval, so the timer's next keep-alive is a full 30 ticks away.
            ctx->sinceKeepAlive = 0;
            outbox.push_back(ctx->message(ctx->noSignal ? STATMSG_KEEP_ALIVE_NO_SIGNAL : STATMSG_KEEP_ALIVE));
        }
    }
    deliver(ctx, outbox);
}

void spyPlcDetected(SpyContext* ctx, FecDecoderContext* fec) {
    if (!ctx)
        return;
    std::lock_guard<std::mutex> guard(ctx->lock);
    // Totals gathered so far survive the change of decoder; a null one unlinks, and messages then
    // report repair as not in use.
    ctx->link(fec);
}

void spyPlcReset(SpyContext* ctx) {
    if (!ctx)
        return;
    std::lock_guard<std::mutex> guard(ctx->lock);
    // Unlinking reads the old decoder's counters, so it has to happen before that decoder is
    // freed.
    ctx->link(nullptr);
}

void spyResetContext(SpyContext* ctx) {
    if (!ctx)
        return;
    std::lock_guard<std::mutex> guard(ctx->lock);
    // The channel stays open: counting restarts from zero without a stop or start message.
    ctx->resetChannel();
}

} // extern "C"
