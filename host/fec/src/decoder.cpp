// Block decoder: collects the source datagrams of one block, asks for repair only when some are missing, rebuilds
// them, and releases the block in order on the next source call, or when the caller flushes a quiet flow.
#include "raptor_core.h"

#include "code.h"

#include <isa-l/erasure_code.h>

#include <bitset>
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

using namespace fec;

static_assert(offsetof(FecDecoderContext, wants_source) == 36, "callers read the wanted kind at byte 36");

struct FecDecoderState {
    std::vector<unsigned char> rows = std::vector<unsigned char>(kRows * kSymbolSize);
    std::bitset<kRows> present;
    unsigned sources = 0;
    unsigned repairs = 0;
    unsigned firstRow = 0;       // rows below went by before this decoder saw the block: never handed out
    bool releasePending = false; // the block is closed: hand it out at the next source call
    // Where the next block starts when none is being collected: after an allocation or a reset the flow was passed
    // on without the decoder up to its first datagram; after a release, rows of that block up to `releasedEnd` are
    // out and come too late.
    bool joining = true;
    bool released = false;
    std::uint16_t releasedBase = 0;
    unsigned releasedEnd = 0;
    // Rows after the last one that came of a block handed out at a flush: the flow went quiet before them, so
    // whether they were ever sent is known only from what comes next. A later block's datagram says they were (and
    // are lost); the same block's says where it goes on.
    unsigned unsentTail = 0;
};

