/*
 * Computes the repair symbols of one block from the same matrix rows the decoder inverts, so a
 * symbol id stands for the same equation on both sides. ISA-L writes each result straight into its
 * outgoing payload, behind the four header bytes.
 */
#include "fec_encoder.h"
#include "raptor_core.h"

#include "code.h"

#include <isa-l/erasure_code.h>

#include <vector>

using namespace fec;

extern "C" int fecEncodeRepair(const unsigned char* sources, uint16_t blockBase, unsigned firstSymbolId, unsigned count,
                               unsigned char* out) {
    if (firstSymbolId < kSourceSymbols || firstSymbolId + count > kRows || (blockBase % kSourceSymbols) != 0)
        return -1;
    if (count == 0)
        return 0;
    // ISA-L expands each coefficient into 32 bytes of lookup table, so two repair symbols take 32
    // * 128 * 2 = 8192 bytes.
    std::vector<unsigned char> tables(32 * kSourceSymbols * count);
    ec_init_tables(int(kSourceSymbols), int(count),
                   const_cast<unsigned char*>(codingMatrix() + firstSymbolId * kSourceSymbols), tables.data());
    std::vector<unsigned char*> in(kSourceSymbols), repair(count);
    for (unsigned i = 0; i < kSourceSymbols; ++i)
        in[i] = const_cast<unsigned char*>(sources + i * kSymbolSize);
    for (unsigned i = 0; i < count; ++i) {
        unsigned char* payload = out + i * kRepairPayload;
        const unsigned id = firstSymbolId + i;
        payload[0] = std::uint8_t(blockBase >> 8);
        payload[1] = std::uint8_t(blockBase);
        payload[2] = std::uint8_t(id >> 8);
        payload[3] = std::uint8_t(id);
        repair[i] = payload + 4;
    }
    ec_encode_data(int(kSymbolSize), int(kSourceSymbols), int(count), tables.data(), in.data(), repair.data());
    return 0;
}
