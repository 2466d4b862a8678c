#include "injectors/ts/streamtypes.h"
#include "injectors/ts/tsdemuxer.h"
#include "tsbuilder.h"

#include <QCryptographicHash>
#include <QVector>
#include <gtest/gtest.h>

#include <random>

using namespace Kestrel::Ts;

namespace {

constexpr std::uint16_t kPmtPid = 0x1000;
constexpr std::uint16_t kVideoPid = 0x100;
constexpr std::uint16_t kAudioPid = 0x101;

// Records everything the demultiplexer reports, selecting every elementary PID of each PMT for PES.
class Recorder : public TsDemuxer::Handler {
public:
    void onPat(const Pat& pat) override { pats.append(pat); }
    void onPmt(const Pmt& pmt, std::uint16_t) override {
        pmts.append(pmt);
        for (const ElementaryStream& es : pmt.streams)
            demuxer->setPidMode(es.pid, TsDemuxer::DeliverPes);
    }
    void onPes(const PesPacket& pes) override {
        log +=
            QByteArray::number(pes.pid) + ':' + QByteArray::number(qint64(pes.header.pts)) + ':' +
            QCryptographicHash::hash(QByteArray(reinterpret_cast<const char*>(pes.payload()), int(pes.payloadSize())),
                                     QCryptographicHash::Md5)
                .toHex() +
            (pes.afterGap ? ":gap" : "") + '\n';
        ++pesCount;
    }
    void onContinuityError(std::uint16_t pid) override { gaps.append(pid); }

    TsDemuxer* demuxer = nullptr;
    QVector<Pat> pats;
    QVector<Pmt> pmts;
    QVector<std::uint16_t> gaps;
    QByteArray log;
    int pesCount = 0;
};

struct Demux {
    Demux()
        : demuxer(recorder) {
        recorder.demuxer = &demuxer;
    }
    void push(QByteArray data) { demuxer.push(reinterpret_cast<std::uint8_t*>(data.data()), std::size_t(data.size())); }
    Recorder recorder;
    TsDemuxer demuxer;
};

struct Continuity {
    std::uint8_t pat = 0, pmt = 0, video = 0, audio = 0;
};

// A small program: PAT, PMT (H.264 with a language, AAC), then alternating video and audio PES. Pass the same
// counters to continue one stream.
QByteArray program(int pesPerStream, std::uint8_t pmtVersion = 0, bool boundedAudio = true,
                   Continuity* continuity = nullptr) {
    Continuity fresh;
    Continuity& c = continuity ? *continuity : fresh;
    std::uint8_t &cPat = c.pat, &cPmt = c.pmt, &cV = c.video, &cA = c.audio;
    QByteArray ts = TsBuilder::packets(0, TsBuilder::pat({{1, kPmtPid}}), cPat, true);
    ts += TsBuilder::packets(
        kPmtPid,
        TsBuilder::pmt(1, kVideoPid,
                       {{0x1B, kVideoPid, QByteArray()}, {0x0F, kAudioPid, TsBuilder::languageDescriptor("fra")}},
                       pmtVersion),
        cPmt, true);
    for (int i = 0; i < pesPerStream; ++i) {
        ts += TsBuilder::packets(kVideoPid, TsBuilder::pes(0xE0, 3600 * i, QByteArray(700 + 37 * i, char(i)), false),
                                 cV, false, 27000000LL * i);
        ts += TsBuilder::packets(
            kAudioPid, TsBuilder::pes(0xC0, 1920 * i, QByteArray(300 + i, char(0x80 + i)), boundedAudio), cA, false);
    }
    return ts;
}

QByteArray demuxLog(const QByteArray& ts, const std::vector<int>& pieceSizes) {
    Demux d;
    QByteArray data = ts;
    int at = 0;
    std::size_t k = 0;
    while (at < data.size()) {
        const int n = std::min(pieceSizes[k++ % pieceSizes.size()], int(data.size()) - at);
        d.push(data.mid(at, n));
        at += n;
    }
    d.demuxer.flushPes();
    return d.recorder.log;
}

/// Where the second packet of the `nth` video PES of `ts` begins (each video PES spans several packets), -1 if none.
int secondPacketOfVideoPes(const QByteArray& ts, int nth) {
    int videoStarts = 0;
    for (int at = 0; at < ts.size(); at += 188) {
        const std::uint16_t pid = std::uint16_t(((ts[at + 1] & 0x1F) << 8) | std::uint8_t(ts[at + 2]));
        if (pid == kVideoPid && (ts[at + 1] & 0x40) && ++videoStarts == nth)
            return at + 188;
    }
    return -1;
}

} // namespace

