// Playpumps: a ring the host writes into, with back-pressure, and a demultiplexer thread per playpump that turns the
// bytes into packets for the PID channels.
#include "datapath.h"

#include "nexus_playpump.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>

using namespace nexus;

namespace {

constexpr size_t kDefaultFifoSize = 1024 * 1024;
constexpr size_t kChunk = 64 * 1024; // bytes the demultiplexer takes from the ring at once
constexpr size_t kTsPacket = 188;
constexpr auto kIdleBeforeDry = std::chrono::milliseconds(250); // the source ran dry: end the open packet
// Bytes wait for listeners to make room: they say when they do, and the playpump looks again after this anyway.
constexpr auto kRoomPoll = std::chrono::milliseconds(1000);
// Bytes written this soon after a take are gathered, up to a quarter of the ring, before the next take, as a DMA
// engine moves bursts: a writer far ahead of the decoders wakes the demultiplexer once per burst instead of once per
// write, and a write after a quiet spell is taken at once.
constexpr auto kGatherWindow = std::chrono::milliseconds(2);

std::atomic<bool> g_presentImmediately{false};
std::atomic<bool> g_consumeWithoutDecoding{false};

bool isPesStreamId(uint8_t id) {
    return id == 0xBD || (id >= 0xC0 && id <= 0xEF);
}

uint64_t readPts(const uint8_t* p) {
    return (uint64_t(p[0] & 0x0E) << 29) | (uint64_t(p[1]) << 22) | (uint64_t(p[2] & 0xFE) << 14) |
           (uint64_t(p[3]) << 7) | (uint64_t(p[4]) >> 1);
}

// The time stamp in the PES header at the start of `size` bytes at `p`; kNoPts without one, or when it is not there.
int64_t pesHeaderPts(const uint8_t* p, size_t size) {
    if (size < 14 || p[0] != 0 || p[1] != 0 || p[2] != 1 || (p[6] & 0xC0) != 0x80 || !(p[7] & 0x80) || p[8] < 5)
        return kNoPts;
    return int64_t(readPts(p + 9));
}

// A whole, plausible PES header at `p` (at least 9 bytes and its header data there).
bool plausiblePesHeader(const uint8_t* p, size_t available) {
    if (available < 9 || p[0] != 0 || p[1] != 0 || p[2] != 1 || !isPesStreamId(p[3]))
        return false;
    if ((p[6] & 0xC0) != 0x80)
        return false;
    const unsigned flags = p[7] >> 6;
    const unsigned headerLength = p[8];
    if (flags == 1 || headerLength > 64 || available < 9 + headerLength)
        return false;
    if (flags == 2)
        return headerLength >= 5 && (p[9] >> 4) == 2 && (p[9] & 1) && (p[11] & 1) && (p[13] & 1);
    if (flags == 3)
        return headerLength >= 10 && (p[9] >> 4) == 3 && (p[9] & 1) && (p[14] >> 4) == 1;
    return true;
}

} // namespace

struct NEXUS_PidChannel {
    NEXUS_Playpump* playpump = nullptr;
    unsigned pid = 0;
    std::vector<PacketListener*> listeners; // guarded by the playpump's data mutex
    std::vector<ListenerLink*> links;       // guarded by g_attachMutex
    std::vector<uint8_t> tsPes;             // transport stream: the PES being assembled
};

struct NEXUS_Playpump {
    unsigned index = 0;
    NEXUS_PlaypumpSettings settings{}; // guarded by Sim::mutex
    std::mutex mutex;                  // data: everything below
    NEXUS_TransportType transport = NEXUS_TransportType_eTs;
    std::condition_variable wake;
    std::vector<uint8_t> ring;
    size_t readPos = 0;
    size_t writePos = 0;
    size_t fill = 0;
    size_t lastRegion = 0;
    bool started = false;
    bool stop = false;
    bool demuxWaiting = false;   // the demultiplexer sleeps on `wake`: a write must wake it ...
    bool demuxGathering = false; // ... once the ring holds a burst (gatherLimit())
    bool writerStarved = false;  // a writer found no room since the last data-ready callback
    bool playOutPending = false; // the writer said its data ends here: drain the decoders once the ring is empty
    uint64_t bytesPlayed = 0;
    std::vector<NEXUS_PidChannel*> channels;
    std::vector<uint8_t> parse; // bytes taken from the ring, not yet a whole packet
    std::thread thread;

