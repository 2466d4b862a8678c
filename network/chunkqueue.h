#pragma once

#include "network/memstorage.h"

#include <QElapsedTimer>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <climits>
#include <ctime>
#include <mutex>
#include <vector>

namespace Kestrel {

/// A chunk with its time: the monotonic receive time of live data, or the stream time of a replayed block.
struct ChunkEx {
    /// Now on CLOCK_MONOTONIC; nanoseconds -1 when the clock cannot be read.
    ChunkEx() {
        if (clock_gettime(CLOCK_MONOTONIC, &time) != 0) {
            time.tv_sec = 0;
            time.tv_nsec = -1;
        }
    }
    explicit ChunkEx(ChunkShrPtr c)
        : ChunkEx() {
        chunk = std::move(c);
    }
    bool hasTime() const { return time.tv_nsec >= 0; }

    timespec time{};
    ChunkShrPtr chunk;
};

/// A first-in-first-out ring of items that keeps its storage: once it has grown to the longest queue seen, adding
/// and taking items allocate nothing.
template <typename T>
class ItemRing {
public:
    int size() const { return int(m_count); }
    bool isEmpty() const { return m_count == 0; }
    void append(const T& item) {
        if (m_count == m_slots.size())
            grow();
        m_slots[(m_head + m_count) % m_slots.size()] = item;
        ++m_count;
    }
    T takeFirst() {
        T item = std::move(m_slots[m_head]);
        m_slots[m_head] = T();
        m_head = (m_head + 1) % m_slots.size();
        --m_count;
        return item;
    }
    void clear() {
        for (std::size_t i = 0; i < m_count; ++i)
            m_slots[(m_head + i) % m_slots.size()] = T();
        m_head = 0;
        m_count = 0;
    }
    template <typename F>
    void forEach(F f) const {
        for (std::size_t i = 0; i < m_count; ++i)
            f(m_slots[(m_head + i) % m_slots.size()]);
    }

private:
    void grow() {
        std::vector<T> bigger(std::max<std::size_t>(16, m_slots.size() * 2));
        for (std::size_t i = 0; i < m_count; ++i)
            bigger[i] = std::move(m_slots[(m_head + i) % m_slots.size()]);
        m_slots.swap(bigger);
        m_head = 0;
    }

    std::vector<T> m_slots;
    std::size_t m_head = 0;
    std::size_t m_count = 0;
};

/// Watches one queue. The callbacks run in the caller's thread with the queue's mutex held: they must be short and
/// must not call back into the queue.
template <typename T>
class QueueEventReceiver {
public:
    virtual ~QueueEventReceiver() = default;
    virtual void onEnqueue(const T&) {}
    virtual void onDequeue(const T&) {}
    virtual void onClear() {}
};

/// A first-in-first-out queue between threads with a timed take, an on/off switch and one observer. A waiting take
/// polls every 5 ms; enqueue signals nobody.
template <typename T>
class ThreadSafetyQueue {
public:
    static constexpr int kPollMs = 5;

    ThreadSafetyQueue() = default;
    virtual ~ThreadSafetyQueue() = default;
    ThreadSafetyQueue(const ThreadSafetyQueue&) = delete;
    ThreadSafetyQueue& operator=(const ThreadSafetyQueue&) = delete;

    /// Appends `item` unless the capacity is reached.
    virtual bool enqueue(const T& item) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_items.size() >= m_capacity)
            return false;
        m_items.append(item);
        if (m_receiver)
            m_receiver->onEnqueue(item);
        return true;
    }

    /// Takes the oldest item, waiting at most `ms` milliseconds (plus one poll) while the queue is empty or
    /// inactive. `out` is untouched on failure.
    virtual bool dequeue(T& out, unsigned long ms) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!ready()) {
            if (ms == 0)
                return false;
            m_waiting = true;
            lock.unlock();
            QElapsedTimer clock;
            clock.start();
            for (;;) {
                QThread::msleep(kPollMs);
                lock.lock();
                if (!m_waiting || ready())
                    break;
                lock.unlock();
                if (quint64(clock.elapsed()) > ms) {
                    lock.lock();
                    break;
                }
            }
            m_waiting = false;
            if (!ready())
                return false;
        }
        out = m_items.takeFirst();
        if (m_receiver)
            m_receiver->onDequeue(out);
        return true;
    }

    /// Ends a timed take at its next poll.
    virtual void wakeup() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_waiting = false;
    }

    /// Drops every item and tells the receiver.
    virtual void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_items.clear();
        if (m_receiver)
            m_receiver->onClear();
    }

    /// An inactive queue keeps its items and hands none out.
    virtual void active(bool on) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_active = on;
        }
        if (on)
            wakeup();
    }

    int size() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items.size();
    }

    /// Sums `measure(item)` over the items, under the queue's mutex.
    template <typename Measure>
    qint64 sum(Measure measure) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        qint64 total = 0;
        m_items.forEach([&](const T& item) { total += measure(item); });
        return total;
    }

    void registration(QueueEventReceiver<T>* receiver) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_receiver = receiver;
    }
    void unregistration() { registration(nullptr); }

private:
    bool ready() const { return m_active && !m_items.isEmpty(); }

    mutable std::mutex m_mutex; // guards everything below
    ItemRing<T> m_items;
    int m_capacity = INT_MAX;
    bool m_active = true;
    bool m_waiting = false;
    QueueEventReceiver<T>* m_receiver = nullptr;
};

/// Offers each item to a set of queues it does not own. The set's mutex is held while an item is offered, so a
/// queue cannot leave the set in the middle; lock order: fan-out, queue, receiver.
template <typename T>
class MultiQueue {
public:
    void insert(ThreadSafetyQueue<T>* queue) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queues.insert(queue);
    }
    void remove(ThreadSafetyQueue<T>* queue) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queues.remove(queue);
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queues.clear();
    }
    /// How many queues accepted `item`.
    int enqueue(const T& item) {
        std::lock_guard<std::mutex> lock(m_mutex);
        int accepted = 0;
        for (ThreadSafetyQueue<T>* queue : qAsConst(m_queues))
            accepted += queue->enqueue(item) ? 1 : 0;
        return accepted;
    }

private:
    std::mutex m_mutex; // guards m_queues
    QSet<ThreadSafetyQueue<T>*> m_queues;
};

/// One value behind a mutex.
template <typename T>
class ThreadSafetyVar {
public:
    T get() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_value;
    }
    void set(const T& value) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_value = value;
    }

private:
    mutable std::mutex m_mutex;
    T m_value{};
};

} // namespace Kestrel
