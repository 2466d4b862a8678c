/*
 * Feeds playlist texts to HlsParser and checks what it reports, along with the free functions
 * endOfPrefix and splitOptions. In most tests a text goes through the parse helper, which wraps it
 * in a PieceSource, runs the parser over it and empties the parser's getters into a Parsed that
 * owns the records. Tests that need to see the source or the getters themselves build the parser
 * directly. PieceSource decides how the bytes arrive, so one text can be tried whole, in tiny
 * pieces, stalled or failing. The getters hand records over, so they come after parsing and the
 * receiver deletes what it gets.
 */
#include "hls/hlsparser.h"
#include "hls/hlsplaylist.h"
#include "hlsplaylist_source.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <clocale>
#include <memory>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

namespace {

// Base for relative URIs: its last segment is replaced, so low/index.m3u8 ends up under /live/.
// Variant and rendition URLs are expected resolved this way, while chunk URIs stay as written in
// the text.
const QUrl kMediaUrl("http://cdn.example/live/index.m3u8");

// Owns what the parser hands over. It travels by unique_ptr because the declared destructor
// suppresses an implicit move and the media member rules out copying.
struct Parsed {
    bool ok = false;
    std::unique_ptr<HlsPlaylist> media{new HlsPlaylist};
    QList<HlsPlaylist*> variants, audio, video, subtitles, iframes;
    // The lists hold raw pointers that were handed over by the parser, so they are deleted here;
    // media frees itself.
    ~Parsed() {
        for (auto* list : {&variants, &audio, &video, &subtitles, &iframes})
            qDeleteAll(*list);
    }
    const HlsChunk& chunk(int i) const { return *media->chunks.at(i); }
};

// The getters run even when parsing failed, so a test can look at both the verdict and whatever
// was collected. The parser and source die on return, and the result must not depend on them. A
// negative cutAt is harmless with Cut::None, as PieceSource then uses the text's size.
std::unique_ptr<Parsed> parse(const QByteArray& text, int piece = 1 << 20,
                              PieceSource::Cut cut = PieceSource::Cut::None, int cutAt = -1, bool* abort = nullptr) {
    auto result = std::make_unique<Parsed>();
    PieceSource source(text, piece, cut, cutAt);
    HlsParser parser(kMediaUrl, abort);
    result->ok = parser.parse(&source);
    parser.getPlaylistWithChunks(result->media.get());
    parser.getPlaylists(&result->variants);
    parser.getAudioGroup(&result->audio);
    parser.getVideoGroup(&result->video);
    parser.getSubtitlesGroup(&result->subtitles);
    parser.getIFramesList(&result->iframes);
    return result;
}

// Supplies the mandatory first line and a target duration of 10, so a body holds just the tags
// under test.
QByteArray media(const QByteArray& body) {
    return "#EXTM3U\n#EXT-X-TARGETDURATION:10\n" + body;
}

} // namespace

// The result is the length of the matched prefix, here 11 of the line's 22 characters, or 0 for no
// match. An empty prefix therefore looks the same as a mismatch, and a zero or negative length
// matches nothing.
TEST(HlsParserPrefix, MatchesWholePrefixesWithinTheLine) {
    const char line[] = "#EXT-X-KEY:METHOD=NONE";
    EXPECT_EQ(endOfPrefix(line, 22, "#EXT-X-KEY:"), 11);
    EXPECT_EQ(endOfPrefix(line, 22, "#EXT-X-MEDIA:"), 0);
    EXPECT_EQ(endOfPrefix(line, 10, "#EXT-X-KEY:"), 0); // the ':' lies beyond the line
    EXPECT_EQ(endOfPrefix(line, 22, ""), 0);
    EXPECT_EQ(endOfPrefix(line, -1, "#"), 0);
    EXPECT_EQ(endOfPrefix(line, 0, "#"), 0);
    // Tag names are compared case-sensitively.
    EXPECT_EQ(endOfPrefix("#ext-x-key:", 11, "#EXT-X-KEY:"), 0);
}

