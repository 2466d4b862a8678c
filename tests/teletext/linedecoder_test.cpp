#include "teletext/linedecoder.h"

#include <QStringList>
#include <gtest/gtest.h>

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
        if (c != 0x0E && c != 0x0F)
            attributes.push_back(c);
    }
    bool dh = true;
    decoder.presentRow(false, attributes.data(), static_cast<unsigned char>(attributes.size()), dh);
    EXPECT_EQ(device.cells, int(attributes.size()));
    EXPECT_TRUE(dh) << "0x0D is among them";
    std::vector<unsigned short> text(40, 'a');
    device.cells = 0;
    decoder.presentRow(false, text.data(), 40, dh);
    EXPECT_EQ(device.cells, 40);
    EXPECT_FALSE(dh);
    EXPECT_EQ(draw({0x0D, 'a'}), "line mode1 _ mode2 a /line");
}

TEST(TeletextRows, NationalSubsetsAndCyrillic) {
    EXPECT_EQ(draw({0x5B}, false, EG0set_Latin, ELatinG0NationalSet_German), "line U+00C4 /line");
    EXPECT_EQ(draw({0x23, 0x7F}, false, EG0set_Latin, ELatinG0NationalSet_English), "line U+00A3 U+2588 /line");
    EXPECT_EQ(draw({0x41, 0x26, 0x7F}, false, EG0set_Cyrillic), "line U+0410 U+044B _ /line");
    EXPECT_EQ(draw({0x00E9}, false, EG0set_Cyrillic), "line U+00E9 /line");
}