    size_t gatherLimit() const { return std::min(ring.size(), std::max(kChunk, ring.size() / 4)); }

    bool listenersReady() const {
        bool any = false;
        for (NEXUS_PidChannel* c : channels)
            for (PacketListener* l : c->listeners) {
                if (l->full())
                    return false;
                any = true;
            }
        return any;
    }

    void run();
    void demultiplex(bool end);
    void parsePes(bool end);
    void parseTs();
    void deliverPes(NEXUS_PidChannel* only, const uint8_t* pes, size_t size, int64_t nextPts = kNoPts);
    void deliver(NEXUS_PidChannel* channel, const PacketPtr& packet);
    void drainListeners();
    void tellListenersDry();
    void notifyData();
};

namespace {

std::mutex g_registryMutex;
std::set<NEXUS_Playpump*> g_playpumps;
std::mutex g_attachMutex; // links between decoders and PID channels; taken before a playpump's data mutex

// Unlinks the decoders still on `channel` and frees it; g_attachMutex held.
void deleteChannel(NEXUS_PidChannel* channel) {
    for (ListenerLink* link : channel->links)
        link->channel = nullptr;
    delete channel;
}

} // namespace

void NEXUS_Playpump::notifyData() {
    NEXUS_CallbackDesc desc;
    {
        std::lock_guard<std::recursive_mutex> lock(sim().mutex);
        desc = settings.dataCallback;
    }
    sim().callbacks.post(desc, this, true);
}

void NEXUS_Playpump::run() {
    std::unique_lock<std::mutex> lock(mutex);
    bool drained = true;
    std::chrono::steady_clock::time_point lastTake;
    auto ready = [&] { return started && fill > 0 && (consumeWithoutDecoding() || listenersReady()); };
    while (!stop) {
        if (playOutPending && fill == 0) {
            playOutPending = false;
            demultiplex(true);
            drainListeners();
            drained = true;
            continue;
        }
        if (!ready()) {
            // Woken by a write, a start, an attach, a detach, a listener that made room or a stop. Times out to end the
            // stream once the source ran dry; the wait for room times out only in case a wake went astray.
            const bool idle = started && fill == 0 && !drained;
            const bool waitingForRoom = started && fill > 0;
            auto wakes = [&] { return stop || ready() || (playOutPending && fill == 0); };
            demuxWaiting = true;
            bool woken = true;
            if (idle || waitingForRoom)
                woken = wake.wait_for(lock, idle ? kIdleBeforeDry : kRoomPoll, wakes);
            else
                wake.wait(lock, wakes);
            demuxWaiting = false;
            if (!woken && idle && fill == 0) {
                demultiplex(true);
                tellListenersDry();
                drained = true;
            }
            continue;
        }
        if (fill < gatherLimit()) {
            const auto due = lastTake + kGatherWindow;
            if (std::chrono::steady_clock::now() < due) {
                demuxWaiting = demuxGathering = true;
                wake.wait_until(lock, due, [&] { return stop || fill >= gatherLimit(); });
                demuxWaiting = demuxGathering = false;
                continue; // stopped, flushed or filled meanwhile: look again
            }
        }
        lastTake = std::chrono::steady_clock::now();
        const bool consume = consumeWithoutDecoding();
        const size_t n = std::min({kChunk, fill, ring.size() - readPos});
        if (!consume)
            parse.insert(parse.end(), ring.begin() + long(readPos), ring.begin() + long(readPos + n));
        readPos = (readPos + n) % ring.size();
        fill -= n;
        bytesPlayed += n;
        if (fill == 0 && lastRegion == 0)
            readPos = writePos = 0; // the whole ring is one free region again (none is handed out)
        drained = false;
        if (writerStarved) { // only a writer that found no room waits for the data-ready callback
            writerStarved = false;
            lock.unlock();
            notifyData();
            lock.lock();
        }
        if (!consume)
            demultiplex(false);
    }
}