TEST(TsDemuxer, ReportsTablesWithDescriptors) {
    std::uint8_t c0 = 0, c1 = 0;
    const QByteArray teletext = TsBuilder::descriptor(0x56, QByteArray("ger\x11\x50", 5)); // initial page 150
    const QByteArray subtitling = TsBuilder::descriptor(0x59, QByteArray("eng\x10\x00\x01\x00\x02", 8));
    const QByteArray ca = TsBuilder::descriptor(0x09, QByteArray("\x56\x01\xE1\x23\xAA", 5));
    const QByteArray ts =
        TsBuilder::packets(0, TsBuilder::pat({{1, kPmtPid}, {2, 0x1001}}), c0, true) +
        TsBuilder::packets(
            kPmtPid,
            TsBuilder::pmt(
                1, kVideoPid,
                {{0x02, kVideoPid, ca},
                 {0x06, 0x102, TsBuilder::descriptor(0x6A, QByteArray(1, 0)) + TsBuilder::languageDescriptor("pol")},
                 {0x06, 0x103, teletext},
                 {0x06, 0x104, subtitling}}),
            c1, true);
    Demux d;
    d.push(ts);
    ASSERT_EQ(d.recorder.pats.size(), 1);
    EXPECT_EQ(d.recorder.pats[0].programs.size(), 2);
    ASSERT_EQ(d.recorder.pmts.size(), 1) << "program 2's PMT never came";
    const Pmt& pmt = d.recorder.pmts[0];
    ASSERT_EQ(pmt.streams.size(), 4);
    EXPECT_EQ(pmt.streams[0].ca.size(), 1);
    EXPECT_EQ(pmt.streams[0].ca[0].systemId, 0x5601);
    EXPECT_EQ(pmt.streams[0].ca[0].pid, 0x123);
    EXPECT_TRUE(pmt.streams[1].ac3);
    EXPECT_EQ(pmt.streams[1].language, "pol");
    ASSERT_EQ(pmt.streams[2].teletextPages.size(), 1);
    EXPECT_EQ(pmt.streams[2].teletextPages[0].magazine, 1);
    EXPECT_EQ(pmt.streams[2].teletextPages[0].page, 0x50);
    EXPECT_EQ(pmt.streams[2].teletextPages[0].type, 2);
    EXPECT_EQ(pmt.streams[2].language, "ger");
    ASSERT_EQ(pmt.streams[3].subtitlingEntries.size(), 1);
    EXPECT_EQ(pmt.streams[3].subtitlingEntries[0].compositionPage, 1);
    EXPECT_EQ(pmt.streams[3].language, "eng");
}

TEST(TsDemuxer, SamePesAtAnyPieceSize) {
    const QByteArray ts = program(20);
    const QByteArray whole = demuxLog(ts, {int(ts.size())});
    EXPECT_EQ(whole.count('\n'), 40);
    for (const std::vector<int>& sizes :
         std::vector<std::vector<int>>{{1}, {7}, {188}, {187, 189}, {1000}, {65536}, {3, 500, 11, 188 * 7 + 5}})
        EXPECT_EQ(demuxLog(ts, sizes), whole) << "first piece size " << sizes[0];
    std::mt19937 random(42);
    std::vector<int> randomSizes;
    for (int i = 0; i < 200; ++i)
        randomSizes.push_back(1 + int(random() % 2000));
    EXPECT_EQ(demuxLog(ts, randomSizes), whole);
}

