/* The sender's half of the repair code in raptor_core.h, for test senders. */
#ifndef KESTREL_HOST_FEC_ENCODER_H
#define KESTREL_HOST_FEC_ENCODER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes `count` repair payloads for one block: `sources` holds FEC_BLOCK_SYMBOLS symbols of FEC_SYMBOL_SIZE bytes,
 * `blockBase` is the first sequence number, `firstSymbolId` the id of the first repair symbol (128 or above; ids up
 * to 255). Each payload is FEC_REPAIR_HEADER_SIZE + FEC_SYMBOL_SIZE bytes, written one after the other at `out`.
 * Returns 0, or -1 for ids out of range. */
int fecEncodeRepair(const unsigned char* sources, uint16_t blockBase, unsigned firstSymbolId, unsigned count,
                    unsigned char* out);

#ifdef __cplusplus
}
#endif

#endif
