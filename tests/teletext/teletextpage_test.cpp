/*
 * Checks what a TeletextPage keeps when copied or cleared, and the exact text that dump() writes
 * to stdout.
 */
#include "kestrel/teletextpage.h"

#include <gtest/gtest.h>

using Kestrel::TeletextChar;
using Kestrel::TeletextPage;

TEST(TeletextPageValue, ConstructClearCopy) {
    TeletextPage page(1, 0x23, true);
    EXPECT_EQ(page.at(0, 0).unicode(), 0);
    for (int link : page.links)
        EXPECT_EQ(link, -1);
    page.at(3, 4) = TeletextChar('A');
    page.at(3, 4).foreground = Qt::yellow;
    page.links[2] = 0x345;
    const QUuid id = page.uuid;
    TeletextPage copy(page);
    EXPECT_EQ(copy.uuid, id);
    EXPECT_EQ(copy.at(3, 4).unicode(), 'A');
    EXPECT_EQ(copy.at(3, 4).foreground, int(Qt::yellow));
    EXPECT_EQ(copy.links[2], 0x345);
    // The uuid belongs to the instance: the same constructor arguments give a different one, while
    // a copy shares it.
    EXPECT_NE(TeletextPage(1, 0x23, true).uuid, id);
    // Clearing fills cells with white 0x20, not the 0 of a new page, and leaves uuid, links and
    // boxedOnly alone.
    page.clear();
    EXPECT_EQ(page.at(3, 4).unicode(), 0x20);
    EXPECT_EQ(page.at(3, 4).foreground, int(Qt::white));
    EXPECT_EQ(page.uuid, id);
    EXPECT_EQ(page.links[2], 0x345);
    EXPECT_TRUE(page.boxedOnly);
}

TEST(TeletextPageValue, DumpPrintsOneEscapePerColourChange) {
    TeletextPage page(1, 0x00, false);
    page.at(1, 0) = TeletextChar('H');
    page.at(1, 1) = TeletextChar('i');
    page.at(1, 1).foreground = Qt::red;
    // These three print as "?", "." and "-"; being white after the red "i", they share one
    // \x1b[37m.
    page.at(1, 2) = TeletextChar(0x05);
    page.at(1, 3) = TeletextChar(0x2588);
    page.at(1, 4) = TeletextChar(0xE68C);
    testing::internal::CaptureStdout();
    page.dump();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Teletext Page 10\n"), std::string::npos);
    EXPECT_NE(out.find("\x1b[0m 1 \x1b[37m\x1b[40mH\x1b[31mi\x1b[37m?.-"), std::string::npos);
    // Row 0 was never written, so its 40 zero cells must come out as spaces.
    EXPECT_NE(out.find("\x1b[0m 0 \x1b[37m\x1b[40m" + std::string(40, ' ') + "\n"), std::string::npos);
}
