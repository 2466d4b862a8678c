/* Board information for applications, in plain C (C99).
 *
 * Each function that returns text takes a buffer and a pointer to its size in bytes. The result is 0 on success,
 * with the text zero-terminated in the buffer; -1 when the buffer is too small, with the size set to the bytes needed
 * and the buffer left as it was; -5 when the buffer or the size pointer is null; another negative code otherwise.
 * Not thread-safe: callers that may run at the same time must serialise their calls. */
#ifndef KESTREL_STB_H
#define KESTREL_STB_H

#include "global.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The board's MAC address ("00:1A:2B:3C:4D:5E"); -2 when the board gives nothing, -3 when it has no valid one. */
KESTREL_EXPORT int stb_get_mac_address(char* buffer, unsigned* size);
/** The board's 20-character serial number; -4 when it has none. */
KESTREL_EXPORT int stb_get_serial_number(char* buffer, unsigned* size);
/** The board's name. */
KESTREL_EXPORT int stb_get_board_name(char* buffer, unsigned* size);
/** The chip family of the board. */
KESTREL_EXPORT int stb_get_board_family(char* buffer, unsigned* size);
/** The model name coded in the serial number; -2 when there is no serial number or no model. */
KESTREL_EXPORT int stb_get_model_name(char* buffer, unsigned* size);
/** The feature bit mask coded in the serial number (0x8000 AAC, 0x2000 DTS decoding); -2 without a serial number. */
KESTREL_EXPORT int stb_get_features(void);
/** The hardware revision, 0 to 6; -1 when it cannot be told, -2 without a serial number. */
KESTREL_EXPORT int stb_get_hardware_revision(void);

#ifdef __cplusplus
}
#endif

#endif /* KESTREL_STB_H */
