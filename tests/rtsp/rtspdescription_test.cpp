/*
 * Feeds description bodies straight into clients that are never connected and checks the duration,
 * pause-live state and speed set they end up with. The table tests build a new client per row, so
 * no row can lean on values left by another. The middle test parses two bodies with one client on
 * purpose, to see what survives a body that does not mention a field.
 */
#include "rtsp/rtspclient.h"

#include <gtest/gtest.h>

using namespace Kestrel;

namespace {

// The closing tag is appended directly, so the last of the given lines must bring its own line
// break or the tag would become part of it.
QByteArray block(const QByteArray& lines) {
    return "<MediaDescription>\r\n" + lines + "</MediaDescription>\r\n";
}

} // namespace

TEST(RtspDescription, KeyValueBlockGivesDurationSpeedsAndPauseLive) {
    struct Row {
        const char* name;
        QByteArray body;
        // In seconds. A Duration key counts microseconds, so 90000000 reads as 90.0, while an SDP
        // range end is in seconds already.
        double duration;
        bool pauseLive;
        QSet<int> speeds;
    };
    const Row rows[] = {
        {"all keys",
         block("VideoPid=256\r\nDuration=90000000\r\nTrickSpeeds=2 4 8 -2 -4 -8\r\nMediaType=pauselive\r\n"),
         90.0,
         true,
         {2, 4, 8, -2, -4, -8}},
        {"blanks and a lf-only line", "<MediaDescription>\n Duration = 1000000 \nMediaType=live\n", 1.0, false, {}},
        {"text after a second equals sign", block("Duration=60000000=x\r\n"), 60.0, false, {}},
        {"not a number", block("Duration=abc\r\n"), 0.0, false, {}},
        {"not finite", block("Duration=inf\r\n"), 0.0, false, {}},
        {"nan", block("Duration=nan\r\n"), 0.0, false, {}},
        {"negative", block("Duration=-5000000\r\n"), 0.0, false, {}},
        {"later line wins", block("MediaType=pauselive\r\nMediaType=PauseLive\r\n"), 0.0, false, {}},
        {"nothing read after the end line", block("Duration=2000000\r\n") + "Duration=9000000\r\n", 2.0, false, {}},
        {"end line with a blank does not end it",
         "<MediaDescription>\n</MediaDescription> \nDuration=3000000\n",
         3.0,
         false,
         {}},
        {"leading blank makes it sdp", " <MediaDescription>\nDuration=3000000\n", 0.0, false, {}},
        {"sdp range end", "v=0\r\nm=video 0 RAW/RAW/UDP 33\r\na=range:npt=0-7200.5\r\n", 7200.5, false, {}},
        {"sdp open range", "a=range:npt=0-\r\n", 0.0, false, {}},
        {"sdp later range wins", "a=range:npt=0-10\na=range:npt=0-20\n", 20.0, false, {}},
        {"sdp range end not a number", "a=range:npt=0-1.2.3\n", 0.0, false, {}},
    };
    for (const Row& row : rows) {
        RtspClient client;
        client.parseResourceDescription(row.body);
        EXPECT_DOUBLE_EQ(client.duration(), row.duration) << row.name;
        // isPauseLive() gives a number, and any value but 0.0 counts as yes.
        EXPECT_EQ(client.isPauseLive() != 0.0, row.pauseLive) << row.name;
        EXPECT_EQ(client.supportedSpeeds(), row.speeds) << row.name;
    }
}

TEST(RtspDescription, UnmentionedFieldsKeepTheirValues) {
    RtspClient client;
    client.parseResourceDescription(block("Duration=5000000\r\nTrickSpeeds=2 -2\r\nMediaType=pauselive\r\n"));
    // An SDP body with neither a usable range end nor speeds must not reset what the first body
    // set.
    client.parseResourceDescription("a=range:npt=now-\r\n");
    EXPECT_DOUBLE_EQ(client.duration(), 5.0);
    EXPECT_NE(client.isPauseLive(), 0.0);
    EXPECT_EQ(client.supportedSpeeds(), QSet<int>({2, -2}));
}

TEST(RtspDescription, TrickSpeedLists) {
    struct Row {
        const char* list;
        QSet<int> speeds;
    };
    // A lone positive speed above 1 gains its mirror: "8" gives 8 and -8. "1" and "-4" stay as
    // they are, and unreadable words are skipped.
    const Row rows[] = {
        {"2 4 8 -2 -4 -8", {2, 4, 8, -2, -4, -8}},
        {"8", {8, -8}},
        {"4 x 4", {4, -4}},
        {"+2", {2, -2}},
        {"1", {1}},
        {"-4", {-4}},
        {"", {}},
        {"1.5", {}},
        {"  2   -2 ", {2, -2}},
    };
    for (const Row& row : rows) {
        RtspClient client;
        // Filled first so that a row expecting an empty set proves that the list replaces the old
        // speeds.
        client.parseSupportedSpeeds("16 -16");
        client.parseSupportedSpeeds(row.list);
        EXPECT_EQ(client.supportedSpeeds(), row.speeds) << row.list;
    }
}
