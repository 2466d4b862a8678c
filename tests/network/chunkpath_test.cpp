// The pool and the queues between the receiving thread and the injecting thread.
#include "network/chunkqueue.h"
#include "network/memstorage.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace Kestrel;

TEST(Memstorage, ReusesACachedBlockOnlyForAtLeastHalfItsCapacity) {
    struct Row {
        const char* name;
        quint32 cached;
        bool reused;
    } rows[] = {{"equal", 1000, true}, {"twice", 2000, true}, {"twice and one", 2001, true}, {"too big", 2002, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Memstorage pool(1 << 20);
        pool.dealloc(pool.alloc(row.cached));
        ASSERT_EQ(pool.size(), 1);
        Memstorage::Chunk* chunk = pool.alloc(1000);
        ASSERT_NE(chunk, nullptr);
        EXPECT_EQ(chunk->capacity, row.reused ? row.cached : 1000u);
        EXPECT_EQ(chunk->length, 0u);
        EXPECT_EQ(pool.size(), row.reused ? 0 : 1);
        pool.dealloc(chunk);
    }
}

TEST(Memstorage, StaysWithinItsLimitAndShrinksUnderPressure) {
    Memstorage pool(10000);
    Memstorage::Chunk* a = pool.alloc(4000);
    Memstorage::Chunk* b = pool.alloc(4000);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(pool.alloc(4000), nullptr);
    EXPECT_EQ(pool.available(), 2000u);

    pool.dealloc(a); // 8000 + 4000 > limit: freed, not cached
    EXPECT_EQ(pool.size(), 0);
    EXPECT_EQ(pool.allocated(), 4000u);

    Memstorage::Chunk* small1 = pool.alloc(500);
    Memstorage::Chunk* small2 = pool.alloc(600);
    pool.dealloc(small1);
    pool.dealloc(small2);
    EXPECT_EQ(pool.size(), 2);
    EXPECT_EQ(pool.available(), 6000u); // cached blocks count as free
    // 5800 does not fit beside 5100: the cached blocks go, smallest first, and then it fits.
    Memstorage::Chunk* big = pool.alloc(5800);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(pool.size(), 0);
    EXPECT_EQ(pool.count(), 2u);
    pool.dealloc(big);
    pool.dealloc(b);
}

TEST(Memstorage, ARequestThatDoesNotFitEvictsUntilTwiceItFits) {
    Memstorage pool(10000);
    Memstorage::Chunk* held = pool.alloc(4000);
    Memstorage::Chunk* small1 = pool.alloc(500);
    Memstorage::Chunk* small2 = pool.alloc(600);
    ASSERT_TRUE(held && small1 && small2);
    pool.dealloc(small1);
    pool.dealloc(small2);
    ASSERT_EQ(pool.size(), 2);
    // 5100 beside 5100 does not fit; one eviction would make it fit once, but both cached blocks go.
    Memstorage::Chunk* request = pool.alloc(5100);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(pool.size(), 0);
    EXPECT_EQ(pool.allocated(), 9100u);
    EXPECT_EQ(pool.count(), 2u);
    // A request that fits as it is evicts nothing.
    pool.dealloc(request); // 9100 + 5100 > limit: freed
    Memstorage::Chunk* again = pool.alloc(300);
    pool.dealloc(again);
    ASSERT_EQ(pool.size(), 1);
    Memstorage::Chunk* fits = pool.alloc(5000);
    ASSERT_NE(fits, nullptr);
    EXPECT_EQ(pool.size(), 1);
    pool.dealloc(fits);
    pool.dealloc(held);
}

TEST(Memstorage, HeadersOfOddSizedBlocksAreAlignedAndSharedChunksComeBack) {
    Memstorage pool(1 << 20);
    for (quint32 size : {1u, 3u, 1317u, 31585u}) {
        ChunkShrPtr chunk = allocChunk(pool, size);
        ASSERT_TRUE(chunk);
        EXPECT_EQ(reinterpret_cast<quintptr>(chunk.data()) % alignof(Memstorage::Chunk), 0u) << size;
        std::memset(chunk->data, 0xAB, size); // the whole data area is writable without touching the header
        EXPECT_EQ(chunk->capacity, size);
    }
    EXPECT_EQ(pool.size(), 4);
    EXPECT_EQ(pool.alloc(0xFFFFFFF0u), nullptr); // no 32-bit wrap lets this past the limit
}

// Copies of a chunk share one block, which goes back to the pool with the last copy, whichever thread holds it.
TEST(Memstorage, TheLastCopyOfAChunkGivesItsBlockBack) {
    Memstorage pool(1 << 20);
    ChunkShrPtr first = allocChunk(pool, 1316);
    ChunkShrPtr second = first;
    std::thread other([copy = second]() mutable { copy.reset(); });
    other.join();
    first.reset();
    EXPECT_EQ(pool.size(), 0);
    EXPECT_EQ(second->capacity, 1316u);
    second = ChunkShrPtr();
    EXPECT_EQ(pool.size(), 1);
}

// The ring under the queue keeps first-in-first-out order while it wraps and grows, and a clear leaves it usable.
TEST(ThreadSafetyQueue, KeepsOrderAcrossWrapAndGrowth) {
    ThreadSafetyQueue<int> queue;
    int next = 0, expected = 0;
    for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < round % 7 + 3; ++i)
            ASSERT_TRUE(queue.enqueue(next++));
        for (int i = 0; i < round % 5 + 1 && queue.size() > 0; ++i) {
            int out = -1;
            ASSERT_TRUE(queue.dequeue(out, 0));
            ASSERT_EQ(out, expected++);
        }
    }
    EXPECT_EQ(queue.sum([](int v) { return qint64(v); }),
              qint64(next - expected) * (expected + next - 1) / 2); // what is left, exactly once each
    queue.clear();
    EXPECT_EQ(queue.size(), 0);
    ASSERT_TRUE(queue.enqueue(7));
    int out = 0;
    ASSERT_TRUE(queue.dequeue(out, 0));
    EXPECT_EQ(out, 7);
}