void NEXUS_Playpump::demultiplex(bool end) {
    switch (transport) {
    case NEXUS_TransportType_eTs:
        parseTs();
        if (end)
            for (NEXUS_PidChannel* c : channels)
                if (!c->tsPes.empty()) {
                    std::vector<uint8_t> pes;
                    pes.swap(c->tsPes);
                    deliverPes(c, pes.data(), pes.size());
                }
        break;
    case NEXUS_TransportType_eEs: {
        auto packet = std::make_shared<Packet>();
        packet->data.swap(parse);
        for (NEXUS_PidChannel* c : channels)
            deliver(c, packet);
        break;
    }
    default:
        parsePes(end);
        break;
    }
}

void NEXUS_Playpump::parsePes(bool end) {
    size_t pos = 0;
    const uint8_t* p = parse.data();
    const size_t size = parse.size();
    for (;;) {
        while (pos + 4 <= size && !(p[pos] == 0 && p[pos + 1] == 0 && p[pos + 2] == 1 && isPesStreamId(p[pos + 3])))
            ++pos;
        if (pos + 6 > size)
            break;
        const size_t length = (size_t(p[pos + 4]) << 8) | p[pos + 5];
        size_t packetEnd = 0;
        if (length) {
            if (pos + 6 + length > size)
                break;
            packetEnd = pos + 6 + length;
        } else {
            // Unbounded: it ends where the next whole, plausible PES header begins.
            size_t next = pos + 9;
            while (next + 4 <= size && !plausiblePesHeader(p + next, size - next))
                ++next;
            if (next + 4 > size) {
                if (!end)
                    break;
                next = size;
            }
            packetEnd = next;
        }
        deliverPes(nullptr, p + pos, packetEnd - pos);
        pos = packetEnd;
    }
    if (end)
        pos = size;
    parse.erase(parse.begin(), parse.begin() + long(std::min(pos, size)));
}

void NEXUS_Playpump::parseTs() {
    size_t pos = 0;
    const uint8_t* p = parse.data();
    while (pos + kTsPacket <= parse.size()) {
        if (p[pos] != 0x47) {
            ++pos; // resynchronise
            continue;
        }
        const uint8_t* ts = p + pos;
        pos += kTsPacket;
        const unsigned pid = ((ts[1] & 0x1F) << 8) | ts[2];
        const bool unitStart = ts[1] & 0x40;
        const unsigned adaptation = (ts[3] >> 4) & 3;
        size_t offset = 4;
        if (adaptation & 2)
            offset += 1 + size_t(ts[4]);
        if (!(adaptation & 1) || offset >= kTsPacket)
            continue;
        for (NEXUS_PidChannel* c : channels) {
            if (c->pid != pid)
                continue;
            if (unitStart && !c->tsPes.empty()) {
                std::vector<uint8_t> pes;
                pes.swap(c->tsPes);
                deliverPes(c, pes.data(), pes.size(), pesHeaderPts(ts + offset, kTsPacket - offset));
            }
            if (unitStart || !c->tsPes.empty())
                c->tsPes.insert(c->tsPes.end(), ts + offset, ts + kTsPacket);
        }
    }
    parse.erase(parse.begin(), parse.begin() + long(pos));
}

