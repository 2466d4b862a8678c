/*
 * Keeps the process-wide simulator state, counts API calls and hands out planned refusals, and
 * runs posted callbacks on one thread. A post queues an item with its due time; the loop takes the
 * earliest due, unlocks and calls it. Posts are dropped before start and after stop, so start has
 * to come first. Cancelling removes an owner's queued items, then waits on the idle signal until
 * its running callback has returned.
 */
#include "sim.h"

namespace nexus {

Sim& sim() {
    static Sim* s = new Sim; // never destroyed: callbacks may still reach it while the process exits
    return *s;
}

NEXUS_Error enter(const char* call) {
    Sim& s = sim();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto counted = s.calls.find(std::string_view(call));
    if (counted == s.calls.end())
        counted = s.calls.emplace(call, 0u).first;
    ++counted->second;
    // A refused call has been counted too. A positive `times` is used up: 2 refuses two calls,
    // then the third succeeds. A negative one is never decremented and refuses for good.
    auto it = s.failures.find(std::string_view(call));
    if (it == s.failures.end() || it->second.times == 0)
        return NEXUS_SUCCESS;
    if (it->second.times > 0)
        --it->second.times;
    return it->second.error;
}

void CallbackThread::start() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_thread.joinable())
        return;
    m_stop = false;
    m_thread = std::thread([this] { run(); });
    m_threadId = m_thread.get_id();
}

void CallbackThread::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_queue.clear();
    }
    m_wake.notify_all();
    // A callback may call this on the callback thread itself, which cannot join itself; it is
    // detached and leaves its loop once the callback returns.
    if (m_thread.joinable() && std::this_thread::get_id() != m_threadId)
        m_thread.join();
    else if (m_thread.joinable())
        m_thread.detach();
}

void CallbackThread::post(const NEXUS_CallbackDesc& desc, const void* owner, bool coalesce,
                          std::chrono::milliseconds delay) {
    if (!desc.callback)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stop || !m_thread.joinable())
        return;
    // Only queued items are compared: a running one has left the queue, so a post made meanwhile
    // still gets its own run.
    if (coalesce) {
        for (const Item& item : m_queue)
            if (item.owner == owner && item.desc.callback == desc.callback && item.desc.context == desc.context)
                return;
    }
    m_queue.push_back({desc, owner, std::chrono::steady_clock::now() + delay});
    m_wake.notify_one();
}

void CallbackThread::cancel(const void* owner) {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (auto it = m_queue.begin(); it != m_queue.end();)
        it = it->owner == owner ? m_queue.erase(it) : it + 1;
    // Waiting here for the callback that is making this call would never end.
    if (std::this_thread::get_id() == m_threadId)
        return;
    m_idle.wait(lock, [&] { return m_running != owner; });
}

void CallbackThread::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_stop || !m_queue.empty(); });
        if (m_stop)
            return;
        // The first of those due soonest: equal delays keep the order they were raised in.
        auto next = m_queue.begin();
        for (auto it = m_queue.begin(); it != m_queue.end(); ++it)
            if (it->due < next->due)
                next = it;
        if (next->due > std::chrono::steady_clock::now()) {
            m_wake.wait_until(lock, next->due); // a post, a cancel or a stop looks again
            continue;
        }
        Item item = *next;
        m_queue.erase(next);
        m_running = item.owner;
        // Unlocked so that the callback can post or cancel without deadlock.
        lock.unlock();
        item.desc.callback(item.desc.context, item.desc.param);
        lock.lock();
        m_running = nullptr;
        m_idle.notify_all();
    }
}

} // namespace nexus

extern "C" {

void NexusSim_SetDecoderCallbackDelay(unsigned videoMs, unsigned audioMs) {
    nexus::sim().videoCallbackDelayMs = videoMs;
    nexus::sim().audioCallbackDelayMs = audioMs;
}

} // extern "C"
