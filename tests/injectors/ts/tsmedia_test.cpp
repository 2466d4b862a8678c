// The demultiplexer on streams that ffmpeg makes, checked against what ffprobe finds in them.
#include "injectors/ts/tsdemuxer.h"
#include "support/media.h"

#include <QDir>
#include <QMap>
#include <gtest/gtest.h>

using namespace Kestrel;
using namespace Kestrel::Ts;

namespace {

// Asks for PES on each PID that a PMT names, then counts them and keeps their time stamps. The
// choice is made inside the onPmt callback, so PES are asked for only once their PMT has been
// reported.
class Counter : public TsDemuxer::Handler {
public:
    void onPmt(const Pmt& pmt, std::uint16_t) override {
        // Keyed by program number: a PMT reported again replaces the one before, and the size of
        // the map is the number of programs.
        pmts.insert(pmt.programNumber, pmt);
        for (const ElementaryStream& es : pmt.streams)
            demuxer->setPidMode(es.pid, TsDemuxer::DeliverPes);
    }
    void onPes(const PesPacket& pes) override {
        ++pesPerPid[pes.pid];
        // A negative value means no time stamp; such a PES is counted but adds nothing here.
        if (pes.header.pts >= 0)
            pts[pes.pid].append(pes.header.pts);
    }
    // Must be set before the first push, since onPmt uses it. demuxFile points it at a local, so
    // it holds only while that function runs.
    TsDemuxer* demuxer = nullptr;
    QMap<std::uint16_t, Pmt> pmts;
    QMap<std::uint16_t, int> pesPerPid;
    QMap<std::uint16_t, QVector<std::int64_t>> pts;
};

struct Result {
    Counter counter;
    TsDemuxer::Counters counters;
};

// Feeds the file in pieces of pieceSize bytes, the last one shorter; the default of 4096 is no
// multiple of 188, so the cuts fall inside packets.
void demuxFile(const QString& path, Result& result, int pieceSize = 4096) {
    TsDemuxer demuxer(result.counter);
    result.counter.demuxer = &demuxer;
    QByteArray data = TestSupport::readFile(path);
    for (int at = 0; at < data.size(); at += pieceSize)
        demuxer.push(reinterpret_cast<std::uint8_t*>(data.data()) + at,
                     std::size_t(std::min(pieceSize, int(data.size()) - at)));
    // An open-ended PES at the end of the file may still wait for a next start that never comes,
    // so it is flushed before the counters are copied.
    demuxer.flushPes();
    result.counters = demuxer.counters();
}

// PID -> packet count, as ffprobe counts them.
QMap<std::uint16_t, int> probePackets(const QString& path) {
    const QByteArray out = TestSupport::runTool(
        QStringLiteral("ffprobe"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("mpegts"),
         QStringLiteral("-count_packets"), QStringLiteral("-show_entries"), QStringLiteral("stream=id,nb_read_packets"),
         QStringLiteral("-of"), QStringLiteral("csv=p=0"), path});
    QMap<std::uint16_t, int> counts;
    for (const QByteArray& line : out.split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split(',');
        if (fields.size() >= 2 && !fields[1].isEmpty())
            counts.insert(std::uint16_t(fields[0].toUInt(nullptr, 16)), fields[1].toInt());
    }
    return counts;
}

const QStringList kTwoSecondsOfAv = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2",
                                     "-f", "lavfi", "-i", "sine=frequency=440:duration=2",
                                     "-f", "lavfi", "-i", "sine=frequency=880:duration=2"};

} // namespace

TEST(TsMedia, PesPerStreamMatchesFfprobeWithTwoLanguages) {
    QStringList args = kTwoSecondsOfAv;
    // A minimum PES payload of 0 keeps the muxer from gathering several audio frames in one PES.
    // Without it ffprobe, which counts frames as packets, would find more of them than the
    // demultiplexer finds PES.
    args << "-map"
         << "0:v"
         << "-map"
         << "1:a"
         << "-map"
         << "2:a"
         << "-c:v"
         << "libx264"
         << "-g"
         << "10"
         << "-c:a"
         << "aac"
         << "-metadata:s:a:0"
         << "language=eng"
         << "-metadata:s:a:1"
         << "language=fra"
         << "-pes_payload_size"
         << "0"
         << "-f"
         << "mpegts";
    const QString path = TestSupport::makeMedia(QStringLiteral("h264-aac-2lang.ts"), args);
    ASSERT_FALSE(path.isEmpty());
    Result r;
    // 1316 bytes are seven whole packets of 188.
    demuxFile(path, r, 1316);
    ASSERT_EQ(r.counter.pmts.size(), 1);
    const Pmt& pmt = r.counter.pmts.first();
    ASSERT_EQ(pmt.streams.size(), 3);
    EXPECT_EQ(pmt.streams[0].streamType, 0x1B);
    EXPECT_EQ(pmt.streams[1].streamType, 0x0F);
    EXPECT_EQ(pmt.streams[1].language, "eng");
    EXPECT_EQ(pmt.streams[2].language, "fra");
    EXPECT_EQ(r.counter.pesPerPid, probePackets(path));
    EXPECT_EQ(r.counters.continuityErrors, 0u);
    EXPECT_EQ(r.counters.pesErrors, 0u);
}

