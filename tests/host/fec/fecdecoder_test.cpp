#include "fec_encoder.h"
#include "raptor_core.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct Datagram {
    bool repair;
    Bytes payload;
    uint16_t sequence;
};

// A source symbol whose bytes tell where it came from.
Bytes sourceSymbol(uint16_t sequence) {
    Bytes b(FEC_SYMBOL_SIZE);
    for (unsigned i = 0; i < b.size(); ++i)
        b[i] = static_cast<unsigned char>(sequence * 31 + i * 7 + (sequence >> 8));
    return b;
}

// One block's datagrams as a sender emits them: sources, then `repairs` repair datagrams.
std::vector<Datagram> block(uint16_t base, unsigned repairs) {
    std::vector<Datagram> out;
    Bytes sources;
    for (unsigned i = 0; i < FEC_BLOCK_SYMBOLS; ++i) {
        const Bytes s = sourceSymbol(uint16_t(base + i));
        sources.insert(sources.end(), s.begin(), s.end());
        out.push_back({false, s, uint16_t(base + i)});
    }
    Bytes repair(repairs * (FEC_REPAIR_HEADER_SIZE + FEC_SYMBOL_SIZE));
    EXPECT_EQ(fecEncodeRepair(sources.data(), base, 128, repairs, repair.data()), 0);
    for (unsigned r = 0; r < repairs; ++r) {
        const auto* p = repair.data() + r * (FEC_REPAIR_HEADER_SIZE + FEC_SYMBOL_SIZE);
        out.push_back({true, Bytes(p, p + FEC_REPAIR_HEADER_SIZE + FEC_SYMBOL_SIZE), 0});
    }
    return out;
}

// The receiving side as the player drives it: two queues, offered in the order the decoder asks for.
class Receiver {
public:
    Receiver()
        : m_ctx(fecAllocDecoderContext(FEC_BLOCK_SYMBOLS, FEC_SYMBOL_SIZE)) {}
    ~Receiver() { fecFreeDecoderContext(m_ctx); }

    void receive(const Datagram& d) {
        (d.repair ? m_repair : m_source).push_back(d);
        decode();
    }

    /// The flow has gone quiet: the queued repair goes to the decoder, which hands out the block it collects.
    void flush() {
        for (const Datagram& d : m_repair)
            fecDecoderReadRepairDatagram(m_ctx, d.payload.data(), int(d.payload.size()));
        m_repair.clear();
        Bytes out(FEC_MAX_RELEASE);
        const int n = fecDecoderFlush(m_ctx, out.data(), int(out.size()));
        if (n > 0)
            output.insert(output.end(), out.begin(), out.begin() + n);
    }

    void decode() {
        for (int guard = 0; guard < 100000; ++guard) {
            if (!m_ctx->wants_source) {
                if (m_repair.empty())
                    return;
                if (fecDecoderReadRepairDatagram(m_ctx, m_repair.front().payload.data(),
                                                 int(m_repair.front().payload.size())) != 1)
                    m_repair.pop_front();
                continue;
            }
            if (m_source.empty())
                return;
            Bytes out(FEC_MAX_RELEASE);
            int taken = 0;
            const Datagram& d = m_source.front();
            const int n = fecDecoderReadDatagram(m_ctx, d.payload.data(), out.data(), int(d.payload.size()),
                                                 int(FEC_MAX_RELEASE), d.sequence, &taken);
            if (taken)
                m_source.pop_front();
            if (n > 0)
                output.insert(output.end(), out.begin(), out.begin() + n);
        }
        ADD_FAILURE() << "the decoder keeps asking for the same datagram";
    }

    FecDecoderContext* m_ctx;
    Bytes output;

private:
    std::deque<Datagram> m_source, m_repair;
};

