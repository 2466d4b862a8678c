#pragma once
// A plain thread handle for the addressing layer: start a routine, join it later.

#include <pthread.h>

namespace libdash::framework::mpd {

using THREAD_HANDLE = pthread_t*;

/// Starts `routine(argument)` on a new thread; null (with a line on the standard error stream) when the handle
/// cannot be allocated or the thread cannot be started.
THREAD_HANDLE CreateThreadPortable(void* (*routine)(void*), void* argument);
/// Joins the thread and frees its handle; null is ignored.
void DestroyThreadPortable(THREAD_HANDLE handle);

} // namespace libdash::framework::mpd