TEST(TsMedia, TwoProgramsAndMpeg2WithMp2) {
    QStringList args = kTwoSecondsOfAv;
    // The picture is mapped twice, so that output streams 0 and 1 make the first program and 2 and
    // 3 the second, each with its own video and sound.
    args << "-map"
         << "0:v"
         << "-map"
         << "1:a"
         << "-map"
         << "0:v"
         << "-map"
         << "2:a"
         << "-c:v"
         << "mpeg2video"
         << "-c:a"
         << "mp2"
         << "-program"
         << "title=one:st=0:st=1"
         << "-program"
         << "title=two:st=2:st=3"
         << "-pes_payload_size"
         << "0"
         << "-f"
         << "mpegts";
    const QString path = TestSupport::makeMedia(QStringLiteral("mpeg2-mp2-2prog.ts"), args);
    ASSERT_FALSE(path.isEmpty());
    Result r;
    demuxFile(path, r);
    ASSERT_EQ(r.counter.pmts.size(), 2);
    for (const Pmt& pmt : r.counter.pmts) {
        ASSERT_EQ(pmt.streams.size(), 2);
        EXPECT_EQ(pmt.streams[0].streamType, 0x02);
        EXPECT_EQ(pmt.streams[1].streamType, 0x03);
    }
    EXPECT_EQ(r.counter.pesPerPid, probePackets(path));
}

TEST(TsMedia, TimestampsAcrossTheWrap) {
    // Start 1.5 s before the 33-bit clock wraps (2^33 / 90000 = 95443.7 s).
    QStringList args = {
        "-f",      "lavfi", "-i",    "testsrc=size=96x64:rate=25:duration=3", "-c:v", "mpeg2video", "-output_ts_offset",
        "95442.2", "-f",    "mpegts"};
    const QString path = TestSupport::makeMedia(QStringLiteral("wrap.ts"), args);
    ASSERT_FALSE(path.isEmpty());
    Result r;
    demuxFile(path, r);
    ASSERT_EQ(r.counter.pts.size(), 1);
    const QVector<std::int64_t>& pts = r.counter.pts.first();
    // 3 s at 25 pictures a second make 75; the check leaves a few to spare.
    ASSERT_GT(pts.size(), 70);
    int wraps = 0;
    for (int i = 1; i < pts.size(); ++i) {
        // The mask measures the step across the wrap: from 8589934000 to 3008 it is 3600. A step
        // backwards would come out near 2^33 and fail the check below.
        const std::int64_t step = (pts[i] - pts[i - 1]) & (kTimestampModulo - 1);
        EXPECT_LT(step, 90000) << "consecutive pictures stay close on the 33-bit clock";
        // Only a fall of more than half the range counts as a wrap.
        if (pts[i] < pts[i - 1] - kTimestampModulo / 2)
            ++wraps;
        EXPECT_LT(pts[i], kTimestampModulo);
    }
    EXPECT_EQ(wraps, 1);
}

TEST(TsMedia, StreamsMadeByOthers) {
    const QString dir = TestSupport::sharedMediaDir();
    if (dir.isEmpty())
        GTEST_SKIP() << "no shared media beside this checkout";
    // The added name is relative to the ts directory, like the listed ones.
    const QStringList files = QDir(dir + QStringLiteral("/ts")).entryList({QStringLiteral("*.ts")}, QDir::Files) +
                              QStringList{QStringLiteral("../broadcast/test-012.ts")};
    for (const QString& name : files) {
        const QString path = dir + QStringLiteral("/ts/") + name;
        Result whole, pieces;
        demuxFile(path, whole, 1 << 20);
        // No piece of 7 bytes holds a whole packet, so each packet is put together from at least
        // 27 pushes; the outcome must equal that of the large pieces.
        demuxFile(path, pieces, 7);
        EXPECT_FALSE(whole.counter.pmts.isEmpty()) << qPrintable(name);
        EXPECT_EQ(whole.counter.pesPerPid, pieces.counter.pesPerPid) << qPrintable(name);
        EXPECT_EQ(whole.counter.pts, pieces.counter.pts) << qPrintable(name);
    }
}