TEST(HlsParserLines, LineEndsAndPieceSizesParseAlike) {
    const QByteArray lf = "#EXTM3U\n#EXTINF:10,\na.ts\n\n#EXTINF:9.5,\nb.ts\n#EXT-X-ENDLIST";
    QByteArray crlf = lf, cr = lf, runs = lf;
    crlf.replace("\n", "\r\n");
    cr.replace("\n", "\r");
    // Mixed line ends that also create blank lines, which must be skipped without separating a
    // duration from its URI.
    runs.replace("\n", "\r\n\n\r");
    for (const QByteArray& text : {lf, crlf, cr, runs}) {
        // Pieces of 1 byte split each CR LF pair across two reads, so the parser has to remember a
        // CR from the previous piece; the last size delivers the text at once.
        for (int piece : {1, 3, 7, 1 << 20}) {
            SCOPED_TRACE((text + " in pieces of " + QByteArray::number(piece)).toStdString());
            const auto p = parse(text, piece);
            ASSERT_TRUE(p->ok);
            ASSERT_EQ(p->media->chunks.size(), 2);
            EXPECT_EQ(p->chunk(0).uri, "a.ts");
            EXPECT_EQ(p->chunk(1).uri, "b.ts");
            EXPECT_DOUBLE_EQ(p->chunk(1).duration, 9.5);
            EXPECT_FALSE(p->media->live); // the last line, without a line end, still counts
        }
    }
}

TEST(HlsParserLines, RefusesAnythingButAnExactFirstLine) {
    // A trailing space, lower case, a byte order mark and an empty line each make the first line
    // inexact, though valid chunks follow.
    for (const QByteArray& first :
         {QByteArray("#EXTM3U "), QByteArray("#extm3u"), QByteArray("\xEF\xBB\xBF#EXTM3U"), QByteArray("")}) {
        SCOPED_TRACE(first.toStdString());
        EXPECT_FALSE(parse(first + "\n#EXTINF:1,\na.ts\n")->ok);
    }
}

TEST(HlsParserLines, ACutStalledOrOverlongPlaylistIsNeverReported) {
    const QByteArray text = media("#EXTINF:10,\na.ts\n#EXTINF:10,\nb.ts\n#EXT-X-ENDLIST\n");
    // The cut falls right after the second duration, when one chunk is already complete. Reporting
    // success there would pass off a shortened playlist as a whole one.
    const int cut = text.indexOf("b.ts");
    EXPECT_FALSE(parse(text, 5, PieceSource::Cut::Fail, cut)->ok);
    EXPECT_FALSE(parse(text, 5, PieceSource::Cut::Stall, cut)->ok);
    // Here the source delivers everything; the 70000-byte URI line alone causes the refusal.
    EXPECT_FALSE(parse(media("#EXTINF:10,\n" + QByteArray(70000, 'x') + "\n"))->ok);
    // The flag is already set when parsing starts, so an otherwise valid text must be refused.
    bool abort = true;
    EXPECT_FALSE(parse(text, 1 << 20, PieceSource::Cut::None, -1, &abort)->ok);
}

TEST(HlsParserLines, WaitsForBytesInTransitInsteadOfSpinning) {
    // Every second read delivers nothing: the parser must wait on the source, not give up.
    class Halting : public PieceSource {
    public:
        using PieceSource::PieceSource;
        // The flag flips before it is tested, so the first call delivers nothing, the second up to
        // 2 bytes, and so on. Bytes remain after an empty read, so waitForReadyRead succeeds and
        // the parser should carry on.
        qint64 readData(char* data, qint64 maxSize) override {
            return (m_odd = !m_odd) ? 0 : PieceSource::readData(data, maxSize);
        }
        bool m_odd = false;
    };
    // The closing variant tag has no URI after it, and that must not spoil the parse.
    Halting source(media("#EXTINF:10,\na.ts\n#EXT-X-STREAM-INF:BANDWIDTH=1\n"), 2);
    HlsParser parser(kMediaUrl, nullptr);
    EXPECT_TRUE(parser.parse(&source));
    EXPECT_GT(source.waits(), 0);
}

TEST(HlsParserChunks, DurationsAreReadWithinTheLineWhateverTheLocale) {
    // In such a locale strtod would stop at the point and read 10.5 as 10. If the locale is not
    // installed, setlocale changes nothing and the rows still hold.
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8"); // a decimal comma where the box has one
    struct Row {
        const char* extinf;
        double duration; // 0: the chunk is ignored
    } rows[] = {
        {"#EXTINF:10.5,Title", 10.5}, {"#EXTINF:9.96", 9.96}, {"#EXTINF: 4e0,x", 4.0}, {"#EXTINF:", 0},
        {"#EXTINF:inf,", 0},          {"#EXTINF:-3,", 0},     {"#EXTINF:1e999,", 0},   {"#EXTINF:abc", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.extinf);
        const auto p = parse(media(QByteArray(row.extinf) + "\nseg.ts\n"));
        // A refused duration takes its URI line with it, so no chunk of length zero appears. 1e999
        // belongs here because it exceeds the range of a double.
        ASSERT_EQ(p->media->chunks.size(), row.duration > 0 ? 1 : 0);
        if (row.duration > 0) {
            EXPECT_DOUBLE_EQ(p->chunk(0).duration, row.duration);
        }
    }
    // The numeric locale is process-wide and would otherwise carry over into later tests.
    std::setlocale(LC_NUMERIC, "C");
}

