// The decoder core drawing into pages, end to end from PES packets.
#include "teletext/decoder.h"
#include "teletext/teletextdevice.h"
#include "teletextbuilder.h"

#include <QElapsedTimer>
#include <QVector>
#include <gtest/gtest.h>

#include <atomic>

using namespace Kestrel;
using namespace TeletextBuilder;

namespace {

// Stands in for the page store and for the player's clock. Each lastPTS() call counts itself and
// first moves the clock on by step, so a device that polls sees time pass at a rate the test sets.
// Without a clock it answers -1.
class Cache : public ITeletextCache {
public:
    void cachePage(unsigned char magazine, unsigned char page, unsigned long long,
                   QSharedPointer<TeletextPage> p) override {
        pages.append(p);
        addresses.append(magazine * 256 + page);
    }
    long long lastPTS() const override {
        ++asked;
        return clock == nullptr ? -1 : (*clock += step);
    }
    QVector<QSharedPointer<TeletextPage>> pages;
    QVector<int> addresses;
    mutable std::atomic<int> asked{0};
    long long* clock = nullptr;
    long long step = 0;
};

// Cells that were never drawn hold character 0 and are turned into spaces, so the result can be
// trimmed and searched.
QString rowText(const TeletextPage& page, int row) {
    QString text;
    for (int c = 0; c < TeletextPage::kColumns; ++c)
        text += QChar(page.at(row, c).unicode() ? page.at(row, c).unicode() : ' ');
    return text;
}

QByteArray pesBytes(const QVector<QByteArray>& units, long long pts = 90000) {
    return pes(units, pts);
}

} // namespace

TEST(TeletextDevice, PagesFromPesPackets) {
    Cache cache;
    PresentationDevice device(&cache);
    Decoder decoder(&device);
    decoder.setLanguage("ger");
    decoder.setPageNumber(1, 0x00);
    // The device is told the page as well as the decoder, because startPage() carries no page
    // number and the cache address has to come from here.
    device.setPageIndex(1, 0x00);
    // The closing header of 101 is in the same packet, so a single call completes page 100. In the
    // German subset 0x7D is ü and '[' is Ä.
    const QByteArray first = pesBytes({unit(1, 0, header(0x00, 0, "Nachrichten")),
                                       unit(1, 1, row(QByteArray("\x01") + "Gr\x7Dne Welle[")), // red text
                                       unit(1, 0, header(0x01, 0, ""))});
    ASSERT_TRUE(decoder.addPESPacket(reinterpret_cast<const unsigned char*>(first.constData()), first.size()));
    ASSERT_EQ(cache.pages.size(), 1);
    const TeletextPage& page = *cache.pages[0];
    EXPECT_EQ(cache.addresses[0], 0x100);
    EXPECT_TRUE(rowText(page, 0).startsWith(QStringLiteral(" P 100 ")));
    EXPECT_TRUE(rowText(page, 0).contains(QStringLiteral("Nachrichten")));
    EXPECT_EQ(rowText(page, 1).trimmed(), QStringLiteral("Grüne WelleÄ"));
    EXPECT_EQ(page.at(1, 1).foreground, int(Qt::red));
    EXPECT_EQ(page.at(1, 0).foreground, int(Qt::white)) << "the colour code's own cell keeps the old colour";
}

TEST(TeletextDevice, SubtitlePagesWaitForTheDecoderWithinBounds) {
    Cache cache;
    long long clock = 900000;
    cache.clock = &clock;
    cache.step = 90000; // the decoder moves on one second per poll
    PresentationDevice device(&cache);
    QElapsedTimer timer;
    timer.start();
    // The page is stamped three seconds ahead and each poll adds one second, so the device reaches
    // the stamp on the third poll: 990000, 1080000, 1170000.
    device.startPage(clock + 3 * 90000, true);
    device.endPage();
    EXPECT_GE(cache.asked.load(), 3);
    EXPECT_EQ(cache.pages.size(), 1);

    cache.asked = 0;
    // A stamp this far ahead is given up after one look at the clock, yet the page is still
    // cached, as the final count of three pages shows.
    device.startPage(clock + 3600LL * 90000, true); // an hour ahead: not waited for
    device.endPage();
    EXPECT_EQ(cache.asked.load(), 1);

    cache.asked = 0;
    clock = (1LL << 33) - 90000; // just before the wrap; the page's stamp lies just after it
    // The stamp is numerically far smaller than the clock but, modulo 2^33, two seconds ahead. The
    // polls return 2^33 and then 2^33 + 90000, which match 0 and 90000 on the 33-bit clock, so two
    // are needed. A plain comparison would take the page as long overdue and stop after one.
    device.startPage(90000, true);
    device.endPage();
    EXPECT_GE(cache.asked.load(), 2) << "compared on the 33-bit clock";
    EXPECT_EQ(cache.pages.size(), 3);
}

TEST(TeletextDevice, OutOfRangeCellsLinksAndColours) {
    Cache cache;
    PresentationDevice device(&cache);
    device.startPage(-1, false);
    // Draws one symbol more than the 40 columns hold; the last one must be dropped without harming
    // column 39.
    for (int i = 0; i < 41; ++i)
        device.drawSymbol(i == 3 ? 0x7F : 'a');
    device.linkPageNumber(2, 3, 0x45);
    // Link slots run from 0 to 5, so index 6 has to be ignored. The valid link in slot 2 is stored
    // as 3 * 256 + 0x45 = 0x345.
    device.linkPageNumber(6, 3, 0x45);
    device.endPage();
    ASSERT_EQ(cache.pages.size(), 1);
    EXPECT_EQ(cache.pages[0]->at(0, 39).unicode(), 'a');
    EXPECT_EQ(cache.pages[0]->at(0, 3).unicode(), 0x2395);
    EXPECT_EQ(cache.pages[0]->links[2], 0x345);
    EXPECT_EQ(PresentationDevice::ttxColorToQtGlobalColor(IPresentationDevice::Black), int(Qt::black));
    // 8 is one past the eight colours and falls back to black.
    EXPECT_EQ(PresentationDevice::ttxColorToQtGlobalColor(static_cast<IPresentationDevice::ECLUT0>(8)), int(Qt::black));
    EXPECT_EQ(PresentationDevice::ttxColorToQtGlobalColor(IPresentationDevice::Yellow), int(Qt::yellow));
}