TEST(TsDemuxer, ResynchronisesAcrossJunk) {
    const QByteArray ts = program(10);
    const QByteArray clean = demuxLog(ts, {int(ts.size())});
    QByteArray dirty;
    std::mt19937 random(7);
    for (int at = 0; at < ts.size(); at += 188) {
        dirty += ts.mid(at, 188);
        // Junk after every fifth packet, past the tables (they come once). A packet between two runs of junk could
        // not be told from junk itself.
        if (at >= 2 * 188 && (at / 188) % 5 == 0) {
            QByteArray junk(int(random() % 300), '\0');
            for (char& c : junk)
                c = char(random());
            dirty += junk;
        }
    }
    Demux d;
    d.push(dirty);
    d.demuxer.flushPes();
    EXPECT_EQ(d.recorder.log, clean);
    EXPECT_GT(d.demuxer.counters().junkBytes, 0u);
}

TEST(TsDemuxer, PmtVersionChangeIsReportedOnceAndForcedPatAgain) {
    Demux d;
    Continuity c;
    d.push(program(2, 0, true, &c));
    d.push(program(2, 0, true, &c)); // the same tables again: nothing new
    EXPECT_EQ(d.recorder.pmts.size(), 1);
    d.push(program(2, 1, true, &c));
    ASSERT_EQ(d.recorder.pmts.size(), 2);
    EXPECT_EQ(d.recorder.pmts[1].version, 1);
    EXPECT_EQ(d.recorder.pats.size(), 1);
    d.demuxer.forceNextPat();
    d.push(program(1, 1, true, &c));
    EXPECT_EQ(d.recorder.pats.size(), 2);
    EXPECT_EQ(d.recorder.pmts.size(), 3) << "a forced PAT reports its programs anew";
}

// A restarted encoder starts its tables again at version 0: new content is a new table, the same content is not.
TEST(TsDemuxer, TablesOfTheSameVersionWithNewContentAreReported) {
    Demux d;
    std::uint8_t cPat = 0, cPmt = 0;
    const QByteArray pmt = TsBuilder::pmt(1, kVideoPid, {{0x1B, kVideoPid, QByteArray()}});
    const QByteArray otherPmt = TsBuilder::pmt(1, kVideoPid, {{0x1B, kVideoPid, QByteArray()}, {0x0F, kAudioPid, {}}});
    QByteArray ts = TsBuilder::packets(0, TsBuilder::pat({{1, kPmtPid}}), cPat, true);
    ts += TsBuilder::packets(kPmtPid, pmt, cPmt, true);
    ts += TsBuilder::packets(kPmtPid, pmt, cPmt, true);
    ts += TsBuilder::packets(kPmtPid, otherPmt, cPmt, true);
    ts += TsBuilder::packets(0, TsBuilder::pat({{1, kPmtPid}}), cPat, true);
    ts += TsBuilder::packets(0, TsBuilder::pat({{2, 0x1100}}), cPat, true);
    d.push(ts);
    ASSERT_EQ(d.recorder.pmts.size(), 2);
    EXPECT_EQ(d.recorder.pmts[1].streams.size(), 2);
    ASSERT_EQ(d.recorder.pats.size(), 2);
    EXPECT_EQ(d.recorder.pats[1].programs.value(0).programNumber, 2);
}

TEST(TsDemuxer, LongSectionsSpanPacketsAndBadCrcIsCounted) {
    QVector<TsBuilder::Stream> streams;
    for (int i = 0; i < 40; ++i)
        streams.append({0x0F, std::uint16_t(0x200 + i), TsBuilder::languageDescriptor("deu")});
    std::uint8_t c0 = 0, c1 = 0;
    QByteArray pmt = TsBuilder::pmt(1, 0x200, streams);
    ASSERT_GT(pmt.size(), 184 * 2);
    QByteArray ts = TsBuilder::packets(0, TsBuilder::pat({{1, kPmtPid}}), c0, true);
    QByteArray corrupt = pmt;
    corrupt[100] = char(corrupt[100] ^ 0x01);
    ts += TsBuilder::packets(kPmtPid, corrupt, c1, true);
    ts += TsBuilder::packets(kPmtPid, pmt, c1, true);
    Demux d;
    d.push(ts);
    EXPECT_EQ(d.demuxer.counters().crcErrors, 1u);
    ASSERT_EQ(d.recorder.pmts.size(), 1);
    EXPECT_EQ(d.recorder.pmts[0].streams.size(), 40);
}

