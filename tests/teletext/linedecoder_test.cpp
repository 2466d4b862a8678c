/*
 * Checks row and page drawing by comparing text: a recording device turns drawing calls into
 * words, and the tests compare the joined words with an expected script. The first tests hand one
 * row of codes straight to the row decoder. The later ones build a page from encoded packets and
 * send it through the presentation manager, which drives the same row decoder and device; they
 * also look at the character codes in the manager's frame.
 */
#include "teletext/linedecoder.h"

#include <QStringList>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Writes every device call as a word: characters as themselves (or U+XXXX), attributes by name.
class Script : public IPresentationDevice {
public:
    void startPage(const long long&, bool) override { words << "page"; }
    void endPage() override { words << "/page"; }
    void startLine() override { words << "line"; }
    void endLine() override { words << "/line"; }
    void setDrawMode(EDrawMode m) override { words << QString("mode%1").arg(int(m)); }
    void drawSymbol(unsigned short u) override {
        // Counted apart from the words, because attribute calls add words without filling a
        // column.
        ++cells;
        words << (u >= 0x21 && u < 0x7F ? QString(QChar(u))
                  : u == 0x20           ? QString("_")
                                        : QString("U+%1").arg(u, 4, 16, QChar('0')).toUpper().replace("U+", "U+"));
    }
    void setForegroundColor(ECLUT0 c) override { words << QString("fg%1").arg(int(c)); }
    void setBackgroundColor(ECLUT0 c) override { words << QString("bg%1").arg(int(c)); }
    void setFlashMode() override { words << "flash"; }
    void resetFlashMode() override { words << "steady"; }
    void setBoxMode() override { words << "box"; }
    void resetBoxMode() override { words << "/box"; }
    void linkPageNumber(unsigned char, unsigned char, unsigned char) override {}
    QStringList words;
    int cells = 0;
};

// Uses a fresh device and decoder per call, so no colour, box or hold state passes from one table
// row to the next. The codes come by value, so the decoder works on a copy and the table stays as
// written. The row length is passed as an unsigned char, which limits a row to 255 codes.
QString draw(std::vector<unsigned short> row, bool boxedOnly = false, EG0set g0 = EG0set_Latin,
             ELatinG0NationalSet subset = ELatinG0NationalSet_English, bool* doubleHeight = nullptr) {
    Script device;
    LineDecoder decoder(&device);
    decoder.setLanguage(g0, subset);
    bool dh = false;
    decoder.presentRow(boxedOnly, row.data(), static_cast<unsigned char>(row.size()), dh);
    if (doubleHeight)
        *doubleHeight = dh;
    return device.words.join(' ');
}

} // namespace