TEST(HlsParserChunks, SequenceNumbersHoldSixtyFourBits) {
    // 3000000000 is above 2147483647, the largest signed 32-bit value; the next chunk simply
    // counts one further.
    const auto p = parse(media("#EXT-X-MEDIA-SEQUENCE:3000000000\n#EXTINF:1,\na.ts\n#EXTINF:1,\nb.ts\n"));
    ASSERT_EQ(p->media->chunks.size(), 2);
    EXPECT_EQ(p->chunk(0).mediaSequence, 3000000000LL);
    EXPECT_EQ(p->chunk(1).mediaSequence, 3000000001LL);
    // Without the sequence tag numbering starts at 0, so the second chunk is 1.
    const auto q = parse(media("#EXTINF:1,\na.ts\n#EXTINF:1,\nb.ts\nc.ts\n"));
    ASSERT_EQ(q->media->chunks.size(), 2); // a URI without its own duration is ignored
    EXPECT_EQ(q->chunk(1).mediaSequence, 1);
}

// A value that is not a positive whole number counts as missing. The longest chunk, 4.2 seconds,
// is then rounded up to 5; rounding to nearest would give 4.
TEST(HlsParserChunks, TargetDurationFallsBackToTheLongestChunk) {
    struct Row {
        const char* tag;
        int target;
    } rows[] = {{"#EXT-X-TARGETDURATION:10", 10},
                {"#EXT-X-TARGETDURATION:10.0", 5},
                {"#EXT-X-TARGETDURATION:0", 5},
                {"#EXT-X-TARGETDURATION:-4", 5},
                {"", 5}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tag);
        const auto p = parse("#EXTM3U\n" + QByteArray(row.tag) + "\n#EXTINF:4.2,\na.ts\n#EXTINF:1,\nb.ts\n");
        EXPECT_EQ(p->media->targetDuration, row.target);
    }
}

TEST(HlsParserChunks, DiscontinuityAndDateTimes) {
    // The first date belongs to the playlist, and the one after the discontinuity to its chunk:
    // 12:00:30.500 less 12:00:00 is 30500 ms. The trailing space after the discontinuity tag is
    // deliberate and must be tolerated.
    const auto p = parse(media("#EXT-X-PROGRAM-DATE-TIME:2026-12-28T12:00:00Z\n#EXTINF:10,\na.ts\n"
                               "#EXT-X-PROGRAM-DATE-TIME:2026-12-28T12:00:10Z\n#EXTINF:10,\nb.ts\n"
                               "#EXT-X-DISCONTINUITY \n#EXT-X-PROGRAM-DATE-TIME:2026-12-28T12:00:30.500+00:00\n"
                               "#EXTINF:10,\nc.ts\n#EXT-X-DISCONTINUITYX\n#EXTINF:10,\nd.ts\n"));
    ASSERT_EQ(p->media->chunks.size(), 4);
    EXPECT_EQ(p->media->programDateTime, QDateTime(QDate(2026, 12, 28), QTime(12, 0), Qt::UTC));
    EXPECT_TRUE(p->chunk(1).programDateTime.isNull()); // dated, but no discontinuity
    EXPECT_TRUE(p->chunk(2).discontinuity);
    EXPECT_EQ(p->chunk(2).programDateTime.toMSecsSinceEpoch() - p->media->programDateTime.toMSecsSinceEpoch(), 30500);
    EXPECT_FALSE(p->chunk(3).discontinuity); // a longer tag name is not the tag
}