void NEXUS_Playpump::deliverPes(NEXUS_PidChannel* only, const uint8_t* pes, size_t size, int64_t nextPts) {
    if (size < 9)
        return;
    const uint8_t id = pes[3];
    auto packet = std::make_shared<Packet>();
    size_t payload = 6;
    if ((pes[6] & 0xC0) == 0x80) {
        payload = 9 + size_t(pes[8]);
        if (payload > size)
            return;
        if ((pes[7] & 0x80) && pes[8] >= 5)
            packet->pts = int64_t(readPts(pes + 9));
        if ((pes[7] & 0xC0) == 0xC0 && pes[8] >= 10)
            packet->dts = int64_t(readPts(pes + 14));
    }
    if (payload > size)
        return;
    packet->nextPts = nextPts;
    packet->data.assign(pes + payload, pes + size);
    for (NEXUS_PidChannel* c : channels)
        if (only ? c == only : (c->pid == id || c->pid == 0))
            deliver(c, packet);
}

void NEXUS_Playpump::deliver(NEXUS_PidChannel* channel, const PacketPtr& packet) {
    for (PacketListener* l : channel->listeners)
        l->push(packet);
}

void NEXUS_Playpump::drainListeners() {
    for (NEXUS_PidChannel* c : channels)
        for (PacketListener* l : c->listeners)
            l->drain();
}

void NEXUS_Playpump::tellListenersDry() {
    for (NEXUS_PidChannel* c : channels)
        for (PacketListener* l : c->listeners)
            l->ranDry();
}

namespace nexus {

void attachListener(NEXUS_PidChannel* channel, PacketListener* listener, ListenerLink* link) {
    std::lock_guard<std::mutex> attach(g_attachMutex);
    std::lock_guard<std::mutex> lock(channel->playpump->mutex);
    channel->listeners.push_back(listener);
    channel->links.push_back(link);
    link->channel = channel;
    channel->playpump->wake.notify_all();
}

void listenerMadeRoom(ListenerLink* link) {
    std::lock_guard<std::mutex> attach(g_attachMutex);
    if (NEXUS_PidChannel* channel = link->channel) {
        std::lock_guard<std::mutex> lock(channel->playpump->mutex);
        if (channel->playpump->demuxWaiting && !channel->playpump->demuxGathering)
            channel->playpump->wake.notify_one();
    }
}

void detachListener(PacketListener* listener, ListenerLink* link) {
    std::lock_guard<std::mutex> attach(g_attachMutex);
    NEXUS_PidChannel* channel = link->channel;
    if (!channel)
        return;
    std::lock_guard<std::mutex> lock(channel->playpump->mutex);
    auto& l = channel->listeners;
    l.erase(std::remove(l.begin(), l.end(), listener), l.end());
    auto& k = channel->links;
    k.erase(std::remove(k.begin(), k.end(), link), k.end());
    link->channel = nullptr;
    channel->playpump->wake.notify_all(); // a full listener gone may leave the others ready
}

bool presentImmediately() {
    return g_presentImmediately.load(std::memory_order_relaxed);
}

bool consumeWithoutDecoding() {
    return g_consumeWithoutDecoding.load(std::memory_order_relaxed);
}

void closeAllPlaypumps() {
    std::vector<NEXUS_Playpump*> open;
    {
        std::lock_guard<std::mutex> lock(g_registryMutex);
        open.assign(g_playpumps.begin(), g_playpumps.end());
    }
    for (NEXUS_Playpump* p : open)
        NEXUS_Playpump_Close(p);
}

} // namespace nexus

extern "C" {

void NEXUS_Playpump_GetDefaultOpenSettings(NEXUS_PlaypumpOpenSettings* settings) {
    settings->fifoSize = kDefaultFifoSize;
}

NEXUS_PlaypumpHandle NEXUS_Playpump_Open(unsigned index, const NEXUS_PlaypumpOpenSettings* settings) {
    if (enter("NEXUS_Playpump_Open") || !NexusSim_IsPlatformUp())
        return nullptr;
    const size_t size = settings ? settings->fifoSize : kDefaultFifoSize;
    if (size < kTsPacket)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_registryMutex);
    for (NEXUS_Playpump* p : g_playpumps)
        if (p->index == index)
            return nullptr;
    auto* pp = new NEXUS_Playpump;
    pp->index = index;
    pp->ring.assign(size, 0);
    pp->settings.transportType = NEXUS_TransportType_eTs;
    pp->thread = std::thread([pp] { pp->run(); });
    g_playpumps.insert(pp);
    return pp;
}

