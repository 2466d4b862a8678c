#include "kestrel/functiontrace.h"
#include "kestrel/memfill.h"
#include "kestrel/threadex.h"
#include "kestrel/timing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

using namespace Kestrel;

namespace {

class Worker : public ThreadEx {
public:
    explicit Worker(std::function<void(Worker*)> body)
        : m_body(std::move(body)) {}
    ~Worker() override {
        finish();
        wait();
    }
    std::atomic<int> errors{0};

protected:
    void process() override { m_body(this); }
    void onError() override { ++errors; }

private:
    std::function<void(Worker*)> m_body;
};

} // namespace

TEST(ThreadEx, ExceptionsBecomeTheErrorCode) {
    struct Row {
        const char* name;
        std::function<void(Worker*)> body;
        int error;
        int onErrorCalls;
    };
    const Row rows[] = {
        {"int", [](Worker*) { throw 5; }, 5, 1},
        {"string", [](Worker*) { throw std::string("bad"); }, -1, 1},
        {"normal return", [](Worker*) {}, 0, 0},
    };
    for (const Row& row : rows) {
        Worker worker(row.body);
        worker.start();
        ASSERT_TRUE(worker.wait(10000)) << row.name;
        EXPECT_EQ(worker.error(), row.error) << row.name;
        EXPECT_EQ(worker.errors.load(), row.onErrorCalls) << row.name;
    }
}

TEST(ThreadEx, ProcessRunsUntilFinishIsCalled) {
    std::atomic<bool> running{false};
    Worker worker([&](Worker* self) {
        running = true;
        while (!self->finished())
            QThread::usleep(100);
    });
    EXPECT_FALSE(worker.finished());
    worker.start();
    while (!running)
        QThread::usleep(100);
    EXPECT_FALSE(worker.isFinished());
    worker.finish();
    EXPECT_TRUE(worker.finished());
    ASSERT_TRUE(worker.wait(10000));
    EXPECT_TRUE(worker.finished());
}

TEST(Timing, ClockNeverDecreases) {
    qint64 last = vex_clockGetTimeEx();
    for (int i = 0; i < 1000; ++i) {
        const qint64 now = vex_clockGetTimeEx();
        ASSERT_GE(now, last);
        last = now;
    }
}

TEST(Timing, WatchdogExpiresOnlyAfterItsTimeout) {
    VexWatchDog watchdog;
    EXPECT_FALSE(watchdog.isTimeoutEnabled());
    EXPECT_FALSE(watchdog.isTimeoutOccurred());

    const qint64 armed = vex_clockGetTimeEx();
    watchdog.setTimeout(50000);
    EXPECT_TRUE(watchdog.isTimeoutEnabled());
    while (!watchdog.isTimeoutOccurred())
        QThread::usleep(1000);
    EXPECT_GT(vex_clockGetTimeEx() - armed, 50000);

    watchdog.clearTimeout();
    EXPECT_FALSE(watchdog.isTimeoutEnabled());
    EXPECT_FALSE(watchdog.isTimeoutOccurred());

    watchdog.setTimeout(-1);
    QThread::usleep(2000);
    EXPECT_FALSE(watchdog.isTimeoutOccurred());
}

TEST(Timing, MsleepSleepsAtLeastItsTime) {
    const qint64 start = vex_clockGetTimeEx();
    msleep(30);
    EXPECT_GE(vex_clockGetTimeEx() - start, 30000);
}

TEST(MemFill, TemplateStoresExactlyCount) {
    for (int count : {-2, 0, 1, 7, 8, 13, 64}) {
        std::vector<unsigned int> buffer(80, 0);
        kestrel_memfill_template(buffer.data() + 1, 0xdeadbeefu, count);
        const int stored = qMax(count, 0);
        EXPECT_EQ(buffer[0], 0u) << count;
        for (int i = 0; i < stored; ++i)
            EXPECT_EQ(buffer[std::size_t(i) + 1], 0xdeadbeefu) << count;
        EXPECT_EQ(buffer[std::size_t(stored) + 1], 0u) << count;
    }
}

namespace {
std::vector<int> g_fill32Counts;
void countingFill32(unsigned int* destination, unsigned int value, int count) {
    g_fill32Counts.push_back(count);
    kestrel_memfill_template(destination, value, count);
}
} // namespace

TEST(MemFill, SixteenBitFillUsesWordStoresThroughTheReplaceablePointer) {
    auto* saved = kestrel_memfill32;
    kestrel_memfill32 = &countingFill32;
    alignas(4) unsigned short pixels[12] = {};
    kestrel_memfill16(pixels + 1, 0x1234, 5); // 2 bytes past a 4-byte boundary
    kestrel_memfill32 = saved;
    EXPECT_EQ(g_fill32Counts, std::vector<int>{2});
    EXPECT_EQ(pixels[0], 0);
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(pixels[i], 0x1234) << i;
    EXPECT_EQ(pixels[6], 0);
}

TEST(MemFill, RectangleHonoursStrideAndEmptySizes) {
    std::vector<unsigned int> surface(8 * 4, 0);
    kestrel_rectfill_uint32(surface.data(), 8 * 4, 1, 1, 3, 2, 9);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(surface[std::size_t(y * 8 + x)], (y >= 1 && y <= 2 && x >= 1 && x <= 3) ? 9u : 0u) << x << y;

    std::vector<unsigned int> untouched(16, 0);
    kestrel_rectfill_uint32(untouched.data(), 16, 0, 0, 0, 4, 9);
    kestrel_rectfill_uint32(untouched.data(), 16, 0, 0, 4, 0, 9);
    for (unsigned int pixel : untouched)
        EXPECT_EQ(pixel, 0u);
}

TEST(FunctionTrace, IndentsByNesting) {
    ::testing::internal::CaptureStderr();
    {
        DumpFunctionUsage outer("outer");
        DumpFunctionUsage inner("inner");
    }
    const std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find(" ENTER (0x"), std::string::npos);
    EXPECT_NE(text.find("): outer\n"), std::string::npos);
    EXPECT_NE(text.find("\n  ENTER (0x"), std::string::npos);
    EXPECT_NE(text.find("\n  LEAVE (0x"), std::string::npos);
    EXPECT_EQ(text.rfind(" LEAVE"), text.find("\n LEAVE") + 1);
}
