// The software Nexus's shared state: which parts the board has, refusals planned by tests, call counts, and the
// callback thread. Every module takes `Sim::mutex` for its control state; the data path has locks of its own.
#pragma once

#include "nexus_sim.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace nexus {

// Runs notifications in order on one thread of its own. A notification is tagged with the object that raised it,
// so closing that object can drop the pending ones and wait for a running one. One posted with a delay runs no
// earlier than that after it was raised; those of the same delay keep their order, and one without waits for none.
class CallbackThread {
public:
    void start();
    void stop(); // runs nothing more; joins
    void post(const NEXUS_CallbackDesc& desc, const void* owner, bool coalesce = false,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // Drops `owner`'s pending callbacks and waits until none of them runs (unless called from a callback).
    void cancel(const void* owner);

private:
    struct Item {
        NEXUS_CallbackDesc desc;
        const void* owner;
        std::chrono::steady_clock::time_point due;
    };
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<Item> m_queue;
    const void* m_running = nullptr;
    bool m_stop = false;
    std::thread m_thread;
    std::thread::id m_threadId;
};

struct Sim {
    std::recursive_mutex mutex; // control state of every module
    bool platformUp = false;
    bool removed[NexusSim_Part_eMax] = {};
    struct Failure {
        NEXUS_Error error;
        int times;
    };
    // Looked up by the call's name without making a string: a call counts without allocating.
    std::map<std::string, Failure, std::less<>> failures;
    std::map<std::string, unsigned, std::less<>> calls;
    NEXUS_PlatformSettings settings{};
    CallbackThread callbacks;
    // How late the video and the audio decoders' callbacks run (NexusSim_SetDecoderCallbackDelay).
    std::atomic<unsigned> videoCallbackDelayMs{0};
    std::atomic<unsigned> audioCallbackDelayMs{0};
};

Sim& sim();

// Counts the call and returns the planned refusal for it, or NEXUS_SUCCESS.
NEXUS_Error enter(const char* call);

/// The settings record of a Nexus object, or the defaults without one: what every Get...Settings call answers.
template <typename Object, typename Settings>
void readSettings(const Object* object, Settings* settings) {
    std::lock_guard<std::recursive_mutex> lock(sim().mutex);
    *settings = object ? object->settings : Settings{};
}

/// Stores a settings record, as every Set...Settings call does; `call` may be made to fail by the control header.
template <typename Object, typename Settings>
NEXUS_Error storeSettings(const char* call, Object* object, const Settings* settings) {
    if (NEXUS_Error e = enter(call))
        return e;
    if (!object || !settings)
        return NEXUS_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> lock(sim().mutex);
    object->settings = *settings;
    return NEXUS_SUCCESS;
}

} // namespace nexus