TEST(TsDemuxer, ContinuityGapDropsOnlyThePartialPes) {
    QByteArray ts = program(6);
    // Remove the second packet of the third video PES (each video PES spans several packets).
    const int removeAt = secondPacketOfVideoPes(ts, 3);
    ASSERT_GT(removeAt, 0);
    ts.remove(removeAt, 188);
    Demux d;
    d.push(ts);
    d.demuxer.flushPes();
    EXPECT_EQ(d.demuxer.counters().continuityErrors, 1u);
    EXPECT_EQ(d.recorder.gaps, QVector<std::uint16_t>{kVideoPid});
    EXPECT_EQ(d.recorder.pesCount, 11) << "one video PES lost, the audio untouched";
    EXPECT_EQ(d.recorder.log.count(":gap"), 1);

    // A packet sent twice is taken once.
    QByteArray doubled = program(3);
    const int firstVideo = 2 * 188;
    doubled.insert(firstVideo + 188, doubled.mid(firstVideo, 188));
    Demux e;
    e.push(doubled);
    e.demuxer.flushPes();
    EXPECT_EQ(e.demuxer.counters().duplicatePackets, 1u);
    EXPECT_EQ(e.demuxer.counters().continuityErrors, 0u);
    EXPECT_EQ(e.recorder.log, demuxLog(program(3), {188}));

    // The same counter on a payload that differs in a single byte, wherever it lies, is no copy.
    for (const int byte : {100, 108, 187}) {
        SCOPED_TRACE(byte);
        QByteArray altered = doubled;
        altered[firstVideo + 188 + byte] = char(altered[firstVideo + 188 + byte] ^ 0x01);
        Demux g;
        g.push(altered);
        EXPECT_EQ(g.demuxer.counters().duplicatePackets, 0u);
        EXPECT_EQ(g.demuxer.counters().continuityErrors, 1u);
    }

    // A stream that starts again with the counter its last packet had (a restarted encoder) is not a copy, and one
    // whose counters restart anywhere else (segments multiplexed one by one) loses nothing either: the jump lands on
    // a packet that starts a PES, so the open-ended picture before it is whole, and every picture of both runs comes.
    for (const int step : {15, 7}) {
        SCOPED_TRACE(step);
        Continuity c;
        QByteArray restarted = program(3, 0, true, &c);
        c.video = std::uint8_t((c.video + step) & 0x0F);
        c.audio = std::uint8_t((c.audio + step) & 0x0F);
        restarted += program(3, 0, true, &c);
        Demux f;
        f.push(restarted);
        f.demuxer.flushPes();
        EXPECT_EQ(f.demuxer.counters().duplicatePackets, 0u);
        EXPECT_EQ(f.recorder.gaps, (QVector<std::uint16_t>{kVideoPid, kAudioPid}));
        const QByteArray once = demuxLog(program(3), {188});
        QByteArray expected = once + once;
        const QByteArray firstVideo = QByteArray::number(kVideoPid) + ":0:";
        const int secondRun = expected.indexOf(firstVideo, once.size());
        expected.insert(expected.indexOf('\n', secondRun), ":gap");
        const QByteArray firstAudio = QByteArray::number(kAudioPid) + ":0:";
        const int secondAudio = expected.indexOf(firstAudio, once.size());
        expected.insert(expected.indexOf('\n', secondAudio), ":gap");
        EXPECT_EQ(f.recorder.log.toStdString(), expected.toStdString());
    }

    // The last packet of a PES that declares its length lost, right before the next start: that PES is short and
    // goes; the open-ended pictures around it stay.
    QByteArray cutAudio = program(3);
    int audioStarts = 0, lastOfAudio = -1;
    for (int at = 0; at < cutAudio.size(); at += 188) {
        const std::uint16_t pid = std::uint16_t(((cutAudio[at + 1] & 0x1F) << 8) | std::uint8_t(cutAudio[at + 2]));
        if (pid == kAudioPid && (cutAudio[at + 1] & 0x40) && ++audioStarts == 2)
            lastOfAudio = at + 188;
    }
    ASSERT_GT(lastOfAudio, 0);
    cutAudio.remove(lastOfAudio, 188);
    Demux g;
    g.push(cutAudio);
    g.demuxer.flushPes();
    EXPECT_EQ(g.recorder.gaps, QVector<std::uint16_t>{kAudioPid});
    EXPECT_EQ(g.recorder.log.count(QByteArray::number(kAudioPid) + ':'), 2) << "the cut audio PES went";
    EXPECT_EQ(g.recorder.log.count(QByteArray::number(kVideoPid) + ':'), 3);
}

