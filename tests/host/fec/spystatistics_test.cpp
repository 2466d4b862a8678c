/*
 * Feeds hand-made transport datagrams to the statistics code and checks the messages it sends
 * back. One context runs through a whole session, and its callback decodes each message into a
 * vector, so every expectation depends on the calls before it: open, data, keepalive, silence,
 * recovery, close.
 */
#include "raptor_core.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <vector>

namespace {

struct Message {
    uint32_t type, datagrams, bytes, continuityErrors, group;
};

// Assembles the value byte by byte, so the message's unaligned offsets, such as 10 and 42, and the
// host's byte order do not matter.
uint32_t be32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

int collect(unsigned char* m, int length, void* user) {
    EXPECT_EQ(length, SPY_MESSAGE_SIZE);
    static_cast<std::vector<Message>*>(user)->push_back(
        {be32(m + 10), be32(m + 14), be32(m + 18), be32(m + 22), be32(m + 42)});
    return 0;
}

// Seven transport packets on one PID with the given continuity counters.
std::vector<unsigned char> datagram(std::initializer_list<int> counters) {
    std::vector<unsigned char> d;
    for (int cc : counters) {
        // The low four bits hold the counter, so cc must stay within 0 to 15; the rest of the
        // packet is zero.
        unsigned char p[188] = {0x47, 0x01, 0x00, static_cast<unsigned char>(0x10 | cc)};
        d.insert(d.end(), p, p + 188);
    }
    return d;
}

} // namespace

TEST(SpyStatistics, ChannelMessagesAndCounts) {
    std::vector<Message> got;
    SpyContext* ctx = spyAllocContext(nullptr);
    ASSERT_NE(ctx, nullptr);
    registerStatSend(ctx, collect, &got);
    const uint32_t group = htonl(0xE8010101), sender = htonl(0x0A000001);

    spyForceChannelChange(ctx, 0, 0, nullptr); // a session opens: nothing was being watched
    EXPECT_TRUE(got.empty());
    auto a = datagram({0, 1, 2, 3, 4, 5, 6});
    // Counters run modulo 16 and across datagrams: 6 to 7 and 15 to 0 are continuous, only 8 to 12
    // counts.
    auto b = datagram({7, 8, 12, 13, 14, 15, 0}); // one gap
    spyStat(ctx, sender, group, a.data(), unsigned(a.size()));
    spyStat(ctx, sender, group, b.data(), unsigned(b.size()));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, STATMSG_CHANNEL_START);
    EXPECT_EQ(got[0].group, 0xE8010101u);

    spyPushKeepalive(ctx);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].type, STATMSG_KEEP_ALIVE);
    EXPECT_EQ(got[1].datagrams, 2u);
    EXPECT_EQ(got[1].bytes, 2u * 7 * 188);
    EXPECT_EQ(got[1].continuityErrors, 1u);

    for (int second = 0; second < 3; ++second)
        spyStatTimer(ctx); // the first second heard data, the next ones are silent
    spyStatTimer(ctx);
    // Four ticks have added just one message, so continued silence is not reported again.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].type, STATMSG_NO_SIGNAL);
    spyPushKeepalive(ctx);
    EXPECT_EQ(got.back().type, STATMSG_KEEP_ALIVE_NO_SIGNAL);
    auto c = datagram({1, 2, 3, 4, 5, 6, 7});
    spyStat(ctx, sender, group, c.data(), unsigned(c.size()));
    EXPECT_EQ(got.back().type, STATMSG_SIGNAL_RESTORED);

    spyForceChannelChange(ctx, 0, 0, nullptr); // the session ends
    EXPECT_EQ(got.back().type, STATMSG_CHANNEL_STOP);
    // The count covers the whole session: neither the keepalives nor the signal loss reset it.
    EXPECT_EQ(got.back().datagrams, 3u);
    spyFreeContext(ctx);
    spyFreeContext(nullptr);
}