// A range without an offset continues where the previous one ended: 100@200 ends at 300, so a
// following 50 starts there. Both chunks name a.ts because such a continuation only makes sense
// within one resource. In the last row the offset is the largest 64-bit value, so adding the
// length of 1 would overflow.
TEST(HlsParserChunks, ByteRanges) {
    struct Row {
        const char* ranges[2];
        qint64 length[2], offset[2];
    } rows[] = {
        {{"100@200", "50"}, {100, 50}, {200, 300}},
        {{"50", "60"}, {50, 60}, {0, 50}},                                   // no offset on the first chunk: 0
        {{"@", "10@5"}, {0, 10}, {0, 5}},                                    // no number: the tag is ignored
        {{"-5@0", "5@-1"}, {0, 0}, {0, 0}},                                  // negative numbers: ignored
        {{"99999999999999999999", "1@9223372036854775807"}, {0, 0}, {0, 0}}, // overflow: ignored
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ranges[0]);
        const auto p = parse(media(QByteArray("#EXT-X-BYTERANGE:") + row.ranges[0] + "\n#EXTINF:1,\na.ts\n" +
                                   "#EXT-X-BYTERANGE:" + row.ranges[1] + "\n#EXTINF:1,\na.ts\n"));
        ASSERT_EQ(p->media->chunks.size(), 2);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(p->chunk(i).byteRangeLength, row.length[i]) << i;
            EXPECT_EQ(p->chunk(i).byteRangeOffset, row.offset[i]) << i;
        }
    }
}

// A key applies to the chunks after it until the next key tag, which is why b.ts shares k1.
// METHOD=NONE resets just the method: c.ts still carries the old URI and IV, so keyMethod must be
// checked before either is used.
TEST(HlsParserChunks, KeysAndTheirIvs) {
    const auto p = parse(media("#EXT-X-KEY:METHOD=AES-128,URI=\"k1\",IV=0x0102\n#EXTINF:1,\na.ts\n#EXTINF:1,\nb.ts\n"
                               "#EXT-X-KEY:METHOD=NONE\n#EXTINF:1,\nc.ts\n"
                               "#EXT-X-KEY:METHOD=AES-128,URI=\"k2\"\n#EXTINF:1,\nd.ts\n"
                               "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k3\",IV=0x03\n#EXTINF:1,\ne.ts\n"));
    ASSERT_EQ(p->media->chunks.size(), 5);
    struct Expect {
        int method;
        const char* uri;
        const char* iv;
    } expect[] = {{1, "k1", "0x0102"}, {1, "k1", "0x0102"}, {0, "k1", "0x0102"}, {1, "k2", ""}, {2, "k3", "0x03"}};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p->chunk(i).keyMethod, expect[i].method);
        EXPECT_EQ(p->chunk(i).keyUri, expect[i].uri);
        EXPECT_EQ(p->chunk(i).keyIv, expect[i].iv); // a new key never inherits the IV of an earlier one
    }
}

TEST(HlsParserAttributes, SplitsNamesAndValues) {
    using Map = QHash<QString, QString>;
    // Names come back in lower case, but only capitals are recognised as names, so bandwidth=800
    // counts as bare text under value0. Quoted values keep their commas and backslashes. An
    // unquoted value stops at a character it cannot hold, turning 1_2 into 1. An empty or unclosed
    // value drops its attribute while the next one is still read, and a repeated name keeps its
    // last value.
    struct Row {
        const char* text;
        Map expected;
    } rows[] = {
        {"BANDWIDTH=800,RESOLUTION=640x360,CODECS=\"avc1.4d401e,mp4a.40.2\"",
         Map{{"bandwidth", "800"}, {"resolution", "640x360"}, {"codecs", "avc1.4d401e,mp4a.40.2"}}},
        {"NAME=\"a \\\"b\\\" c\",X=1", Map{{"name", "a \\\"b\\\" c"}, {"x", "1"}}},
        {"bandwidth=800", Map{{"value0", "bandwidth=800"}}},
        {"A=1_2,B=x", Map{{"a", "1"}, {"b", "x"}}},
        {"A=,B=2", Map{{"b", "2"}}},
        {"A=\"open,B=2", Map{{"b", "2"}}},
        {"A=1,A=2", Map{{"a", "2"}}},
        {"10,title", Map{{"value0", "10"}}},
        {"", Map{{"value0", ""}}},
    };
    for (const Row& row : rows) {
        // A length of -1 stands for text that ends at its null character.
        SCOPED_TRACE(row.text);
        EXPECT_EQ(splitOptions(row.text, -1), row.expected);
    }
}

