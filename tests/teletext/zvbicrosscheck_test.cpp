// The decoder's pages against an independent teletext decoder (FFmpeg's, built on libzvbi) fed the same PES
// packets: German and Russian text, double height, and accents placed by enhancement packets.
#include "teletext/decoder.h"
#include "teletext/teletextdevice.h"
#include "teletextbuilder.h"

#include <QStringList>
#include <QVector>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

using namespace Kestrel;
using namespace TeletextBuilder;

namespace {

constexpr int kPesHeaderSize = 45; // what the builder writes before the data identifier

class Cache : public ITeletextCache {
public:
    void cachePage(unsigned char, unsigned char, unsigned long long, QSharedPointer<TeletextPage> p) override {
        pages.append(p);
    }
    long long lastPTS() const override { return -1; }
    QVector<QSharedPointer<TeletextPage>> pages;
};

/// The lines of text on a page, each without blanks at either end; empty lines left out; row 0 (the header) too.
QStringList linesOf(const TeletextPage& page) {
    QStringList lines;
    for (int row = 1; row < TeletextPage::kRows; ++row) {
        QString line;
        for (int c = 0; c < TeletextPage::kColumns; ++c)
            line += QChar(page.at(row, c).unicode() ? page.at(row, c).unicode() : ' ');
        line = line.trimmed();
        if (!line.isEmpty())
            lines << line;
    }
    return lines;
}

/// The text the independent decoder gives for page `page` of magazine 1, from the same PES packets.
QStringList referenceLines(const QVector<QByteArray>& packets, int page) {
    const AVCodec* codec = avcodec_find_decoder_by_name("libzvbi_teletextdec");
    if (!codec)
        return {QStringLiteral("no reference decoder")};
    AVCodecContext* context = avcodec_alloc_context3(codec);
    av_opt_set(context->priv_data, "txt_format", "text", 0);
    av_opt_set(context->priv_data, "txt_page", QByteArray::number(100 + page).constData(), 0);
    context->pkt_timebase = AVRational{1, 90000};
    QStringList lines;
    if (avcodec_open2(context, codec, nullptr) == 0) {
        AVPacket* packet = av_packet_alloc();
        long long pts = 90000;
        for (const QByteArray& pes : packets) {
            const QByteArray payload = pes.mid(kPesHeaderSize);
            av_new_packet(packet, payload.size());
            memcpy(packet->data, payload.constData(), std::size_t(payload.size()));
            packet->pts = pts += 90000;
            AVSubtitle subtitle{};
            int got = 0;
            if (avcodec_decode_subtitle2(context, &subtitle, &got, packet) >= 0 && got) {
                lines.clear();
                for (unsigned i = 0; i < subtitle.num_rects; ++i) {
                    const AVSubtitleRect* rect = subtitle.rects[i];
                    // An event line: the text follows the eighth comma, rows separated by "\N".
                    const QString ass = QString::fromUtf8(rect->ass ? rect->ass : rect->text ? rect->text : "");
                    const QString text = ass.section(QLatin1Char(','), 8);
                    for (const QString& line : text.split(QStringLiteral("\\N"))) {
                        if (!line.trimmed().isEmpty())
                            lines << line.trimmed();
                    }
                }
                avsubtitle_free(&subtitle);
            }
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
    }
    avcodec_free_context(&context);
    return lines;
}

struct Page {
    const char* name;
    const char* language;
    unsigned control; ///< C4-C14 of the header: the national option sits in C12-C14
    QVector<QByteArray> units;
};

QByteArray withCodes(std::initializer_list<int> codes, const QByteArray& text) {
    QByteArray row;
    for (int code : codes)
        row.append(char(code));
    return row + text;
}

int triplet(int address, int mode, int data) {
    return address | mode << 6 | data << 11;
}

} // namespace

TEST(TeletextCrossCheck, PagesReadAsTheReferenceDecoderReadsThem) {
    // National options in C12-C14 of the header: German is 001, the Russian one of the Cyrillic region 100.
    constexpr unsigned kGerman = 1u << 10, kRussian = 1u << 8;
    const Page pages[] = {
        {"german",
         "ger",
         kGerman,
         {unit(1, 0, header(0x00, kGerman, "Nachrichten")), unit(1, 1, row("Gr}~e aus K|ln")),
          unit(1, 3, row("[\\] {|} @ ~")), unit(1, 5, row("Wetter: 12 Grad"))}},
        {"double height",
         "eng",
         0,
         {unit(1, 0, header(0x01, 0, "Index")), unit(1, 2, row(withCodes({0x0D}, "Big news"))),
          unit(1, 4, row(withCodes({0x01, 0x0D}, "Red and tall"))), unit(1, 7, row("Small print"))}},
        {"accents by enhancement",
         "eng",
         0,
         {unit(1, 0, header(0x02, 0, "Accents")), unit(1, 3, row("Cafe creme")),
          // Row 3: an acute accent on column 3, a circumflex on column 6.
          unit(1, 26,
               triplets({triplet(43, 0x04, 0), triplet(3, 0x12, 'e'), triplet(6, 0x13, 'e'), triplet(63, 0x1F, 0)}))}},
        {"russian",
         "rus",
         kRussian,
         {unit(1, 0, header(0x03, kRussian, "Novosti")),
          // The page's character set: the Cyrillic region, and in it the option for Russian and Bulgarian.
          unit(1, 28, triplets({0x24 << 7})), unit(1, 1, row("Privet, mir")), unit(1, 2, row("Moskva 2026")),
          unit(1, 4, row("@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_")), unit(1, 5, row("`abcdefghijklmnopqrstuvwxyz{|}~"))}},
    };
    for (const Page& page : pages) {
        SCOPED_TRACE(page.name);
        Cache cache;
        PresentationDevice device(&cache);
        Decoder decoder(&device);
        decoder.setLanguage(page.language);
        const unsigned char number = static_cast<unsigned char>(&page - pages);
        decoder.setPageNumber(1, number);
        device.setPageIndex(1, number);
        // The page twice, each time ended by the next page's header, as a broadcaster repeats it.
        QVector<QByteArray> units = page.units;
        units.append(unit(1, 0, header(0x10, page.control, "")));
        while ((units.size() + 1) % 4 != 0) // stuffing: a whole number of transport packets
            units.append(QByteArray("\xFF\x2C", 2) + QByteArray(44, '\xFF'));
        const QVector<QByteArray> packets{pes(units, 90000), pes(units, 180000)};
        for (const QByteArray& packet : packets)
            decoder.addPESPacket(reinterpret_cast<const unsigned char*>(packet.constData()), packet.size());
        ASSERT_FALSE(cache.pages.isEmpty());
        QStringList reference = referenceLines(packets, number);
        // The one glyph where the two differ: our Russian set has the short I at 0x4A and 0x6A, the reference the
        // I with grave.
        reference.replaceInStrings(QChar(0x040D), QChar(0x0419)).replaceInStrings(QChar(0x045D), QChar(0x0439));
        EXPECT_EQ(linesOf(*cache.pages.last()), reference);
    }
}