// A bounded PES comes once its length is in; an unbounded one where the multiplexer stuffed its last packet, or,
// when its data filled that packet, with the next start.
TEST(TsDemuxer, BoundedPesComesAtOnceUnboundedAtItsStuffingOrTheNextStart) {
    const QByteArray video = QByteArray::number(kVideoPid) + ':';
    Demux d;
    d.push(program(1));
    EXPECT_EQ(d.recorder.log.count(QByteArray::number(kAudioPid) + ':'), 1) << "bounded audio is complete";
    EXPECT_EQ(d.recorder.log.count(video), 1) << "unbounded video ends at the stuffing of its last packet";
    d.demuxer.flushPes();
    EXPECT_EQ(d.recorder.log.count(video), 1) << "and comes once";

    Continuity c;
    Demux full;
    full.push(program(0, 0, true, &c));
    // A PES header of 14 bytes and 354 of data fill two packets: no stuffing tells where it ends.
    const QByteArray filled =
        TsBuilder::packets(kVideoPid, TsBuilder::pes(0xE0, 0, QByteArray(354, 'v'), false), c.video, false);
    ASSERT_EQ(filled.size(), 2 * 188);
    full.push(filled);
    EXPECT_EQ(full.recorder.log.count(video), 0) << "a full last packet waits for the next start";
    full.push(TsBuilder::packets(kVideoPid, TsBuilder::pes(0xE0, 3600, QByteArray(10, 'w'), false), c.video, false));
    EXPECT_EQ(full.recorder.log.count(video), 2);
}

TEST(TsDemuxer, ResetForgetsPartialDataButKeepsTables) {
    Demux d;
    const QByteArray ts = program(4);
    d.push(ts.left(ts.size() - 100));
    d.demuxer.reset();
    d.push(ts.right(100)); // the tail of a PES, then nothing: no start, nothing delivered
    d.demuxer.flushPes();
    const int before = d.recorder.pesCount;
    EXPECT_EQ(d.recorder.pmts.size(), 1);
    d.push(program(1));
    d.demuxer.flushPes();
    EXPECT_EQ(d.recorder.pesCount, before + 2);
    EXPECT_EQ(d.recorder.pmts.size(), 1);
    EXPECT_EQ(d.demuxer.counters().continuityErrors, 0u) << "continuity starts afresh after a reset";
}