TEST(HlsParserAttributes, LongLinesSplitCorrectly) {
    // A run of capitals without '=' once took quadratic time; the result must still be the bare text.
    const QByteArray capitals(16000, 'A');
    EXPECT_EQ(splitOptions(capitals.constData(), capitals.size()).value("value0"), QString(capitals));
    QByteArray many;
    // The names cycle through five lengths, KA to KAAAAA; i = 7 gives 7 % 5 + 1 = 3, so KAAA. The
    // 2000 attributes thus collapse into 5 entries.
    for (int i = 0; i < 2000; ++i)
        many += "K" + QByteArray(i % 5 + 1, 'A') + "=" + QByteArray::number(i) + ",";
    EXPECT_EQ(splitOptions(many.constData(), many.size()).size(), 5);
}

TEST(HlsParserMaster, VariantsRenditionsAndIFrameLists) {
    // Ids count the media, variant and I-frame tags together from 0, dropped ones included: three
    // renditions take 0 to 2, the low variant 3, the I-frame lists 4 and 5, the high variant 6. A
    // comment or blank line between a variant tag and its URI does not break the pair.
    const QByteArray text =
        "#EXTM3U\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",LANGUAGE=\"en\",NAME=\"English\",URI=\"a/en.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"cc\"\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,NAME=\"nogroup\"\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360,AUDIO=\"aud\"\n"
        "# a comment before the URI\n"
        "\n"
        "low/index.m3u8\n"
        "#EXTINF:10,\nignored.ts\n"
        "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=100000,URI=\"low/iframes.m3u8\"\n"
        "#EXT-X-I-FRAME-STREAM-INF:URI=\"nobandwidth.m3u8\"\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=2000000\n"
        "http://other.example/high.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=1\n";
    for (int piece : {1, 1 << 20}) {
        const auto p = parse(text, piece);
        ASSERT_TRUE(p->ok);
        ASSERT_EQ(p->variants.size(), 2); // the last tag has no URI line: dropped
        EXPECT_EQ(p->variants[0]->url, QUrl("http://cdn.example/live/low/index.m3u8"));
        EXPECT_EQ(p->variants[0]->bandwidth, 800000);
        EXPECT_EQ(p->variants[0]->audioGroup, "aud");
        EXPECT_EQ(p->variants[1]->url, QUrl("http://other.example/high.m3u8"));
        ASSERT_EQ(p->audio.size(), 1);
        EXPECT_EQ(p->audio[0]->language, "en");
        EXPECT_EQ(p->audio[0]->url, QUrl("http://cdn.example/live/a/en.m3u8"));
        EXPECT_EQ(p->audio[0]->id, 0);
        EXPECT_EQ(p->variants[0]->id, 3); // the dropped renditions still count
        ASSERT_EQ(p->iframes.size(), 1);
        EXPECT_EQ(p->iframes[0]->bandwidth, 100000);
        EXPECT_EQ(p->variants[1]->id, 6);
        // The duration and URI among the variants must not turn into a chunk.
        EXPECT_TRUE(p->media->chunks.isEmpty());
    }
}

TEST(HlsParserMaster, OnlyRenditionsIsNoPlaylistButTheyCanBeCollected) {
    const auto p = parse("#EXTM3U\n#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",URI=\"s.m3u8\"\n");
    EXPECT_FALSE(p->ok);
    EXPECT_EQ(p->subtitles.size(), 1);
    // A variant tag between a duration and the URI leaves neither a usable chunk nor a usable
    // variant, so parsing fails.
    EXPECT_FALSE(parse(media("#EXTINF:1,\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n"))->ok);
}

TEST(HlsParserRecords, GettersHandOverAndReplace) {
    PieceSource source(media("#EXTINF:1,\na.ts\n#EXTINF:2,\nb.ts\n"));
    HlsParser parser(kMediaUrl, nullptr);
    ASSERT_TRUE(parser.parse(&source));
    HlsPlaylist record;
    record.chunks.append(new HlsChunk); // replaced, and deleted (the sanitizer build sees a leak otherwise)
    // A null list is refused without disturbing the chunks that are fetched next.
    EXPECT_FALSE(parser.getPlaylists(nullptr));
    ASSERT_TRUE(parser.getPlaylistWithChunks(&record));
    EXPECT_EQ(record.chunks.size(), 2);
    EXPECT_EQ(record.url, kMediaUrl);
    // No end tag was in the text, so the playlist counts as live.
    EXPECT_TRUE(record.live);
    EXPECT_FALSE(parser.getPlaylistWithChunks(&record)); // nothing left: the record keeps its chunks
    EXPECT_EQ(record.chunks.size(), 2);
}