void NEXUS_Playpump_Close(NEXUS_PlaypumpHandle playpump) {
    {
        std::lock_guard<std::mutex> lock(g_registryMutex);
        if (!g_playpumps.erase(playpump))
            return;
    }
    {
        std::lock_guard<std::mutex> lock(playpump->mutex);
        playpump->stop = true;
    }
    playpump->wake.notify_all();
    playpump->thread.join();
    sim().callbacks.cancel(playpump);
    std::lock_guard<std::mutex> attach(g_attachMutex);
    for (NEXUS_PidChannel* c : playpump->channels)
        deleteChannel(c);
    delete playpump;
}

void NEXUS_Playpump_GetSettings(NEXUS_PlaypumpHandle playpump, NEXUS_PlaypumpSettings* settings) {
    std::lock_guard<std::recursive_mutex> lock(sim().mutex);
    *settings = playpump ? playpump->settings : NEXUS_PlaypumpSettings{};
}

NEXUS_Error NEXUS_Playpump_SetSettings(NEXUS_PlaypumpHandle playpump, const NEXUS_PlaypumpSettings* settings) {
    if (!playpump || !settings)
        return NEXUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> data(playpump->mutex);
    if (playpump->started && settings->transportType != playpump->transport)
        return NEXUS_NOT_SUPPORTED;
    playpump->transport = settings->transportType;
    std::lock_guard<std::recursive_mutex> lock(sim().mutex);
    playpump->settings = *settings;
    return NEXUS_SUCCESS;
}

NEXUS_Error NEXUS_Playpump_Start(NEXUS_PlaypumpHandle playpump) {
    if (NEXUS_Error e = enter("NEXUS_Playpump_Start"))
        return e;
    if (!playpump)
        return NEXUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(playpump->mutex);
    if (playpump->started)
        return NEXUS_NOT_AVAILABLE;
    playpump->started = true;
    playpump->wake.notify_all();
    return NEXUS_SUCCESS;
}

void NEXUS_Playpump_Stop(NEXUS_PlaypumpHandle playpump) {
    if (!playpump)
        return;
    std::lock_guard<std::mutex> lock(playpump->mutex);
    playpump->started = false;
    playpump->readPos = playpump->writePos = playpump->fill = 0;
    playpump->parse.clear();
    playpump->playOutPending = false;
}

NEXUS_Error NEXUS_Playpump_GetBuffer(NEXUS_PlaypumpHandle playpump, void** buffer, size_t* size) {
    if (NEXUS_Error e = enter("NEXUS_Playpump_GetBuffer"))
        return e;
    if (!playpump || !buffer || !size)
        return NEXUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(playpump->mutex);
    const size_t capacity = playpump->ring.size();
    size_t region = 0;
    if (playpump->fill < capacity)
        region = playpump->writePos >= playpump->readPos ? capacity - playpump->writePos
                                                         : playpump->readPos - playpump->writePos;
    playpump->lastRegion = region;
    if (region == 0)
        playpump->writerStarved = true;
    *buffer = playpump->ring.data() + playpump->writePos;
    *size = region;
    return NEXUS_SUCCESS;
}

NEXUS_Error NEXUS_Playpump_WriteComplete(NEXUS_PlaypumpHandle playpump, size_t skip, size_t amount) {
    if (NEXUS_Error e = enter("NEXUS_Playpump_WriteComplete"))
        return e;
    if (!playpump)
        return NEXUS_INVALID_PARAMETER;
    if (skip)
        return NEXUS_NOT_SUPPORTED;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(playpump->mutex);
        if (amount > playpump->lastRegion)
            return NEXUS_INVALID_PARAMETER;
        playpump->writePos = (playpump->writePos + amount) % playpump->ring.size();
        playpump->fill += amount;
        playpump->lastRegion -= amount;
        wake = playpump->started && playpump->demuxWaiting &&
               (!playpump->demuxGathering || playpump->fill >= playpump->gatherLimit());
    }
    if (wake) // outside the lock: the woken demultiplexer does not block on it at once
        playpump->wake.notify_one();
    return NEXUS_SUCCESS;
}

