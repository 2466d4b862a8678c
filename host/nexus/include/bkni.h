/* The kernel interface: events and mutexes. */
#ifndef BKNI_H
#define BKNI_H

#include "nexus_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BKNI_EventObj* BKNI_EventHandle;
typedef struct BKNI_MutexObj* BKNI_MutexHandle;

#define BKNI_INFINITE (-1)

NEXUS_API NEXUS_Error BKNI_CreateEvent(BKNI_EventHandle* event);
NEXUS_API void BKNI_DestroyEvent(BKNI_EventHandle event);
NEXUS_API void BKNI_SetEvent(BKNI_EventHandle event);
/* NEXUS_TIMEOUT when the event was not set within `timeoutMs`; resets the event. */
NEXUS_API NEXUS_Error BKNI_WaitForEvent(BKNI_EventHandle event, int timeoutMs);
NEXUS_API NEXUS_Error BKNI_CreateMutex(BKNI_MutexHandle* mutex);
NEXUS_API void BKNI_DestroyMutex(BKNI_MutexHandle mutex);
NEXUS_API void BKNI_AcquireMutex(BKNI_MutexHandle mutex);
NEXUS_API void BKNI_ReleaseMutex(BKNI_MutexHandle mutex);

#ifdef __cplusplus
}
#endif

#endif
