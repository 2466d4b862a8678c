/* Surfaces and the 2D engine of the software Nexus. */
#ifndef NEXUS_GRAPHICS2D_H
#define NEXUS_GRAPHICS2D_H

#include "nexus_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum NEXUS_PixelFormat {
    NEXUS_PixelFormat_eUnknown = 0,
    NEXUS_PixelFormat_eA8_R8_G8_B8 = 1 /* 32 bits, host order 0xAARRGGBB */,
    NEXUS_PixelFormat_eForce32 = 0x7FFFFFFF /* any 32-bit value is representable */
} NEXUS_PixelFormat;

typedef struct NEXUS_SurfaceCreateSettings {
    NEXUS_PixelFormat pixelFormat;
    uint16_t width;
    uint16_t height;
} NEXUS_SurfaceCreateSettings;

typedef struct NEXUS_SurfaceMemory {
    void* buffer;
    unsigned pitch; /* bytes per row */
} NEXUS_SurfaceMemory;

NEXUS_API void NEXUS_Surface_GetDefaultCreateSettings(NEXUS_SurfaceCreateSettings* settings);
NEXUS_API NEXUS_SurfaceHandle NEXUS_Surface_Create(const NEXUS_SurfaceCreateSettings* settings);
NEXUS_API void NEXUS_Surface_GetCreateSettings(NEXUS_SurfaceHandle surface, NEXUS_SurfaceCreateSettings* settings);
NEXUS_API NEXUS_Error NEXUS_Surface_GetMemory(NEXUS_SurfaceHandle surface, NEXUS_SurfaceMemory* memory);
NEXUS_API void NEXUS_Surface_Destroy(NEXUS_SurfaceHandle surface);

typedef struct NEXUS_Graphics2DOpenSettings {
    unsigned maxOperations;
    unsigned packetFifoSize;
    unsigned reserved[3];
    bool preAllocPacketMemory; /* take the engine's command memory at open, not at the first blit */
} NEXUS_Graphics2DOpenSettings;

typedef struct NEXUS_Graphics2DSettings {
    NEXUS_CallbackDesc checkpointCallback; /* the operations before the last checkpoint are done */
} NEXUS_Graphics2DSettings;

#define NEXUS_ANY_ID 0xFEFEFEFEu

NEXUS_API void NEXUS_Graphics2D_GetDefaultOpenSettings(NEXUS_Graphics2DOpenSettings* settings);
NEXUS_API NEXUS_Graphics2DHandle NEXUS_Graphics2D_Open(unsigned index, const NEXUS_Graphics2DOpenSettings* settings);
NEXUS_API void NEXUS_Graphics2D_Close(NEXUS_Graphics2DHandle graphics);
NEXUS_API void NEXUS_Graphics2D_GetSettings(NEXUS_Graphics2DHandle graphics, NEXUS_Graphics2DSettings* settings);
NEXUS_API NEXUS_Error NEXUS_Graphics2D_SetSettings(NEXUS_Graphics2DHandle graphics,
                                                   const NEXUS_Graphics2DSettings* settings);
NEXUS_API NEXUS_Error NEXUS_Graphics2D_Fill(NEXUS_Graphics2DHandle graphics, NEXUS_SurfaceHandle surface,
                                            uint32_t color);
/* Scales `source` onto `destination`. */
NEXUS_API NEXUS_Error NEXUS_Graphics2D_Blit(NEXUS_Graphics2DHandle graphics, NEXUS_SurfaceHandle source,
                                            NEXUS_SurfaceHandle destination);
/* Raises the checkpoint callback once the operations issued so far are done. */
NEXUS_API NEXUS_Error NEXUS_Graphics2D_Checkpoint(NEXUS_Graphics2DHandle graphics);

#ifdef __cplusplus
}
#endif

#endif
