/*
 * Checks how a catch-up window is written into the query of a playlist URL. Each row gives a
 * playlist URL, a start time and a reason, and the single test compares the complete resulting
 * URL, so the order and the encoding of the query items count as well as their values.
 */
#include "hls/catchupurl.h"

#include <gtest/gtest.h>

using namespace Kestrel;

TEST(CatchupUrl, WindowItems) {
    struct Row {
        const char* name;
        const char* playlist;
        double from;
        LoadPlaylistReason reason;
        const char* expected;
    };
    // Every window is 600 s long, so a start of 10 must give utcstart=10.000000 and
    // utcend=610.000000. Items already in the query keep their place and only change value; those
    // not there are appended in the order utcstart, utcend, closefull, reason. A reason outside
    // the named ones, such as 7, is written as play.
    const Row rows[] = {
        {"no query", "http://tv.example/live/index.m3u8", 1500000000, LoadPlaylistReason_Seek,
         "http://tv.example/live/index.m3u8"
         "?utcstart=1500000000.000000&utcend=1500000600.000000&closefull&reason=seek"},
        {"the previous window's items are replaced in place",
         "http://tv.example/i.m3u8?utcstart=1&utcend=2&reason=seek&closefull", 1500000000, LoadPlaylistReason_Play,
         "http://tv.example/i.m3u8?utcstart=1500000000.000000&utcend=1500000600.000000&reason=play&closefull"},
        {"a valued closefull stays single", "http://tv.example/i.m3u8?closefull=1", 10, LoadPlaylistReason_Play,
         "http://tv.example/i.m3u8?closefull=1&utcstart=10.000000&utcend=610.000000&reason=play"},
        {"only a reason", "http://tv.example/i.m3u8?token=a%26b&reason=play", 10, LoadPlaylistReason_Seek,
         "http://tv.example/i.m3u8?token=a%26b&reason=seek&utcstart=10.000000&utcend=610.000000&closefull"},
        {"keys are case-sensitive", "http://tv.example/i.m3u8?UTCSTART=5", 10, LoadPlaylistReason_Play,
         "http://tv.example/i.m3u8?UTCSTART=5&utcstart=10.000000&utcend=610.000000&closefull&reason=play"},
        {"fractions survive", "http://tv.example/i.m3u8", 1500000000.25, LoadPlaylistReason(7),
         "http://tv.example/i.m3u8?utcstart=1500000000.250000&utcend=1500000600.250000&closefull&reason=play"},
        {"a repeated key is replaced everywhere", "http://tv.example/i.m3u8?utcend=1&x=2&utcend=3", 10,
         LoadPlaylistReason_Play,
         "http://tv.example/i.m3u8?utcend=610.000000&x=2&utcend=610.000000&utcstart=10.000000&closefull&reason=play"},
    };
    for (const Row& row : rows) {
        // Compared fully encoded, so that an escaped %26 inside a token shows up if it were
        // decoded into a separator.
        const QUrl url = catchupPlaylistUrl(QUrl(QString::fromLatin1(row.playlist)), row.from, 600, row.reason);
        EXPECT_EQ(url.toString(QUrl::FullyEncoded).toStdString(), row.expected) << row.name;
    }
}