TEST(TsStreamTypes, CodecFromTypeAndDescriptors) {
    const auto with = [](std::uint8_t type, const QByteArray& descriptors) {
        std::uint8_t c0 = 0, c1 = 0;
        Demux d;
        d.push(TsBuilder::packets(0, TsBuilder::pat({{1, kPmtPid}}), c0, true) +
               TsBuilder::packets(kPmtPid, TsBuilder::pmt(1, 0x100, {{type, 0x100, descriptors}}), c1, true));
        d.demuxer.flushPes();
        return d.recorder.pmts.isEmpty() ? Kestrel::CodecType(-1) : codecForStream(d.recorder.pmts[0].streams[0]);
    };
    using TsBuilder::descriptor;
    struct Row {
        std::uint8_t type;
        QByteArray descriptors;
        Kestrel::CodecType codec;
    } rows[] = {
        {0x02, {}, Kestrel::CodecType_Video_MPEG2},
        {0x1B, {}, Kestrel::CodecType_Video_H264},
        {0x24, {}, Kestrel::CodecType_Video_HEVC},
        {0x03, {}, Kestrel::CodecType_Audio_MPEG1},
        {0x0F, {}, Kestrel::CodecType_Audio_AAC},
        {0x11, {}, Kestrel::CodecType_Audio_AAC_LATM},
        {0x81, {}, Kestrel::CodecType_Audio_AC3},
        {0x06, descriptor(0x6A, QByteArray(1, 0)), Kestrel::CodecType_Audio_AC3},
        {0x06, descriptor(0x7A, QByteArray(1, 0)), Kestrel::CodecType_Audio_EAC3},
        {0x06, descriptor(0x7B, QByteArray(5, 0)), Kestrel::CodecType_Audio_DTS},
        {0x06, descriptor(0x56, QByteArray("eng\x09\x00", 5)), Kestrel::CodecType_Teletext_DVB},
        {0x06, descriptor(0x59, QByteArray("eng\x10\x00\x01\x00\x01", 8)), Kestrel::CodecType_Subtitles_DVB},
        {0x06, descriptor(0x05, "AC-3"), Kestrel::CodecType_Audio_AC3},
        {0x06, {}, Kestrel::CodecType_None},
        {0x15, {}, Kestrel::CodecType_None},
    };
    for (const Row& row : rows)
        EXPECT_EQ(with(row.type, row.descriptors), row.codec)
            << int(row.type) << " " << row.descriptors.toHex().constData();
}

TEST(TsDemuxer, EndsOnASyncByteWithAnImpossibleHeader) {
    // Once hung: a last "packet" of exactly 188 bytes whose header is reserved.
    QByteArray ts = program(1);
    QByteArray bad(188, '\0');
    bad[0] = 0x47;
    Demux d;
    d.push(ts + bad);
    d.push(bad);
    d.demuxer.flushPes();
    EXPECT_EQ(d.recorder.pesCount, 2);
}

TEST(TsDemuxer, APacketWithAnImpossibleAdaptationFieldIsDroppedAloneAndCounted) {
    // An adaptation-field length past the packet, in step with the packets around it: the packet is dropped and
    // counted, its PES is cut at the gap, and the stream stays in sync for everything else, at any piece size.
    QByteArray ts = program(6);
    const int corruptAt = secondPacketOfVideoPes(ts, 3);
    ASSERT_GT(corruptAt, 0);
    for (int length : {184, 251, 255}) {
        QByteArray bad = ts;
        bad[corruptAt + 3] = char(0x30 | (bad[corruptAt + 3] & 0x0F));
        bad[corruptAt + 4] = char(length);
        for (const std::vector<int>& pieces : {std::vector<int>{int(bad.size())}, {188}, {100, 7, 300}}) {
            Demux d;
            for (int at = 0, k = 0; at < bad.size(); at += pieces[std::size_t(k++) % pieces.size()])
                d.push(bad.mid(at, pieces[std::size_t(k) % pieces.size()]));
            d.demuxer.flushPes();
            EXPECT_EQ(d.demuxer.counters().malformedPackets, 1u) << "length " << length;
            EXPECT_EQ(d.demuxer.counters().syncLosses, 0u) << "length " << length;
            EXPECT_EQ(d.demuxer.counters().junkBytes, 0u) << "length " << length;
            EXPECT_EQ(d.recorder.pesCount, 11) << "one video PES lost, the audio untouched";
        }
    }
}