NEXUS_Error NEXUS_Playpump_Flush(NEXUS_PlaypumpHandle playpump) {
    if (NEXUS_Error e = enter("NEXUS_Playpump_Flush"))
        return e;
    if (!playpump)
        return NEXUS_INVALID_PARAMETER;
    {
        std::lock_guard<std::mutex> lock(playpump->mutex);
        playpump->readPos = playpump->writePos = playpump->fill = playpump->lastRegion = 0;
        playpump->parse.clear();
        playpump->playOutPending = false;
        for (NEXUS_PidChannel* c : playpump->channels) {
            c->tsPes.clear();
            for (PacketListener* l : c->listeners)
                l->flush();
        }
    }
    playpump->notifyData();
    return NEXUS_SUCCESS;
}

NEXUS_Error NEXUS_Playpump_PlayOut(NEXUS_PlaypumpHandle playpump) {
    if (NEXUS_Error e = enter("NEXUS_Playpump_PlayOut"))
        return e;
    if (!playpump)
        return NEXUS_INVALID_PARAMETER;
    {
        std::lock_guard<std::mutex> lock(playpump->mutex);
        if (!playpump->started)
            return NEXUS_NOT_AVAILABLE;
        playpump->playOutPending = true;
    }
    playpump->wake.notify_all();
    return NEXUS_SUCCESS;
}

NEXUS_Error NEXUS_Playpump_GetStatus(NEXUS_PlaypumpHandle playpump, NEXUS_PlaypumpStatus* status) {
    if (NEXUS_Error e = enter("NEXUS_Playpump_GetStatus"))
        return e;
    if (!playpump || !status)
        return NEXUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(playpump->mutex);
    status->started = playpump->started;
    // A play-out not yet carried out counts as a byte waiting: the decoders have not given up what they hold.
    status->fifoDepth = playpump->fill + (playpump->playOutPending ? 1 : 0);
    status->fifoSize = playpump->ring.size();
    status->bytesPlayed = playpump->bytesPlayed;
    return NEXUS_SUCCESS;
}

NEXUS_PidChannelHandle NEXUS_Playpump_OpenPidChannel(NEXUS_PlaypumpHandle playpump, unsigned pid,
                                                     const NEXUS_PlaypumpOpenPidChannelSettings*) {
    if (enter("NEXUS_Playpump_OpenPidChannel") || !playpump || pid > 0x1FFF)
        return nullptr;
    std::lock_guard<std::mutex> lock(playpump->mutex);
    auto* channel = new NEXUS_PidChannel;
    channel->playpump = playpump;
    channel->pid = pid;
    playpump->channels.push_back(channel);
    return channel;
}

NEXUS_Error NEXUS_Playpump_ClosePidChannel(NEXUS_PlaypumpHandle playpump, NEXUS_PidChannelHandle channel) {
    if (!playpump || !channel || channel->playpump != playpump)
        return NEXUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> attach(g_attachMutex);
    std::lock_guard<std::mutex> lock(playpump->mutex);
    if (!channel->listeners.empty())
        return NEXUS_LEAKED_RESOURCE; // a decoder still runs on it
    auto& c = playpump->channels;
    c.erase(std::remove(c.begin(), c.end(), channel), c.end());
    deleteChannel(channel);
    return NEXUS_SUCCESS;
}

void NexusSim_SetPresentImmediately(bool immediately) {
    g_presentImmediately = immediately;
    wakeWaitingDecoders();
}

void NexusSim_SetConsumeWithoutDecoding(bool consume) {
    g_consumeWithoutDecoding = consume;
}

} // extern "C"
