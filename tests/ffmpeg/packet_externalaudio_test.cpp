/*
 * Checks how an external audio track maps stream pids: lookups work in both directions, answer -1
 * where there is no entry and leave the stored map as it was. Each setPidMap call replaces the
 * whole map, while the indexed flag is kept apart from it.
 */
#include "ffmpeg/externalaudio.h"

#include <gtest/gtest.h>

using namespace Kestrel;

TEST(PacketExternalAudio, MapsPidsBothWaysWithoutChangingTheMap) {
    ExternalAudio audio(QUrl("http://server/fr.mp3"), QSharedPointer<FFMPEGContext>());
    EXPECT_EQ(audio.url(), QUrl("http://server/fr.mp3"));
    EXPECT_FALSE(audio.isIndexed());
    for (int pid : {-1, 0, 1, 2}) {
        EXPECT_EQ(audio.oldToNewPid(pid), -1);
        EXPECT_EQ(audio.newToOldPid(pid), -1);
        EXPECT_FALSE(audio.containsPid(pid));
    }

    audio.setPidMap({{0, 2}});
    EXPECT_EQ(audio.oldToNewPid(0), 2);
    EXPECT_EQ(audio.oldToNewPid(1), -1);
    EXPECT_EQ(audio.newToOldPid(2), 0);
    EXPECT_TRUE(audio.containsPid(2));
    // containsPid asks about the new pids, which are the values of the map: 0 is a key here, so it
    // is not contained.
    EXPECT_FALSE(audio.containsPid(0));
    EXPECT_FALSE(audio.containsPid(1));

    // Keys that do not start at 0, and two keys with one value: the smaller key wins.
    audio.setPidMap({{1, 5}, {3, 7}, {4, 7}});
    EXPECT_EQ(audio.newToOldPid(5), 1);
    EXPECT_EQ(audio.newToOldPid(0), -1);
    EXPECT_EQ(audio.newToOldPid(7), 3);
    EXPECT_TRUE(audio.containsPid(7));
    EXPECT_EQ(audio.oldToNewPid(2), -1);
    EXPECT_EQ(audio.pidMap().size(), 3) << "a lookup never adds an entry";

    QMap<int, int> copy = audio.pidMap();
    copy.insert(9, 9);
    EXPECT_FALSE(audio.containsPid(9));

    audio.setIndexed(true);
    audio.setPidMap({});
    EXPECT_FALSE(audio.containsPid(5));
    EXPECT_TRUE(audio.isIndexed());
}
