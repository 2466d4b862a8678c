/*
 * Feeds whole PES packets to the page extractor and checks which pages it asks to present, in what
 * order and with which rows. The builder encodes the packets, the extractor fills the page cache,
 * and a recording manager logs each request as a line of text. A page is finished by a later
 * header, so most tests end with a header whose only job is to close the page before it.
 */
#include "teletext/bytedecoder.h"
#include "teletext/page.h"
#include "teletext/pagecache.h"
#include "teletext/pageextractor.h"
#include "teletext/presentationmanager.h"
#include "teletextbuilder.h"

#include <QStringList>
#include <gtest/gtest.h>

#include <memory>

using namespace TeletextBuilder;

namespace {

// Records what the extractor asks to present, with the text of each presented page's rows.
class Recorder : public IPresentationManager {
public:
    void setLanguage(EG0set, ELatinG0NationalSet) override {}
    // Turns a page into one line such as "page 100 3:hello teletext". Rows the page never received
    // are skipped, so the text shows which rows a version kept; row 0 is left out. The page number
    // is printed in hex, because its two digits are stored as nibbles.
    bool presentPage(Page* page) override {
        ByteDecoder d;
        QString text;
        for (unsigned char r = 1; r < Page::kRows; ++r) {
            const unsigned char* row = page->getDisplayPacket(r);
            if (!row)
                continue;
            QString line;
            for (int c = 0; c < 40; ++c)
                line += QChar(d.decodeOddParity(row[c]));
            text += QString::number(r) + ":" + line.trimmed() + " ";
        }
        calls << QString("page %1%2 %3").arg(page->getM()).arg(page->getP(), 2, 16, QChar('0')).arg(text.trimmed());
        return true;
    }
    bool presentSearchPage(unsigned char m, unsigned char p) override {
        calls << QString("search %1%2").arg(m).arg(p, 2, 16, QChar('0'));
        return true;
    }
    bool presentEmptyPage() override {
        calls << "empty";
        return true;
    }
    QStringList calls;
};

// Bundles an extractor with its collaborators, which are declared first so that they exist when it
// receives their addresses. The unnamed namespace keeps this type apart from the Decoder of
// teletext/decoder.h.
struct Decoder {
    Decoder()
        : extractor(&bytes, &cache, &recorder) {}
    bool feed(const QVector<QByteArray>& units) {
        const QByteArray p = pes(units);
        // An exactly sized copy: the address sanitizer sees any read past the packet.
        std::unique_ptr<unsigned char[]> exact(new unsigned char[std::size_t(p.size())]);
        memcpy(exact.get(), p.constData(), std::size_t(p.size()));
        return extractor.parsePesPacket(exact.get(), std::size_t(p.size()));
    }
    ByteDecoder bytes;
    PageCache cache;
    Recorder recorder;
    PageExtractor extractor;
};

} // namespace

// No page is chosen at first, and the extractor wants page 100 by default. Closing 101 finds 100
// missing from the cache, hence the search page; the header of 102 then closes 100 and presents
// it.
TEST(TeletextExtractor, WantedPageIsPresentedWhenItCloses) {
    Decoder d;
    ASSERT_TRUE(d.feed({unit(1, 0, header(0x01, 0, "P101")), unit(1, 1, row("first page"))}));
    EXPECT_TRUE(d.recorder.calls.isEmpty()) << "a page is only complete when the next header comes";
    ASSERT_TRUE(d.feed({unit(1, 0, header(0x00, 0, "P100")), unit(1, 3, row("hello teletext"))}));
    EXPECT_EQ(d.recorder.calls, QStringList({"search 100"})) << "101 closed; 100 not there yet";
    ASSERT_TRUE(d.feed({unit(1, 0, header(0x02, 0, "P102"))}));
    EXPECT_EQ(d.recorder.calls, QStringList({"search 100", "page 100 3:hello teletext"}));
    ASSERT_TRUE(d.feed({unit(1, 0, header(0x03, 0, "P103"))}));
    EXPECT_EQ(d.recorder.calls.size(), 2) << "a version is presented once";
    // Choosing the same page forgets that its current version was already shown, so it is
    // presented again by the time the next header has been handled.
    d.extractor.setPageNumber(1, 0x00);
    ASSERT_TRUE(d.feed({unit(1, 0, header(0x04, 0, "P104"))}));
    EXPECT_EQ(d.recorder.calls.size(), 3) << "choosing the page again presents it again";
}

TEST(TeletextExtractor, NewVersionsKeepRowsUnlessErased) {
    Decoder d;
    d.extractor.setPageNumber(2, 0x50);
    // Version 1 holds rows 1 and 2. Version 2 comes without the erase bit and sends just row 2, so
    // row 1 carries over. Version 3 sets C4 (mask 0x01), so only its own row 3 is left.
    d.feed({unit(2, 0, header(0x50, 0, "")), unit(2, 1, row("one")), unit(2, 2, row("two"))});
    d.feed({unit(2, 0, header(0x50, 0, "")), unit(2, 2, row("TWO"))});      // closes v1, starts v2
    d.feed({unit(2, 0, header(0x50, 0x01, "")), unit(2, 3, row("three"))}); // closes v2, v3 erases
    d.feed({unit(2, 0, header(0x51, 0, ""))});
    EXPECT_EQ(d.recorder.calls, QStringList({"page 250 1:one 2:two", "page 250 1:one 2:TWO", "page 250 3:three"}));
}

