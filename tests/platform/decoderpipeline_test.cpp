#include "platform/bitratewindow.h"
#include "platform/nexusdecoderpipeline.h"

#include <nexus_sim.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

using namespace Kestrel;

namespace {

// A playpump of `fifoSize` bytes on a platform of its own. Until it is started nothing drains it.
class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(NEXUS_Platform_Init(nullptr), NEXUS_SUCCESS); }
    void TearDown() override { NEXUS_Platform_Uninit(); }

    NEXUS_PlaypumpHandle openPlaypump(size_t fifoSize) {
        NEXUS_PlaypumpOpenSettings open;
        NEXUS_Playpump_GetDefaultOpenSettings(&open);
        open.fifoSize = fifoSize;
        NEXUS_PlaypumpHandle playpump = NEXUS_Playpump_Open(0, &open);
        NEXUS_PlaypumpSettings settings;
        NEXUS_Playpump_GetSettings(playpump, &settings);
        settings.dataCallback = {&NexusDecoderPipeline::dataReadyCallback, &pipeline, 0};
        NEXUS_Playpump_SetSettings(playpump, &settings);
        return playpump;
    }

    std::vector<unsigned char> bytes(size_t n, unsigned char first) {
        std::vector<unsigned char> v(n);
        std::iota(v.begin(), v.end(), first);
        return v;
    }

public:
    PlatformDecoderPipeline pipeline{nullptr, AbstractDecoderPipeline::Video};
    bool abortFlag = false;
};

TEST_F(PipelineTest, PartlyWrittenBlockKeepsItsRestAfterTimeout) {
    NEXUS_PlaypumpHandle playpump = openPlaypump(250);
    pipeline.setPlaypump(playpump);
    std::vector<unsigned char> a = bytes(100, 0), b = bytes(200, 100), c = bytes(300, 44);
    BinaryBlock blocks[] = {{a.data(), 100}, {b.data(), 200}, {c.data(), 300}};

    EXPECT_EQ(pipeline.injectDataBlocks(blocks, 3, 50, &abortFlag), 1);

    EXPECT_EQ(blocks[1].size, 50u);
    EXPECT_EQ(blocks[1].data, b.data());
    EXPECT_EQ(b[0], static_cast<unsigned char>(100 + 150)); // its last 50 bytes moved to the front
    EXPECT_EQ(blocks[2].size, 300u);
    EXPECT_EQ(pipeline.bytesInjected(), 250); // what reached the FIFO, although the call timed out
    EXPECT_EQ(pipeline.bufferUsage(), 100);
    EXPECT_TRUE(pipeline.isBufferFull(1));
    EXPECT_FALSE(pipeline.isBufferFull(1000)); // a threshold above the FIFO size is never full
    EXPECT_FALSE(pipeline.isBufferEmpty(249));
    EXPECT_EQ(pipeline.injectBitrate(), 0); // a call that timed out is not rated
}

TEST_F(PipelineTest, DetachedPipelineDropsAtOnce) {
    std::vector<unsigned char> a = bytes(10, 0);
    BinaryBlock block{a.data(), 10};
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(pipeline.injectDataBlocks(&block, 1, 30000, &abortFlag), 1);
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(pipeline.bufferUsage(), -1);
    EXPECT_TRUE(pipeline.isBufferEmpty(0));
    EXPECT_FALSE(pipeline.isBufferFull(0));
}

// A writer waiting for room is released by a detach, and by the stop flag with a wake-up.
TEST_F(PipelineTest, WaitingWriterIsReleased) {
    struct Case {
        const char* name;
        void (*release)(PipelineTest*);
    };
    const Case cases[] = {
        {"detach", [](PipelineTest* t) { t->pipeline.setPlaypump(nullptr); }},
        {"abort",
         [](PipelineTest* t) {
             __atomic_store_n(&t->abortFlag, true, __ATOMIC_RELEASE);
             t->pipeline.resumeInjection();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        abortFlag = false;
        NEXUS_PlaypumpHandle playpump = openPlaypump(200);
        pipeline.setPlaypump(playpump);
        std::vector<unsigned char> a = bytes(300, 0);
        BinaryBlock block{a.data(), 300};
        std::atomic<int> result{-1};
        std::thread writer([&] { result = pipeline.injectDataBlocks(&block, 1, 30000, &abortFlag); });
        while (pipeline.bufferUsage() != 100 && pipeline.bufferUsage() != -1)
            std::this_thread::yield();
        c.release(this);
        writer.join();
        EXPECT_EQ(result.load(), 1);
        pipeline.setPlaypump(nullptr);
        NEXUS_Playpump_Close(playpump);
    }
}

// With a running playpump the data-ready callback wakes the writer, so a write far larger than the FIFO goes
// through; the whole call is rated.
TEST_F(PipelineTest, DataReadyCallbackKeepsTheWriterGoing) {
    NexusSim_SetConsumeWithoutDecoding(true);
    NEXUS_PlaypumpHandle playpump = openPlaypump(64 * 1024);
    ASSERT_EQ(NEXUS_Playpump_Start(playpump), NEXUS_SUCCESS);
    pipeline.setPlaypump(playpump);
    std::vector<unsigned char> data = bytes(1000000, 0);
    std::vector<BinaryBlock> blocks;
    for (size_t off = 0; off < data.size(); off += 10000)
        blocks.push_back({data.data() + off, 10000});
    EXPECT_EQ(pipeline.injectDataBlocks(blocks.data(), int(blocks.size()), 5000, &abortFlag), int(blocks.size()));
    EXPECT_EQ(pipeline.bytesInjected(), 1000000);
    EXPECT_EQ(pipeline.injectBitrate(), 8000000);
    EXPECT_EQ(pipeline.injectBitrate(), 8000000); // reading does not move the window
    pipeline.setPlaypump(nullptr);
    NEXUS_Playpump_Close(playpump);
    NexusSim_SetConsumeWithoutDecoding(false); // the decoders of later tests in the process decode again
}

TEST(BitrateWindow, GigabitRatesDoNotWrap) {
    BitrateWindow window;
    window.add(400 * 1000 * 1000); // 3.2 Gbit in one second
    EXPECT_EQ(window.bitsPerSecond(), std::numeric_limits<int>::max());
    BitrateWindow moderate;
    moderate.add(100 * 1000 * 1000);
    moderate.add(100 * 1000 * 1000);
    EXPECT_EQ(moderate.bitsPerSecond(), 1600 * 1000 * 1000);
}

} // namespace