Bytes expected(uint16_t base, const std::set<unsigned>& missing) {
    Bytes out;
    for (unsigned i = 0; i < FEC_BLOCK_SYMBOLS; ++i) {
        if (missing.count(i))
            continue;
        const Bytes s = sourceSymbol(uint16_t(base + i));
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

} // namespace

TEST(FecDecoder, RepairsWhatTheRepairDataAllowsAndReleasesTheRestOtherwise) {
    struct Row {
        const char* name;
        std::set<unsigned> lost;
        unsigned repairs;
        bool repairable;
    } rows[] = {
        {"nothing lost", {}, 8, true},
        {"one lost", {5}, 8, true},
        {"as many lost as repaired", {0, 1, 2, 3, 64, 100, 126, 127}, 8, true},
        {"a burst at the end", {120, 121, 122, 123, 124, 125, 126, 127}, 8, true},
        {"one too many", {0, 10, 20, 30, 40, 50, 60, 70, 80}, 8, false},
        {"no repair sent", {7}, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Receiver rx;
        const uint16_t base = 0x0400;
        // The decoder joins the flow with the block before: rows lost at the very start are the block's own.
        for (const Datagram& d : block(base - 128, 0))
            rx.receive(d);
        std::vector<Datagram> stream = block(base, row.repairs);
        std::vector<Datagram> next = block(base + 128, 8);
        for (unsigned i = 0; i < stream.size(); ++i) {
            if (!stream[i].repair && row.lost.count(i))
                continue;
            rx.receive(stream[i]);
        }
        for (const Datagram& d : next)
            rx.receive(d);
        rx.receive(block(base + 256, 0)[0]); // releases the second block
        Bytes want = expected(base - 128, {});
        const Bytes first = expected(base, row.repairable ? std::set<unsigned>() : row.lost);
        want.insert(want.end(), first.begin(), first.end());
        const Bytes second = expected(base + 128, {});
        want.insert(want.end(), second.begin(), second.end());
        EXPECT_EQ(rx.output.size(), want.size());
        EXPECT_TRUE(rx.output == want);
        EXPECT_EQ(rx.m_ctx->repaired, row.repairable ? row.lost.size() : 0u);
        EXPECT_EQ(rx.m_ctx->lost, row.repairable ? 0u : row.lost.size());
    }
}

// A flow that goes quiet gets its last block out, repaired, at the caller's flush; when the flow comes back within
// that block it goes on after the last row handed out, and a datagram that comes too late is dropped.
TEST(FecDecoder, AFlushHandsOutTheBlockBeingCollected) {
    Receiver rx;
    for (const Datagram& d : block(0x0800, 8)) {
        if (d.repair || (d.sequence != 0x0803 && d.sequence != 0x0800 + 90))
            rx.receive(d);
    }
    EXPECT_TRUE(rx.output.empty()) << "held until a later block or a flush";
    rx.flush();
    EXPECT_TRUE(rx.output == expected(0x0800, {}));
    rx.output.clear();
    rx.flush();
    EXPECT_TRUE(rx.output.empty()) << "nothing is held any more";

    // The next block pauses after datagram 99, one of its datagrams comes too late, then the rest.
    const std::vector<Datagram> next = block(0x0880, 0);
    for (unsigned i = 0; i < 100; ++i) {
        if (i != 20)
            rx.receive(next[i]);
    }
    rx.flush();
    rx.receive(next[20]);
    for (unsigned i = 100; i < 128; ++i)
        rx.receive(next[i]);
    rx.flush();
    EXPECT_TRUE(rx.output == expected(0x0880, {20}));
}

// Joining a flow in the middle of a block (the rows before went by without the decoder), the rest of that block is
// repaired with the repair data, and the rows that went by are neither rebuilt nor handed out again.
TEST(FecDecoder, AJoinedBlockGivesOnlyTheRowsAfterTheJoin) {
    Receiver rx;
    const uint16_t base = 0x1000;
    const std::vector<Datagram> joined = block(base, 16);
    for (unsigned i = 10; i < joined.size(); ++i) {
        if (i != 50)
            rx.receive(joined[i]);
    }
    for (const Datagram& d : block(base + 128, 0))
        rx.receive(d);
    std::set<unsigned> wentBy;
    for (unsigned i = 0; i < 10; ++i)
        wentBy.insert(i);
    EXPECT_TRUE(rx.output == expected(base, wentBy));
    EXPECT_EQ(rx.m_ctx->repaired, 1u);
    EXPECT_EQ(rx.m_ctx->lost, 0u);
}

TEST(FecDecoder, RepairOutsideTheFormatNeverAltersData) {
    Receiver rx;
    std::vector<Datagram> stream = block(0, 4);
    for (Datagram& d : stream) {
        if (!d.repair)
            continue;
        d.payload[3] = 5; // a symbol id below 128 names a source row: not of this format
    }
    stream.push_back({true, Bytes(272, 0xAB), 0}); // the short kind is taken and ignored
    for (unsigned i = 1; i < stream.size(); ++i)   // the first source is lost
        rx.receive(stream[i]);
    rx.receive(block(128, 0)[0]);
    rx.receive(block(128, 4)[128]); // a repair of the next block ends the wait
    rx.receive(block(128, 0)[1]);
    EXPECT_TRUE(rx.output == expected(0, {0}));
}

TEST(FecDecoder, SequenceNumbersWrap) {
    Receiver rx;
    const uint16_t base = 65536 - 128;
    std::vector<Datagram> stream = block(base, 12);
    std::mt19937 random(3);
    for (unsigned i = 0; i < stream.size(); ++i) {
        if (!stream[i].repair && random() % 40 == 0)
            continue;
        rx.receive(stream[i]);
    }
    for (const Datagram& d : block(0, 4))
        rx.receive(d);
    EXPECT_TRUE(rx.output == expected(base, {}));
}

TEST(FecDecoder, RefusesOtherSizes) {
    EXPECT_EQ(fecAllocDecoderContext(64, 1316), nullptr);
    EXPECT_EQ(fecAllocDecoderContext(128, 188), nullptr);
    EXPECT_EQ(fecEncodeRepair(nullptr, 0, 100, 1, nullptr), -1);
}