// An attribute code takes up a cell itself, so {0x01, 'A'} gives a blank, then fg1, then A. In the
// hold case the mosaic from 0x7F fills the cell of 0x13, while the cells of 0x01 and 0x14 after it
// are blank. In the boxed case the colour from 0x03 is held back: fg3 comes out just before the
// cell of the second 0x0B, where the box opens.
TEST(TeletextRows, AttributesAndCharacters) {
    struct Row {
        const char* name;
        std::vector<unsigned short> codes;
        bool boxedOnly;
        const char* script;
    } rows[] = {
        {"colour is set after its cell", {0x01, 'A'}, false, "line _ fg1 A /line"},
        {"hold repeats the last mosaic",
         {0x12, 0x1E, 0x7F, 0x13, 0x01, 0x14},
         false,
         "line _ fg2 _ U+E6DF U+E6DF fg3 _ fg1 _ fg4 /line"},
        {"separated mosaics", {0x12, 0x1A, 0x21, 0x19, 0x21, 'B'}, false, "line _ fg2 _ U+E6A1 _ U+E681 B /line"},
        {"double width covers the next column", {'x', 0x0E, 'A', 'B', 'C', 'D'}, false, "line x _ mode3 A C /line"},
        {"double width at the end gives a plain space", {'x', 0x0E, 'A'}, false, "line x _ mode3 mode0 _ /line"},
        {"boxed only: letters show inside boxes",
         {'a', 0x03, 0x0B, 0x0B, 'b', 0x0A, 'c'},
         true,
         "line _ _ _ fg3 bg0 _ box b _ /box _ /line"},
        {"conceal until a colour", {0x18, 'a', 'b', 0x02, 'c'}, false, "line _ _ _ _ fg2 c /line"},
        {"escape switches to Cyrillic", {'A', 0x1B, 'A', 0x1B, 'A'}, false, "line A _ U+0410 _ A /line"},
        {"new and black background", {0x04, 0x1D, 0x1C}, false, "line _ fg4 bg4 _ bg0 _ /line"},
        {"flash and steady", {0x08, 0x09}, false, "line _ flash steady _ /line"},
        {"code points from the enhancement step", {0x00E9, 0x7F}, false, "line U+00E9 U+2588 /line"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(draw(row.codes, row.boxedOnly), QString::fromLatin1(row.script)) << row.name;
}

TEST(TeletextRows, EveryCodeDrawsOneCellAndDoubleHeightIsReported) {
    Script device;
    LineDecoder decoder(&device);
    std::vector<unsigned short> attributes;
    for (unsigned short c = 0; c < 0x20; ++c) {
        // The two codes left out start double width, where one symbol covers two columns; they
        // would break the count of one cell per code. The other 30 remain.
        if (c != 0x0E && c != 0x0F)
            attributes.push_back(c);
    }
    bool dh = true;
    decoder.presentRow(false, attributes.data(), static_cast<unsigned char>(attributes.size()), dh);
    EXPECT_EQ(device.cells, int(attributes.size()));
    EXPECT_TRUE(dh) << "0x0D is among them";
    std::vector<unsigned short> text(40, 'a');
    device.cells = 0;
    // dh is still true from the row before, so a row without 0x0D has to clear it.
    decoder.presentRow(false, text.data(), 40, dh);
    EXPECT_EQ(device.cells, 40);
    EXPECT_FALSE(dh);
    // mode1 comes ahead of the blank that 0x0D itself draws; mode2 takes effect from the next
    // cell.
    EXPECT_EQ(draw({0x0D, 'a'}), "line mode1 _ mode2 a /line");
}

TEST(TeletextRows, NationalSubsetsAndCyrillic) {
    EXPECT_EQ(draw({0x5B}, false, EG0set_Latin, ELatinG0NationalSet_German), "line U+00C4 /line");
    EXPECT_EQ(draw({0x23, 0x7F}, false, EG0set_Latin, ELatinG0NationalSet_English), "line U+00A3 U+2588 /line");
    // 0x7F is a full block in the Latin set but a blank in the Cyrillic one. The next check shows
    // that a code beyond 7 bits is already a code point and bypasses the Cyrillic mapping.
    EXPECT_EQ(draw({0x41, 0x26, 0x7F}, false, EG0set_Cyrillic), "line U+0410 U+044B _ /line");
    EXPECT_EQ(draw({0x00E9}, false, EG0set_Cyrillic), "line U+00E9 /line");
}

// Page presentation through the row decoder onto the same recording device.
#include "teletext/bytedecoder.h"
#include "teletext/decoder.h"
#include "teletext/page.h"
#include "teletext/presentationmanager.h"
#include "teletextbuilder.h"

namespace {

// Packs a 6-bit address, 5-bit mode and 7-bit data into the data positions of a Hamming 24/18
// triplet and leaves the protection bits zero. For (5, 18, 0x65), r0 is 0x24 (address bits 0-3),
// r1 is 0x48 (the other address bits, then the mode) and r2 is 0x65; each byte is then reversed
// into transmission order.
QByteArray triplet(int address, int mode, int data) {
    const int v = address | (mode << 6) | (data << 11);
    unsigned char r0 = static_cast<unsigned char>(((v & 1) << 2) | (((v >> 1) & 7) << 4));
    unsigned char r1 = static_cast<unsigned char>((v >> 4) & 0x7F);
    unsigned char r2 = static_cast<unsigned char>((v >> 11) & 0x7F);
    QByteArray t;
    t.append(char(TeletextBuilder::reverse(r0))).append(char(TeletextBuilder::reverse(r1)));
    t.append(char(TeletextBuilder::reverse(r2)));
    return t;
}

// The declaration order matters: members are built from top to bottom, so the device exists before
// the row decoder that points to it, and all three exist before the manager takes their addresses.
struct Presenter {
    Presenter()
        : manager(&bytes, &device, &lines) {}
    ByteDecoder bytes;
    Script device;
    LineDecoder lines{&device};
    PresentationManager manager;
};

std::unique_ptr<Page> pageWithRows(unsigned char magazine, unsigned char number, unsigned char control,
                                   const QVector<QPair<int, QByteArray>>& rows) {
    auto page = std::make_unique<Page>(magazine, number, 0, -1, control);
    // Row 0 gets 32 bytes, not 40, since a header packet spends its first 8 bytes on address and
    // control. The encoded row is a temporary, so the pointer is good only until the end of the
    // statement.
    page->addDisplayPacket(0, reinterpret_cast<const unsigned char*>(TeletextBuilder::row("").constData()), 32);
    for (const auto& r : rows)
        page->addDisplayPacket(static_cast<unsigned char>(r.first),
                               reinterpret_cast<const unsigned char*>(TeletextBuilder::row(r.second).constData()), 40);
    return page;
}

} // namespace

TEST(TeletextPresentation, HeaderOverlayAndRows) {
    Presenter p;
    auto page = pageWithRows(1, 0xA0, 0, {{22, QByteArray("\x0d") + "tall"}, {24, "bottom"}});
    p.manager.presentPage(page.get());
    // The overlay writes a hex digit as '0' plus its value, so the A of page 1A0 becomes 0x3A.
    const unsigned short header[7] = {0x02, 'P', ' ', '1', 0x3A, '0', 0x07};
    for (int c = 0; c < 7; ++c)
        EXPECT_EQ(p.manager.frame(0, c), header[c]) << c;
    // count() matches whole words, so "/line" does not add to it. Of the 25 rows, 0 to 24, one is
    // left out.
    EXPECT_EQ(p.device.words.count("line"), 24) << "row 23 sits under the double-height row 22";
    EXPECT_TRUE(p.device.words.join(' ').contains("b o t t o m"));

    Presenter q;
    auto late = pageWithRows(1, 0x00, Page::SuppressHeader, {{23, QByteArray("\x0d") + "tall"}, {24, "hidden"}});
    q.manager.presentPage(late.get());
    EXPECT_EQ(q.device.words.count("line"), 24) << "row 24 under a double-height row 23 is not shown";
    EXPECT_FALSE(q.device.words.join(' ').contains("h i d d e n"));
    EXPECT_FALSE(q.device.words.join(' ').contains("fg2")) << "no header overlay with the header suppressed";
}

TEST(TeletextPresentation, EnhancementPacketsPlaceCharacters) {
    Presenter p;
    auto page = pageWithRows(1, 0x00, 0, {{1, "abcdefg"}});
    QByteArray x26(1, char(TeletextBuilder::hamming84(0)));
    // Address 41 with mode 4 moves to row 41 - 40 = 1. Addresses below 40 are columns: mode 18
    // puts an acute accent on 0x65 at column 5, replacing the f, and mode 15 takes 0x24 from G2
    // for column 6. Address 63 with mode 31 ends the list and also pads the packet to 1 + 13 * 3 =
    // 40 bytes.
    x26 += triplet(41, 4, 0) + triplet(5, 18, 0x65) + triplet(6, 15, 0x24) + triplet(63, 31, 0);
    while (x26.size() < 40)
        x26 += triplet(63, 31, 0);
    page->addY26Packet(reinterpret_cast<const unsigned char*>(x26.constData()), 40);
    p.lines.setLanguage(EG0set_Latin, ELatinG0NationalSet_French);
    p.manager.setLanguage(EG0set_Latin, ELatinG0NationalSet_French);
    p.manager.presentPage(page.get());
    EXPECT_EQ(p.manager.frame(1, 5), 0x00E9) << "e with acute";
    EXPECT_EQ(p.manager.frame(1, 6), 0x0024) << "a G2 dollar";
    EXPECT_TRUE(p.device.words.join(' ').contains("U+00E9 U+00EF")) << "the French subset shows the dollar as i";
}

TEST(TeletextPresentation, SearchPageAndLanguages) {
    Script device;
    Decoder decoder(&device);
    EXPECT_FALSE(decoder.setLanguage("xyz"));
    EXPECT_TRUE(decoder.setLanguage("ger"));
    Presenter p;
    p.manager.presentSearchPage(3, 0x05);
    EXPECT_TRUE(p.device.words.join(' ').startsWith("page line _ P _ 3 0 5 _ S E A R C H I N G _ . . ."));
    EXPECT_EQ(p.device.words.count("line"), 25);

    Presenter russian;
    russian.lines.setLanguage(EG0set_Cyrillic, ELatinG0NationalSet_English);
    russian.manager.setLanguage(EG0set_Cyrillic, ELatinG0NationalSet_English);
    russian.manager.presentSearchPage(1, 0x00);
    EXPECT_TRUE(
        russian.device.words.join(' ').startsWith("page line _ U+0421 _ 1 0 0 _ U+041F U+041E U+0418 U+0421 U+041A"))
        << "S and POISK in Cyrillic letters";
}