TEST(ThreadSafetyQueue, TimedTakeActiveSwitchAndWakeup) {
    Memstorage pool(1 << 20);
    ThreadSafetyQueue<ChunkEx> queue;
    ChunkEx out;
    EXPECT_FALSE(queue.dequeue(out, 0));

    queue.active(false);
    ASSERT_TRUE(queue.enqueue(ChunkEx(allocChunk(pool, 10))));
    EXPECT_FALSE(queue.dequeue(out, 0));
    EXPECT_EQ(queue.size(), 1);
    std::thread activator([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        queue.active(true);
    });
    EXPECT_TRUE(queue.dequeue(out, 5000));
    activator.join();
    EXPECT_TRUE(out.hasTime());

    std::atomic<bool> returned{false};
    std::thread waker([&] {
        while (!returned) { // the wake-up may come before the wait has begun: repeat it
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            queue.wakeup();
        }
    });
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(queue.dequeue(out, 60000));
    returned = true;
    EXPECT_LT(clock.elapsed(), 30000);
    waker.join();
}

TEST(MultiQueue, CountsTheQueuesThatTookAnItem) {
    struct Counter : QueueEventReceiver<ChunkEx> {
        int enqueued = 0, cleared = 0;
        void onEnqueue(const ChunkEx&) override { ++enqueued; }
        void onClear() override { ++cleared; }
    } counter;
    ThreadSafetyQueue<ChunkEx> a, b;
    a.registration(&counter);
    MultiQueue<ChunkEx> fanOut;
    EXPECT_EQ(fanOut.enqueue(ChunkEx()), 0);
    fanOut.insert(&a);
    fanOut.insert(&b);
    fanOut.insert(&a);
    EXPECT_EQ(fanOut.enqueue(ChunkEx()), 2);
    EXPECT_EQ(counter.enqueued, 1);
    a.clear();
    a.clear();
    EXPECT_EQ(counter.cleared, 2);
    fanOut.remove(&b);
    EXPECT_EQ(fanOut.enqueue(ChunkEx()), 1);
    EXPECT_EQ(b.size(), 1);
}
