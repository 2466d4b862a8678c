// The subtitle value handed to the application, and the move of its image rectangles onto the graphics layer.
#include "kestrel/player.h"
#include "kestrel/subtitles.h"
#include "platform/nexusplatform.h"

#include "support/media.h"
#include "support/platformstate.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <nexus_sim.h>

using namespace Kestrel;
using namespace std::chrono_literals;

TEST(Subtitles, ValueOwnershipAndKinds) {
    const Subtitles none;
    EXPECT_EQ(none.type, Subtitles::None);
    EXPECT_EQ(none.text, nullptr);
    EXPECT_TRUE(none.images.isEmpty());
    EXPECT_EQ(none.duration, 0u);

    Subtitles text(new QString(QStringLiteral("Bonjour")), 1500);
    Subtitles copy = text; // shares the string
    EXPECT_EQ(copy.text, text.text);
    // After this only the pointer tells that the string is gone: type stays Text, so a reader must
    // check text for null and not rely on type. The copy holds its own pointer to the same string,
    // so it is not read from here on.
    text.free();
    EXPECT_EQ(text.type, Subtitles::Text);
    EXPECT_EQ(text.text, nullptr);
    text.free(); // harmless

    const Subtitles images(Subtitles::ImageList{qMakePair(QImage(4, 2, QImage::Format_ARGB32), QRect(1, 2, 4, 2))},
                           700);
    EXPECT_EQ(images.type, Subtitles::Images);
    EXPECT_EQ(images.images.size(), 1);
}

TEST(Subtitles, RectanglesScaleWithTruncation) {
    struct Row {
        QRect rect;
        double sx, sy;
        QPoint offset;
        QRect expected;
    };
    // A QRect built from two points has inclusive corners, so right is left + width - 1: at x 5 a
    // width of 1 ends at 5, and a width of 0 ends at 4. In the third row -3 * 0.5 = -1.5 becomes
    // -1, where rounding down would give -2. The offset moves the position and leaves the size
    // alone, as the last row shows.
    const Row rows[] = {
        {QRect(10, 0, 3, 1), 0.5, 1, QPoint(), QRect(QPoint(5, 0), QPoint(5, 0))},          // width int(1.5) = 1
        {QRect(10, 0, 1, 1), 0.5, 1, QPoint(), QRect(QPoint(5, 0), QPoint(4, 0))},          // width 0
        {QRect(-3, 0, 2, 2), 0.5, 1, QPoint(), QRect(QPoint(-1, 0), QPoint(-1, 1))},        // toward zero
        {QRect(72, 500, 576, 40), 1280.0 / 720, 1.25, QPoint(), QRect(128, 625, 1024, 50)}, // SD picture, HD layer
        {QRect(0, 0, 10, 10), 1, 1, QPoint(100, 50), QRect(100, 50, 10, 10)},
    };
    for (const Row& row : rows)
        EXPECT_EQ(scaleSubtitleRect(row.rect, row.sx, row.sy, row.offset), row.expected) << row.rect.x();
}

// Over a playing 720 x 576 picture the full-frame window is the 1280 x 720 graphics layer; without video the
// rectangles stay as they are.
TEST(Subtitles, ImagesFollowTheVideoWindow) {
    const Subtitles::ImageList images{qMakePair(QImage(8, 8, QImage::Format_ARGB32), QRect(72, 500, 576, 40))};
    // This check and the next must run before anything plays, because they rely on there being no
    // full-frame window yet.
    EXPECT_EQ(Subtitles::scaleToGraphicsLayer(images).first().second, QRect(72, 500, 576, 40));
    EXPECT_TRUE(Player::instance()->getFullFrameWindow().isNull());

    TestSupport::PlatformUp platform;
    ASSERT_TRUE(platform.isUp());
    NexusSim_SetPresentImmediately(false);
    const QString clip =
        TestSupport::makeMedia("subtitles-sd.ts", {"-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=3",
                                                   "-c:v", "mpeg2video", "-f", "mpegts"});
    ASSERT_FALSE(clip.isEmpty());
    Player* player = Player::instance();
    bool shown = false;
    // Connected before play() so that the signal cannot be missed. The lambda writes to the local
    // variable, so the connection must not outlive this function.
    QObject::connect(player, &Player::firstPictureDisplayed, player, [&] { shown = true; });
    ASSERT_TRUE(player->play(QUrl::fromLocalFile(clip)));
    ASSERT_TRUE(TestSupport::waitFor([&] { return shown; }, 10s));
    EXPECT_EQ(player->getFullFrameWindow(), QRect(0, 0, 1280, 720));
    // Across, 1280 / 720 takes 72 to 128 and 576 to 1024; down, 720 / 576 = 1.25 takes 500 to 625
    // and 40 to 50.
    EXPECT_EQ(Subtitles::scaleToGraphicsLayer(images).first().second, QRect(128, 625, 1024, 50));
    player->stop();
    Player::destroyInstance();
}