namespace {

bool isLater(std::uint16_t a, std::uint16_t b) // a after b, modulo 2^16
{
    const std::uint16_t d = std::uint16_t(a - b);
    return d != 0 && d < 0x8000;
}

// The row after the last present one of the block; its first row when none is present.
unsigned lastPresentRow(const FecDecoderState* st) {
    for (unsigned row = kSourceSymbols; row > st->firstRow; --row) {
        if (st->present.test(row - 1))
            return row;
    }
    return st->firstRow;
}

void startBlock(FecDecoderContext* ctx, std::uint16_t base, unsigned firstRow = 0) {
    FecDecoderState* st = ctx->state;
    st->present.reset();
    st->sources = 0;
    st->repairs = 0;
    st->firstRow = firstRow;
    st->releasePending = false;
    ctx->block_base = base;
    ctx->collecting = 1;
    ctx->wants_source = 1;
}

void storeRow(FecDecoderState* st, unsigned row, const unsigned char* data) {
    std::memcpy(st->rows.data() + row * kSymbolSize, data, kSymbolSize);
    st->present.set(row);
}

// Rebuilds the missing sources from any kSourceSymbols received rows; false when the rows do not suffice.
bool rebuild(FecDecoderState* st, std::vector<unsigned>& missing) {
    std::vector<unsigned> chosen;
    for (unsigned row = 0; row < kRows && chosen.size() < kSourceSymbols; ++row) {
        if (st->present.test(row))
            chosen.push_back(row);
    }
    if (chosen.size() < kSourceSymbols)
        return false;
    const unsigned char* matrix = codingMatrix();
    std::vector<unsigned char> sub(kSourceSymbols * kSourceSymbols), inverse(kSourceSymbols * kSourceSymbols);
    for (unsigned r = 0; r < kSourceSymbols; ++r)
        std::memcpy(&sub[r * kSourceSymbols], matrix + chosen[r] * kSourceSymbols, kSourceSymbols);
    if (gf_invert_matrix(sub.data(), inverse.data(), int(kSourceSymbols)) != 0)
        return false;
    std::vector<unsigned char> decodeRows(missing.size() * kSourceSymbols);
    for (std::size_t i = 0; i < missing.size(); ++i)
        std::memcpy(&decodeRows[i * kSourceSymbols], &inverse[missing[i] * kSourceSymbols], kSourceSymbols);
    std::vector<unsigned char> tables(32 * kSourceSymbols * missing.size());
    ec_init_tables(int(kSourceSymbols), int(missing.size()), decodeRows.data(), tables.data());
    std::vector<unsigned char*> in(kSourceSymbols), out(missing.size());
    for (unsigned r = 0; r < kSourceSymbols; ++r)
        in[r] = st->rows.data() + chosen[r] * kSymbolSize;
    for (std::size_t i = 0; i < missing.size(); ++i)
        out[i] = st->rows.data() + missing[i] * kSymbolSize;
    ec_encode_data(int(kSymbolSize), int(kSourceSymbols), int(missing.size()), tables.data(), in.data(), out.data());
    for (unsigned row : missing)
        st->present.set(row);
    return true;
}

// How a block is handed out: because the flow went on past it, or because the flow went quiet within it.
enum class Closing { FlowWentOn, FlowWentQuiet };

// Writes the block's sources in order, rebuilding what is missing when it can; what stays missing is left out.
// Lost counts what was sent and neither came nor was rebuilt: of a block closed by a quiet flow, the rows after its
// last one that came may never have been sent, and wait for the flow's next datagram to be judged.
int release(FecDecoderContext* ctx, unsigned char* out, int limit, Closing closing = Closing::FlowWentOn) {
    FecDecoderState* st = ctx->state;
    std::vector<unsigned> missing;
    for (unsigned i = st->firstRow; i < kSourceSymbols; ++i) {
        if (!st->present.test(i))
            missing.push_back(i);
    }
    if (!missing.empty() && st->sources + st->repairs >= kSourceSymbols && rebuild(st, missing)) {
        ctx->repaired += unsigned(missing.size());
        missing.clear();
    }
    st->unsentTail = 0;
    if (closing == Closing::FlowWentQuiet) {
        const unsigned end = lastPresentRow(st);
        while (!missing.empty() && missing.back() >= end) {
            missing.pop_back();
            ++st->unsentTail;
        }
    }
    ctx->lost += unsigned(missing.size());
    int written = 0;
    unsigned end = st->firstRow;
    for (unsigned i = st->firstRow; i < kSourceSymbols; ++i) {
        if (!st->present.test(i))
            continue;
        if (written + int(kSymbolSize) > limit)
            break;
        std::memcpy(out + written, st->rows.data() + i * kSymbolSize, kSymbolSize);
        written += int(kSymbolSize);
        end = i + 1;
    }
    ++ctx->blocks_released;
    ctx->collecting = 0;
    st->releasePending = false;
    st->released = true;
    st->releasedBase = std::uint16_t(ctx->block_base);
    st->releasedEnd = end;
    return written;
}

// The first row of a block that starts with `sequence` while none is being collected; kRows when the datagram
// comes too late to be handed out.
unsigned firstRowOf(FecDecoderContext* ctx, std::uint16_t base, std::uint16_t sequence) {
    FecDecoderState* st = ctx->state;
    const unsigned index = unsigned(std::uint16_t(sequence - base));
    if (st->joining)
        return index;
    // The flow went on past the block handed out at a flush: the rows it had not brought were sent after all.
    const unsigned tail = std::exchange(st->unsentTail, 0u);
    if (st->released && isLater(base, st->releasedBase))
        ctx->lost += tail;
    if (!st->released || isLater(base, st->releasedBase))
        return 0;
    if (base != st->releasedBase || index < st->releasedEnd)
        return kRows;
    return st->releasedEnd;
}

// Back to the state of a new decoder, which joins the flow at the next source datagram.
void forget(FecDecoderContext* ctx) {
    startBlock(ctx, std::uint16_t(ctx->block_base));
    ctx->collecting = 0;
    ctx->state->joining = true;
    ctx->state->released = false;
    ctx->state->unsentTail = 0;
}

} // namespace

