/*
 * The box's packet-loss repair and viewing-statistics library, as the player calls it.
 *
 * This implementation repairs one documented format: blocks of 128 consecutive source datagrams (1316 bytes, seven
 * transport packets, numbered by their IP identification from a multiple of 128) protected by repair datagrams of a
 * systematic Cauchy Reed-Solomon code over GF(2^8). A repair payload is the block's first sequence number (16 bits,
 * big-endian), the symbol id (16 bits, big-endian, 128 to 255: row id of the code) and 1316 bytes of repair data.
 * Payloads of 272 bytes are taken and ignored. It does not decode any operator's proprietary repair flow.
 */
#ifndef KESTREL_HOST_RAPTOR_CORE_H
#define KESTREL_HOST_RAPTOR_CORE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FEC_BLOCK_SYMBOLS 128u
#define FEC_SYMBOL_SIZE 1316u
#define FEC_REPAIR_HEADER_SIZE 4u
#define FEC_MAX_RELEASE (FEC_BLOCK_SYMBOLS * FEC_SYMBOL_SIZE)

struct FecDecoderState;

/* A decoder context. The counters are the decoder's own account of the flow; `wants_source` tells the caller which
 * datagrams to offer next and stays at byte offset 36, where callers read it. */
typedef struct FecDecoderContext {
    uint32_t symbols;         /* source symbols per block */
    uint32_t symbol_size;     /* bytes per symbol */
    uint32_t block_base;      /* first sequence number of the block being collected */
    uint32_t collecting;      /* non-zero once a block is being collected */
    uint32_t blocks_released; /* blocks handed out since the last monitor reset */
    uint32_t source_received; /* source datagrams taken since the last monitor reset */
    uint32_t repair_received; /* repair datagrams used since the last monitor reset */
    uint32_t repaired;        /* source datagrams rebuilt from repair data, over the context's life */
    uint32_t lost;            /* source datagrams sent and neither received nor rebuilt, over the context's life */
    uint32_t wants_source;    /* non-zero: offer source datagrams; zero: offer repair datagrams */
    struct FecDecoderState* state;
} FecDecoderContext;

/* Makes a decoder for blocks of `symbols` symbols of `symbolSize` bytes; null on failure or other sizes. */
FecDecoderContext* fecAllocDecoderContext(unsigned symbols, unsigned symbolSize);
void fecFreeDecoderContext(FecDecoderContext* ctx);
/* Forgets the block being collected; the context is used again afterwards. After this and after the allocation, the
 * first block begins at the first source datagram offered: its earlier rows went by without the decoder, and are
 * neither rebuilt nor handed out again. */
void fecDecoderContextReset(FecDecoderContext* ctx);
/* Clears the monitor's counters of the flow, after it was silent. `repaired` and `lost` go on counting for the
 * context's life: the statistics of a channel take what they grew by since the channel started. */
void fecRaptorMonitorReset(FecDecoderContext* ctx);
/* Offers one repair payload. 1: not taken (the decoder now wants source datagrams; offer it again later); any other
 * value: consumed. Never produces output. */
int fecDecoderReadRepairDatagram(FecDecoderContext* ctx, const unsigned char* data, int size);
/* Offers one source payload with its sequence number. Returns the bytes of whole transport packets written at `out`
 * (at most `limit`), 0 when none. Sets `*taken` when the datagram was consumed; when it was not, the decoder has
 * switched to wanting repair datagrams. */
int fecDecoderReadDatagram(FecDecoderContext* ctx, const unsigned char* data, unsigned char* out, int size, int limit,
                           uint16_t sequence, int* taken);
/* The flow has gone quiet: hands out the block being collected, with what the repair offered so far restores,
 * as a release of fecDecoderReadDatagram would (at most `limit` bytes at `out`); 0 when none is being collected. Offer
 * the repair datagrams that are queued first. A later source datagram of the same block starts a block of its own,
 * from the row after the last one handed out. */
int fecDecoderFlush(FecDecoderContext* ctx, unsigned char* out, int limit);
/* Asked after each release until it answers non-zero once: whether output may be handed on. */
int fecDecoderReady(FecDecoderContext* ctx, int bytes);

/* Viewing statistics. Messages are handed to the registered send function; nothing reaches the network here. */
typedef struct SpyContext SpyContext;

/* Fills bytes 0-74 of a 176-byte identity buffer: "KSID", version 1, region (16 bits, big-endian), the six MAC
 * bytes and the IPv4 address (network order); the rest of the 75 bytes zero. */
void init_msg(unsigned char* buffer, int region, const unsigned char* mac, uint32_t ipv4);

SpyContext* spyAllocContext(FecDecoderContext* fec);
void spyFreeContext(SpyContext* ctx); /* accepts null */
void registerStatSend(SpyContext* ctx, int (*send)(unsigned char* message, int length, void* user), void* user);
void registerTimerTick(SpyContext* ctx, void (*tick)(void* user), void* user);
/* Once a second. */
void spyStatTimer(SpyContext* ctx);
/* Counts one datagram (null data: nothing to count). Addresses in network order. */
void spyStat(SpyContext* ctx, uint32_t sender, uint32_t group, const unsigned char* data, unsigned length);
/* Ends the current channel (a stop message when it had data) before the first datagram of the next. */
void spyForceChannelChange(SpyContext* ctx, uint32_t sender, uint32_t group, const unsigned char* data);
void spyPushKeepalive(SpyContext* ctx);
void spyPlcDetected(SpyContext* ctx, FecDecoderContext* fec);
void spyPlcReset(SpyContext* ctx);
void spyResetContext(SpyContext* ctx);

/*
 * A statistics message, 52 bytes, integers big-endian:
 *   0  u32  magic "KSTM"            4  u16  message length (52)       6  u32  message sequence number
 *  10  u32  type (one of the STATMSG_ values)
 *  14  u32  datagrams               18  u32  bytes (low 32 bits)      22  u32  continuity errors
 *  26  u32  repaired datagrams      30  u32  lost datagrams           34  u32  seconds since the channel started
 *  38  u32  bit rate of the last second (bit/s)                       42  u32  group address (network order)
 *  46  u16  repair in use (1) or not (0)                              48  u32  sender address (network order)
 */
#define SPY_MESSAGE_SIZE 52
extern uint32_t STATMSG_CHANNEL_START;
extern uint32_t STATMSG_CHANNEL_STOP;
extern uint32_t STATMSG_KEEP_ALIVE;
extern uint32_t STATMSG_KEEP_ALIVE_NO_SIGNAL;
extern uint32_t STATMSG_NO_SIGNAL;
extern uint32_t STATMSG_SIGNAL_RESTORED;

#ifdef __cplusplus
}
#endif

#endif
