/* The local display server, run inside the hosting process, and its client interface. */
#ifndef NXSERVER_H
#define NXSERVER_H

#include "bkni.h"
#include "nexus_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nxserver* nxserver_t;
typedef struct nxclient* nxclient_t;

typedef struct NxClient_JoinSettings {
    char name[32]; /* first member: the server shows it to its connect callback */
} NxClient_JoinSettings;

typedef struct nxserver_settings {
    BKNI_MutexHandle lock;
    NEXUS_HeapHandle heaps[4];
    struct {
        /* 0 accepts the client */
        int (*connect)(nxclient_t client, const NxClient_JoinSettings* settings);
        void (*disconnect)(nxclient_t client, const NxClient_JoinSettings* settings);
    } client;
    struct {
        bool enabled; /* the host keeps its displays and decoders; the server adopts the displays */
        NEXUS_DisplayHandle display[2];
    } hostDisplays;
} nxserver_settings;

NEXUS_API void nxserver_get_default_settings(nxserver_settings* settings);
NEXUS_API nxserver_t nxserverlib_init(const nxserver_settings* settings);
NEXUS_API void nxserverlib_uninit(nxserver_t server);
/* 0 when other processes can now join. */
NEXUS_API int nxserver_ipc_init(nxserver_t server, BKNI_MutexHandle lock);
NEXUS_API void nxserver_ipc_uninit(void);

typedef struct NxClient_DisplaySettings {
    NEXUS_VideoFormat format;          /* main (HD) display */
    NEXUS_VideoFormat secondaryFormat; /* second (SD) display */
} NxClient_DisplaySettings;

NEXUS_API void NxClient_GetDefaultJoinSettings(NxClient_JoinSettings* settings);
/* Joins the running server; fails when none runs. */
NEXUS_API NEXUS_Error NxClient_Join(const NxClient_JoinSettings* settings);
NEXUS_API void NxClient_Uninit(void);
NEXUS_API void NxClient_GetDisplaySettings(NxClient_DisplaySettings* settings);
/* Reconfigures a display whose format changed; refused before a join. */
NEXUS_API NEXUS_Error NxClient_SetDisplaySettings(const NxClient_DisplaySettings* settings);

#ifdef __cplusplus
}
#endif

#endif
