/*
 * Wraps pthread creation and joining behind a heap-allocated handle, which the creating call hands
 * to its caller and the destroying call frees.
 */
#include "dash/framework/portablethread.h"

#include <cstring>
#include <iostream>
#include <new>

namespace libdash::framework::mpd {

THREAD_HANDLE CreateThreadPortable(void* (*routine)(void*), void* argument) {
    THREAD_HANDLE handle = new (std::nothrow) pthread_t;
    if (!handle) {
        std::cerr << "Error allocating thread." << std::endl;
        return nullptr;
    }
    const int error = pthread_create(handle, nullptr, routine, argument);
    if (error != 0) {
        // pthread_create returns its error code instead of setting errno, so that value goes to
        // strerror.
        std::cerr << std::strerror(error) << std::endl;
        delete handle;
        return nullptr;
    }
    return handle;
}

void DestroyThreadPortable(THREAD_HANDLE handle) {
    if (!handle)
        return;
    pthread_join(*handle, nullptr);
    delete handle;
}

} // namespace libdash::framework::mpd