extern "C" {

FecDecoderContext* fecAllocDecoderContext(unsigned symbols, unsigned symbolSize) {
    if (symbols != kSourceSymbols || symbolSize != kSymbolSize)
        return nullptr;
    auto* ctx = new (std::nothrow) FecDecoderContext{};
    if (!ctx)
        return nullptr;
    ctx->state = new (std::nothrow) FecDecoderState;
    if (!ctx->state) {
        delete ctx;
        return nullptr;
    }
    codingMatrix();
    ctx->symbols = symbols;
    ctx->symbol_size = symbolSize;
    ctx->wants_source = 1;
    return ctx;
}

void fecFreeDecoderContext(FecDecoderContext* ctx) {
    if (!ctx)
        return;
    delete ctx->state;
    delete ctx;
}

void fecDecoderContextReset(FecDecoderContext* ctx) {
    if (ctx)
        forget(ctx);
}

void fecRaptorMonitorReset(FecDecoderContext* ctx) {
    if (!ctx)
        return;
    ctx->blocks_released = 0;
    ctx->source_received = 0;
    ctx->repair_received = 0;
}

int fecDecoderReadRepairDatagram(FecDecoderContext* ctx, const unsigned char* data, int size) {
    if (!ctx || !data || size != int(kRepairPayload))
        return 0; // 272-byte payloads and anything else of a wrong size: taken and ignored
    const std::uint16_t base = readBe16(data);
    const unsigned id = readBe16(data + 2);
    if (base % kSourceSymbols != 0 || id < kSourceSymbols || id >= kRows || !ctx->collecting)
        return 0; // not of this format: never touches the block
    FecDecoderState* st = ctx->state;
    if (base == ctx->block_base) {
        if (!st->present.test(id)) {
            storeRow(st, id, data + 4);
            ++st->repairs;
            ++ctx->repair_received;
        }
        if (!ctx->wants_source && st->sources + st->repairs >= kSourceSymbols) {
            ctx->wants_source = 1;
            st->releasePending = true;
        }
        return 0;
    }
    if (isLater(base, std::uint16_t(ctx->block_base)) && !ctx->wants_source) {
        // Repair of a later block: this one will get no more. Keep the datagram for the next block.
        ctx->wants_source = 1;
        st->releasePending = true;
        return 1;
    }
    return 0;
}

int fecDecoderReadDatagram(FecDecoderContext* ctx, const unsigned char* data, unsigned char* out, int size, int limit,
                           uint16_t sequence, int* taken) {
    int ignored = 0;
    if (!taken)
        taken = &ignored;
    if (!ctx || !data || size != int(kSymbolSize)) {
        *taken = 1;
        return 0;
    }
    FecDecoderState* st = ctx->state;
    const std::uint16_t base = std::uint16_t(sequence & ~(kSourceSymbols - 1));
    int written = 0;
    if (st->releasePending)
        written = release(ctx, out, limit);
    if (!ctx->collecting) {
        const unsigned firstRow = firstRowOf(ctx, base, sequence);
        if (firstRow >= kRows) {
            *taken = 1; // late datagram of a block already handed out
            return written;
        }
        st->joining = false;
        startBlock(ctx, base, firstRow);
    }
    if (base != ctx->block_base && isLater(base, std::uint16_t(ctx->block_base))) {
        if (st->sources < kSourceSymbols) {
            ctx->wants_source = 0; // something is missing: the repair for this block comes first
            *taken = 0;
            return written;
        }
        written += release(ctx, out + written, limit - written);
        startBlock(ctx, base);
    }
    *taken = 1;
    if (base != ctx->block_base)
        return written; // late datagram of a block already handed out
    const unsigned index = unsigned(std::uint16_t(sequence - base));
    if (index < st->firstRow)
        return written; // went by before the decoder saw this block
    if (!st->present.test(index)) {
        storeRow(st, index, data);
        ++st->sources;
        ++ctx->source_received;
    }
    return written;
}

int fecDecoderFlush(FecDecoderContext* ctx, unsigned char* out, int limit) {
    if (!ctx || !ctx->collecting || !out)
        return 0;
    const int written = release(ctx, out, limit, Closing::FlowWentQuiet);
    ctx->wants_source = 1;
    return written;
}

int fecDecoderReady(FecDecoderContext* ctx, int bytes) {
    return ctx && bytes > 0 ? 1 : 0;
}

} // extern "C"