TEST(TeletextExtractor, SerialModeAndSubtitlesAndTimeFilling) {
    Decoder d;
    d.extractor.setPageNumber(8, 0x88);
    const unsigned serial = 1u << 7; // C11
    const unsigned subtitle = 0x04;  // C6
    // Serial: a header of magazine 3 closes the subtitle page of magazine 8.
    d.feed({unit(8, 0, header(0x88, subtitle | serial, "")), unit(8, 20, row("subtitle text"))});
    d.feed({unit(3, 0, header(0x10, serial, ""))});
    EXPECT_EQ(d.recorder.calls, QStringList({"page 888 20:subtitle text"}));
    EXPECT_EQ(d.cache.get(0x888), nullptr) << "subtitle pages are never cached";
    // A subtitle page that is not wanted is dropped; a time-filling header leaves the magazine without a page.
    d.feed({unit(4, 0, header(0x44, subtitle, "")), unit(4, 0, header(0xFF, 0, "")), unit(4, 5, row("lost"))});
    EXPECT_EQ(d.recorder.calls.size(), 1);
}

TEST(TeletextExtractor, LinksComeFromDesignationZeroOnly) {
    Decoder d;
    // Encodes one link as six Hamming bytes: page units, page tens, then four subcode nibbles. The
    // magazine bits share the second and fourth of these: bit 0 goes to bit 3 of the second, bits
    // 1 and 2 go to bits 2 and 3 of the fourth. They are relative, to be XORed with the page's own
    // magazine.
    const auto link = [](int page, int magazineBits) {
        QByteArray l;
        l.append(char(hamming84(page & 0xF))).append(char(hamming84(page >> 4)));
        l.append(char(hamming84(0))).append(char(hamming84((magazineBits & 1) << 3)));
        l.append(char(hamming84(0))).append(char(hamming84((magazineBits & 6) << 1)));
        return l;
    };
    QByteArray x27(1, char(hamming84(0)));
    x27 += link(0x23, 0) + link(0x45, 1) + QByteArray(6, char(0xFF)) /* damaged */ +
           link(0xFF, 0).replace(2, 4,
                                 QByteArray()
                                     .append(char(hamming84(0xF)))
                                     .append(char(hamming84(0x7)))
                                     .append(char(hamming84(0xF)))
                                     .append(char(hamming84(0x3)))) +
           link(0x67, 2) + link(0x01, 0);
    // One designation byte and six links of six bytes make 37; this control nibble and two more
    // bytes fill the packet to 40.
    x27.append(char(hamming84(0xF))).append(QByteArray(2, '\0'));
    QByteArray other = x27;
    other[0] = char(hamming84(4)); // designation 4: no editorial links
    d.feed({unit(1, 0, header(0x00, 0, "")), unit(1, 27, other), unit(1, 27, x27), unit(1, 0, header(0x01, 0, ""))});
    Page* page = d.cache.get(0x100);
    ASSERT_NE(page, nullptr);
    unsigned char m = 0, p = 0;
    ASSERT_TRUE(page->getLink(0, m, p));
    EXPECT_EQ(m * 256 + p, 0x123);
    ASSERT_TRUE(page->getLink(1, m, p));
    EXPECT_EQ(m * 256 + p, 0x845) << "magazine 1 xor 1 is magazine 8";
    EXPECT_FALSE(page->getLink(2, m, p)) << "a damaged link is skipped";
    EXPECT_FALSE(page->getLink(3, m, p)) << "page FF with subcode 3F7F is no link";
    ASSERT_TRUE(page->getLink(4, m, p));
    // Magazine 1 xor 2 is 3, and the two unusable links before this one do not shift its index.
    EXPECT_EQ(m * 256 + p, 0x367);
    EXPECT_FALSE(page->isSuppressY24());
}

TEST(TeletextExtractor, DamagedHeaderEndsThePageOfItsMagazine) {
    Decoder d;
    QByteArray bad = header(0x01, 0, "");
    bad[1] = char(0x00); // the tens digit is no code word
    // The bad header still closes page 100, which is presented with row 1. Until a readable header
    // arrives the magazine has no open page, so row 2 is dropped.
    d.feed({unit(1, 0, header(0x00, 0, "")), unit(1, 1, row("kept")), unit(1, 0, bad), unit(1, 2, row("stray")),
            unit(1, 0, header(0x05, 0, ""))});
    EXPECT_EQ(d.recorder.calls, QStringList({"page 100 1:kept"})) << "the stray row does not join page 100";
}

TEST(TeletextExtractor, RefusesWhatIsNotTeletextAndReadsNothingOutside) {
    Decoder d;
    QByteArray video = pes({unit(1, 0, header(0, 0, ""))});
    video[3] = char(0xE0);
    EXPECT_FALSE(d.extractor.parsePesPacket(reinterpret_cast<const unsigned char*>(video.constData()), video.size()));
    QByteArray longHeader = pes({});
    // This header length would put the payload at 9 + 44 = 53, beyond the 46 bytes that pes()
    // makes without units.
    longHeader[8] = 0x2C;
    EXPECT_FALSE(
        d.extractor.parsePesPacket(reinterpret_cast<const unsigned char*>(longHeader.constData()), longHeader.size()));
    // The length field claims far more than was handed over; the data units are cut at the real end.
    QByteArray lying = pes({unit(1, 0, header(0, 0, "")), unit(1, 1, row("x"))});
    lying[4] = char(0xFF);
    lying[5] = char(0xFF);
    // The cuts leave the whole packet, all but its last byte, one byte of the first unit, the data
    // identifier with no unit, the header without the identifier, and the fixed 9 bytes. Return
    // values are ignored: the check is that no read leaves the exactly sized copy.
    for (int cut : {int(lying.size()), int(lying.size()) - 1, 47, 46, 45, 9}) {
        std::unique_ptr<unsigned char[]> exact(new unsigned char[std::size_t(cut)]);
        memcpy(exact.get(), lying.constData(), std::size_t(cut));
        d.extractor.parsePesPacket(exact.get(), std::size_t(cut));
    }
    SUCCEED();
}
