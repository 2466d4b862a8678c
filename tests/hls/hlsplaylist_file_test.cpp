#include "hls/hlsfile.h"

#include "hls/aesdecrypt.h"
#include "hls/hlsplaylist.h"
#include "hlsplaylist_fixtures.h"
#include "kestrel/settings.h"
#include "support/privatenetwork.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <memory>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

namespace {

const QDateTime kNoon(QDate(2026, 12, 28), QTime(12, 0), Qt::UTC);

// A file over a record it does not own; the record goes with the fixture.
struct FileOver {
    explicit FileOver(HlsPlaylist* r)
        : record(r)
        , file(new HlsFile(r, "agent", -1, false, nullptr)) {}
    std::unique_ptr<HlsPlaylist> record;
    std::unique_ptr<HlsFile> file;
};

QList<ChunkSpec> tenSecondChunks(int n) {
    QList<ChunkSpec> specs;
    for (int i = 0; i < n; ++i)
        specs.append(ChunkSpec());
    return specs;
}

} // namespace

TEST(HlsFileTable, DurationAndSpansFollowDatedDiscontinuities) {
    struct Row {
        const char* name;
        int thirdChunkOffset; // seconds after the playlist's date-time; -1: not dated
        double duration, thirdStart;
    } rows[] = {{"plain", -1, 30, 20}, {"gap of 10 s", 30, 40, 30}, {"dated earlier", 15, 30, 15}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QList<ChunkSpec> specs = tenSecondChunks(3);
        if (row.thirdChunkOffset >= 0) {
            specs[2].discontinuity = true;
            specs[2].dateTime = kNoon.addSecs(row.thirdChunkOffset);
        }
        FileOver f(makeRecord(specs, QUrl("file:///m/i.m3u8"), false, row.thirdChunkOffset >= 0 ? kNoon : QDateTime()));
        EXPECT_DOUBLE_EQ(f.file->duration(), row.duration);
        EXPECT_DOUBLE_EQ(f.file->setPosition(25 + (row.thirdStart - 20), HlsFile::Containing), row.thirdStart);
        EXPECT_EQ(f.file->getMediaSequence(), 2);
        EXPECT_DOUBLE_EQ(f.file->position().second, row.thirdStart + 10);
    }
}

TEST(HlsFileTable, PositionKinds) {
    FileOver f(makeRecord(tenSecondChunks(3)));
    struct Row {
        double t;
        HlsFile::Position kind;
        int chunk;
    } rows[] = {{14, HlsFile::Containing, 1}, {14, HlsFile::Nearest, 1},   {16, HlsFile::Containing, 1},
                {16, HlsFile::Nearest, 2},    {16, HlsFile::Following, 2}, {20, HlsFile::Containing, 2},
                {20, HlsFile::Nearest, 2},    {20, HlsFile::Following, 2}, {10, HlsFile::Following, 1},
                {99, HlsFile::Nearest, 2}};
    for (const Row& row : rows) {
        SCOPED_TRACE(QString("t %1 kind %2").arg(row.t).arg(row.kind).toStdString());
        f.file->setPosition(row.t, row.kind);
        EXPECT_EQ(f.file->getMediaSequence(), row.chunk);
    }
}

TEST(HlsFileTable, LiveEdgeKeepsItsDistanceAndClampsToTheList) {
    for (auto [offset, expected] : {std::pair{3, 7}, {-1, 7}, {0, 8}, {50, 0}}) {
        SCOPED_TRACE(offset);
        Settings::instance()->setValue("hls.live.min_chunks_offset", offset);
        FileOver f(makeRecord(tenSecondChunks(10), QUrl("file:///m/i.m3u8"), true));
        f.file->setPosition(85, HlsFile::ContainingLive);
        EXPECT_EQ(f.file->getMediaSequence(), expected);
    }
}

TEST(HlsFileTable, EmptyListsAnswerSafely) {
    HlsFile file(nullptr, "agent", -1, false, nullptr);
    EXPECT_TRUE(file.atEnd());
    EXPECT_FALSE(file.encrypted());
    EXPECT_EQ(file.currentDuration(), 0.0);
    EXPECT_TRUE(file.currenOrigtUrl().isEmpty());
    EXPECT_EQ(file.getMediaSequence(), 0);
    EXPECT_EQ(file.setMediaSequence(5), 0);
    EXPECT_EQ(file.setPosition(10, HlsFile::Nearest), 0.0);
    EXPECT_EQ(file.switchFromList(&file), SwitchFailed);
    EXPECT_FALSE(file.hasAbsPosition(0));
    EXPECT_TRUE(file.isLiveStream());
}

TEST(HlsFileMerge, KeepsTheCurrentChunkAcrossRefreshes) {
    auto window = [](qint64 first, int n, int discontinuityAt = -1) {
        QList<ChunkSpec> specs;
        for (int i = 0; i < n; ++i)
            specs.append(ChunkSpec(10, first + i == discontinuityAt, {}, "s" + QByteArray::number(first + i) + ".ts",
                                   first + i));
        return makeRecord(specs, QUrl("file:///m/i.m3u8"), true);
    };
    FileOver f(window(100, 6, 104));
    f.file->setPosition(45, HlsFile::Containing); // sequence 104, which begins after a discontinuity
    f.file->setMediaSequence(104);
    ASSERT_EQ(f.file->getMediaSequence(), 104);
    const bool discontinuity = f.file->currentChunkDiscontinuty();

    std::unique_ptr<HlsPlaylist> moved(window(103, 6, 104));
    f.file->updatePlaylist(moved.get());
    EXPECT_TRUE(moved->chunks.isEmpty());
    EXPECT_EQ(f.file->getMediaSequence(), 104);
    EXPECT_DOUBLE_EQ(f.file->position().first, 10);               // index 1 of the new window
    EXPECT_EQ(f.file->currentChunkDiscontinuty(), discontinuity); // not raised again for a chunk already chosen
    EXPECT_EQ(f.file->getPrevChunkPosition().first, f.file->position().first - 0); // found again by sequence

    std::unique_ptr<HlsPlaylist> stale(window(101, 3)); // ends before the current chunk: an older refresh
    f.file->updatePlaylist(stale.get());
    EXPECT_EQ(f.file->getMediaSequence(), 104);
    EXPECT_EQ(f.file->chunkCount(), 6);

    std::unique_ptr<HlsPlaylist> past(window(110, 3)); // the window moved past the current chunk
    f.file->updatePlaylist(past.get());
    EXPECT_EQ(f.file->getMediaSequence(), 110);
}

TEST(HlsFileMerge, ARefreshWithoutChunksIsDueAgainOnlyAfterHalfATargetDuration) {
    FileOver f(makeRecord(tenSecondChunks(2), QUrl("file:///m/i.m3u8"), true));
    HlsPlaylist empty;
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    f.file->updatePlaylist(&empty);
    EXPECT_GE(f.file->nextUpdateTimestampMs(), before + 5000);
    EXPECT_EQ(f.file->chunkCount(), 2);
}

class HlsFileRead : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path(const QString& name) const { return dir.filePath(name); }
    QUrl playlistUrl() const { return QUrl::fromLocalFile(path("index.m3u8")); }
    QTemporaryDir dir;
};

TEST_F(HlsFileRead, ChunksBecomeOneStreamAndADiscontinuityPauses) {
    QList<QByteArray> bodies{tsChunk(0), tsChunk(900000), tsChunk(1800000)};
    for (int i = 0; i < 3; ++i)
        writeFile(path(QString("seg%1.ts").arg(i)), bodies[i]);
    QList<ChunkSpec> specs = tenSecondChunks(3);
    specs[2].discontinuity = true;
    FileOver f(makeRecord(specs, playlistUrl()));
    f.file->setPosition(0, HlsFile::Nearest);

    QByteArray out = readWhole(*f.file, 300);
    EXPECT_EQ(out, bodies[0] + bodies[1]);
    EXPECT_FALSE(f.file->atEnd());
    EXPECT_TRUE(f.file->stoppedAtDiscontinuty());
    f.file->resumeDownload();
    out = readWhole(*f.file);
    EXPECT_EQ(out, bodies[2]); // the chunk after the discontinuity itself, not the one after it
    EXPECT_TRUE(f.file->atEnd());
    EXPECT_EQ(f.file->lastPts(0x100), 1800000 + 90000);
}

TEST_F(HlsFileRead, ByteRangesAndTheRangeOfAnIFrame) {
    QByteArray whole;
    for (int i = 0; i < 20; ++i)
        whole += tsPacket(0x100, i * 3000);
    writeFile(path("v/0r10.ts"), whole.left(1880));
    writeFile(path("v/1880r10.ts"), whole.mid(1880));
    writeFile(path("single.ts"), whole);
    {
        QList<ChunkSpec> specs = {{1, false, {}, "single.ts"}, {1, false, {}, "single.ts"}};
        HlsPlaylist* record = makeRecord(specs, playlistUrl());
        record->chunks[0]->byteRangeLength = 1000;
        record->chunks[0]->byteRangeOffset = 500;
        record->chunks[1]->byteRangeLength = 0; // no range: the whole resource
        FileOver f(record);
        f.file->setPosition(0, HlsFile::Nearest);
        EXPECT_EQ(readWhole(*f.file), whole.mid(500, 1000) + whole);
    }
    // An i-frame listed as "1000r5" lies in the first variant chunk, from byte 1000 to its end.
    FileOver iframes(makeRecord({{1, false, {}, "v/1000r5.ts"}}, playlistUrl()));
    iframes.record->iframesOnly = true;
    iframes.file->setPosition(0, HlsFile::Nearest);
    FileOver variant(makeRecord({{1, false, {}, "v/0r10.ts"}, {1, false, {}, "v/1880r10.ts"}}, playlistUrl()));
    ASSERT_TRUE(variant.file->setByteOffset(iframes.file.get()));
    EXPECT_EQ(readWhole(*variant.file, 300).left(880), whole.mid(1000, 880));

    // A name without listed ranges says nothing about bytes: no guess from its digits.
    FileOver plain(makeRecord({{1, false, {}, "v/seg5.ts"}}, playlistUrl()));
    plain.file->setPosition(0, HlsFile::Nearest);
    EXPECT_FALSE(variant.file->setByteOffset(plain.file.get()));
}

TEST_F(HlsFileRead, TimeStampsAreTheSameWhateverTheReadSizes) {
    // A start code in a continuation packet is media, not a PES header.
    QByteArray chunk =
        tsPacket(0x100, 1000) + tsPacket(0x100, -1, false, 0xE0, QByteArray::fromHex("000001e0000080800521000100ff"));
    chunk += tsPacket(0x101, 5000, true, 0xC0) + tsPacket(0x100, 1000 + 180000);
    writeFile(path("seg0.ts"), QByteArray(3, 'x') + chunk);
    for (int piece : {1, 5, 187, 188, 189, 65536}) {
        SCOPED_TRACE(piece);
        FileOver f(makeRecord({{10}}, playlistUrl()));
        f.file->setPosition(0, HlsFile::Nearest);
        EXPECT_EQ(f.file->lastPts(0x101), -1); // from now on the audio PID is the one followed
        char buffer[65536];
        while (!f.file->atEnd()) {
            if (f.file->read(buffer, piece) <= 0)
                f.file->waitForReadyRead(50);
        }
        EXPECT_EQ(f.file->lastPts(0x101), 5000);
        EXPECT_DOUBLE_EQ(f.file->posInChunk(), 2.0);
    }
}

TEST_F(HlsFileRead, ARemotePlaylistNeverOpensALocalChunk) {
    writeFile(path("secret.ts"), tsChunk(0));
    FileOver f(makeRecord({{1, false, {}, QUrl::fromLocalFile(path("secret.ts")).toEncoded()}},
                          QUrl("http://127.0.0.1:9/index.m3u8")));
    f.file->setPosition(0, HlsFile::Nearest);
    EXPECT_TRUE(readWhole(*f.file, 300).isEmpty());
    EXPECT_TRUE(f.file->atEnd());
}

TEST_F(HlsFileRead, SwitchByMediaSequence) {
    FileOver source(makeRecord({{10, false, {}, "", 41}}));
    FileOver target(makeRecord({{10, false, {}, "", 40}, {10, false, {}, "", 42}}));
    source.file->setPosition(0, HlsFile::Nearest);
    EXPECT_EQ(target.file->switchFromList(source.file.get()), SwitchOk);
    EXPECT_EQ(target.file->getMediaSequence(), 42);
    FileOver other(makeRecord({{10, false, {}, "", 40}}));
    EXPECT_EQ(other.file->switchFromList(source.file.get()), SwitchFailed);
}

TEST_F(HlsFileRead, SwitchByTimeFailsWhenNoRefreshCanCureIt) {
    // The source plays a chunk at noon + 20 s; the on-demand target starts at noon + 60 s.
    FileOver source(makeRecord(tenSecondChunks(3), playlistUrl(), false, kNoon));
    source.file->setPosition(25, HlsFile::Containing);
    FileOver later(makeRecord(tenSecondChunks(3), playlistUrl(), true, kNoon.addSecs(60)));
    EXPECT_EQ(later.file->switchFromList(source.file.get()), SwitchFailed); // before its window
    FileOver ended(makeRecord(tenSecondChunks(2), playlistUrl(), false, kNoon.addSecs(5)));
    EXPECT_EQ(ended.file->switchFromList(source.file.get()), SwitchFailed); // after its end, and not live
    FileOver live(makeRecord(tenSecondChunks(2), playlistUrl(), true, kNoon.addSecs(5)));
    EXPECT_EQ(live.file->switchFromList(source.file.get()), SwitchWait);
    FileOver covering(makeRecord(tenSecondChunks(5), playlistUrl(), false, kNoon));
    EXPECT_EQ(covering.file->switchFromList(source.file.get()), SwitchOk);
    EXPECT_DOUBLE_EQ(covering.file->position().first, 30); // the chunk after the source's
}

TEST_F(HlsFileRead, PtsLimitsStopTheOldFileAcrossTheWrap) {
    // One time stamp a second, from 3 s before the 33-bit wrap, each followed by 100 packets of media.
    const qint64 nearWrap = (qint64(1) << 33) - 3 * 90000;
    const int packetsPerSecond = 101;
    QByteArray old;
    for (int i = 0; i < 8; ++i) {
        old += tsPacket(0x100, (nearWrap + i * 90000) & ((qint64(1) << 33) - 1));
        for (int k = 1; k < packetsPerSecond; ++k)
            old += tsPacket(0x100, -1, false);
    }
    writeFile(path("old.ts"), old);
    writeFile(path("new.ts"), tsPacket(0x100, 2 * 90000) + tsPacket(0x100, 3 * 90000));
    FileOver oldFile(makeRecord({{10, false, {}, "old.ts"}}, playlistUrl()));
    FileOver newFile(makeRecord({{10, false, {}, "new.ts"}}, playlistUrl()));
    oldFile.file->setPosition(0, HlsFile::Nearest);
    newFile.file->setPosition(0, HlsFile::Nearest);
    const QHash<quint16, qint64> limits = oldFile.file->setPidLimits(newFile.file.get(), 0x100, 0xFFFF);
    ASSERT_EQ(limits.size(), 1); // no limit for a PID the stream lacks
    EXPECT_EQ(limits.value(0x100), 2 * 90000);

    const QByteArray delivered = readWhole(*oldFile.file, 300);
    EXPECT_TRUE(oldFile.file->ptsLimitsReached());
    EXPECT_FALSE(oldFile.file->downloadAllowed());
    const int limitPacket = 5 * packetsPerSecond * 188; // the packet stamped 2 s after the wrap
    EXPECT_GT(delivered.size(), limitPacket);           // not cut at the first packet, before the wrap
    EXPECT_LT(delivered.size(), old.size());            // but stopped after the read that reached it
    EXPECT_EQ(delivered, old.left(delivered.size()));
    oldFile.file->resetPtsLimits();
    EXPECT_FALSE(oldFile.file->ptsLimitsReached());
    char buffer[188];
    EXPECT_EQ(newFile.file->read(buffer, 188), 188); // the bytes read ahead are still there
}

TEST(HlsFileKeys, RelativeKeyIvOrSequenceAndAClearChunkAfter) {
    if (!inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    setenv("no_proxy", "*", 1);
    const QByteArray key = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    const QByteArray plain0 = tsChunk(0, 30), plain1 = tsChunk(900000, 41), plain2 = tsChunk(1800000, 7);
    PlaylistServer server;
    server.set("/v/key.bin", key);
    server.set("/v/s7.ts", aesEncrypt(plain0, key, AESDecrypt::ivFromText("0x0102")));
    server.set("/v/s8.ts", aesEncrypt(plain1, key, AESDecrypt::ivFromText(AESDecrypt::ivTextForSequence(8))));
    server.set("/v/s9.ts", plain2);
    HlsPlaylist* record =
        makeRecord({{10, false, {}, "s7.ts", 7}, {10, false, {}, "s8.ts", 8}, {10, false, {}, "s9.ts", 9}},
                   server.url("/v/index.m3u8"));
    for (int i = 0; i < 2; ++i) {
        record->chunks[i]->keyMethod = 1;
        record->chunks[i]->keyUri = "key.bin"; // relative, as ffmpeg writes it
    }
    record->chunks[0]->keyIv = "0x0102";
    FileOver f(record);
    f.file->setPosition(0, HlsFile::Nearest);
    EXPECT_EQ(readWhole(*f.file), plain0 + plain1 + plain2);
    EXPECT_EQ(server.count("/v/key.bin"), 1);
}

TEST(HlsFileKeys, AKeyNotObtainedIsTriedAgainForTheSameChunk) {
    if (!inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    setenv("no_proxy", "*", 1);
    const QByteArray key(16, 'k');
    const QByteArray plain = tsChunk(0, 12);
    PlaylistServer server;
    server.fail("/key", "503");
    server.set("/s0.ts", aesEncrypt(plain, key, AESDecrypt::ivFromText(AESDecrypt::ivTextForSequence(0))));
    HlsPlaylist* record = makeRecord({{10, false, {}, "s0.ts", 0}}, server.url("/index.m3u8"));
    record->chunks[0]->keyMethod = 1;
    record->chunks[0]->keyUri = "/key";
    FileOver f(record);
    f.file->setPosition(0, HlsFile::Nearest);
    char buffer[4096];
    EXPECT_EQ(f.file->read(buffer, sizeof buffer), 0);
    EXPECT_FALSE(f.file->atEnd()); // the same chunk is due again after the wait
    server.set("/key", key);
    EXPECT_EQ(readWhole(*f.file), plain);
    EXPECT_EQ(server.count("/s0.ts"), 1);
}

TEST_F(HlsFileRead, TheIFrameSearchCountsTheBytesBeforeTheKeyFrame) {
    const QByteArray sps = QByteArray::fromHex("0000000167640028");
    QByteArray chunk = tsPacket(0x101, 1000, true, 0xC0) + tsPacket(0x100, 2000) + tsPacket(0x101, -1, false) +
                       tsPacket(0x100, -1, false, 0xE0, QByteArray::fromHex("00000001e0") + sps); // not a unit start
    const int keyFrameAt = chunk.size();
    chunk += tsPacket(0x100, 5000, true, 0xE0);
    chunk.replace(keyFrameAt + 4 + 14, sps.size(), sps); // behind its PES header
    chunk += tsPacket(0x101, 6000, true, 0xC0);
    writeFile(path("seg0.ts"), chunk);
    for (int piece : {100, 188, 65536}) { // a key-frame packet completed from carried bytes counts too
        SCOPED_TRACE(piece);
        FileOver f(makeRecord({{10}}, playlistUrl()));
        f.file->setPosition(0, HlsFile::Nearest);
        f.file->setSearchingIFrame(true);
        f.file->lastPts(0x100);
        char buffer[65536];
        while (!f.file->atEnd()) {
            if (f.file->read(buffer, piece) <= 0)
                f.file->waitForReadyRead(50);
        }
        EXPECT_EQ(f.file->bytesToSkipBeforeIFrame(), keyFrameAt);
        EXPECT_EQ(f.file->lastPts(0x100), 5000); // time stamps before the key frame were passed over
    }
}

TEST(HlsFileTrick, AnIFrameListIsSteppedAtTheSpeedOfPlay) {
    if (!inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    setenv("no_proxy", "*", 1);
    PlaylistServer server;
    QList<ChunkSpec> specs;
    for (int i = 0; i < 60; ++i) {
        specs.append(ChunkSpec(4, false, {}, "i" + QByteArray::number(i) + ".ts"));
        server.set("/i" + QByteArray::number(i) + ".ts", tsPacket(0x100, i * 360000));
    }
    HlsPlaylist* record = makeRecord(specs, server.url("/iframes.m3u8"));
    record->iframesOnly = true;
    FileOver f(record);
    f.file->setScale(500); // 500 s of media a second: each chunk is 8 ms of wall clock
    f.file->setPosition(0, HlsFile::Nearest);
    const QByteArray read = readWhole(*f.file, 5000);
    EXPECT_TRUE(f.file->atEnd());
    QList<int> requested;
    for (int i = 0; i < 60; ++i) {
        if (server.count("/i" + QByteArray::number(i) + ".ts") > 0)
            requested << i;
    }
    EXPECT_EQ(server.count("/i0.ts"), 4);  // the first chunk until the clock runs ahead of it
    EXPECT_EQ(server.count("/i59.ts"), 4); // the last one, held at the end
    ASSERT_GE(requested.size(), 3);
    EXPECT_LT(requested.size(), 40); // chunks the clock has passed are skipped, not fetched
    EXPECT_EQ(read.size() % 188, 0);
}

TEST_F(HlsFileRead, AnIFrameByteRangeResumesTheVariantInsideItsChunk) {
    QByteArray whole;
    for (int i = 0; i < 20; ++i)
        whole += tsPacket(0x100, i * 3000);
    writeFile(path("all.ts"), whole);
    HlsPlaylist* iframeRecord = makeRecord({{1, false, {}, "all.ts"}}, playlistUrl());
    iframeRecord->iframesOnly = true;
    iframeRecord->chunks[0]->byteRangeOffset = 2068; // inside the variant's second chunk
    iframeRecord->chunks[0]->byteRangeLength = 376;
    FileOver iframes(iframeRecord);
    iframes.file->setPosition(0, HlsFile::Nearest);
    HlsPlaylist* variantRecord = makeRecord({{1, false, {}, "all.ts"}, {1, false, {}, "all.ts"}}, playlistUrl());
    variantRecord->chunks[0]->byteRangeLength = 1880;
    variantRecord->chunks[1]->byteRangeOffset = 1880;
    variantRecord->chunks[1]->byteRangeLength = 1880;
    FileOver variant(variantRecord);
    ASSERT_TRUE(variant.file->setByteOffset(iframes.file.get()));
    EXPECT_EQ(variant.file->getMediaSequence(), 1);
    EXPECT_EQ(readWhole(*variant.file), whole.mid(2068)); // from the i-frame to the end, nothing before it

    iframeRecord->chunks[0]->byteRangeOffset = 5000; // beyond every chunk: no position
    EXPECT_FALSE(variant.file->setByteOffset(iframes.file.get()));
}

// A chunk that takes longer than twice its duration to come, its bytes coming all along (a large chunk at the
// network's pace), is read on one request; one whose bytes stop for that long is taken up again where it stopped. The
// server offers ranges on every answer. Taken up again while its bytes came, a chunk lost what was under way.
TEST(HlsFileStall, OnlyAChunkWhoseBytesStopIsTakenUpAgain) {
    if (!inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    setenv("no_proxy", "*", 1);
    constexpr double kChunkSeconds = 0.25; // a stall is half a second without a byte
    constexpr int kSlices = 20;
    constexpr int kSliceMs = 60; // 1.2 s for the chunk
    const QByteArray body = tsChunk(0, 400);
    struct Row {
        const char* name;
        bool stalls; // the first answer stops halfway and sends nothing more
        int requests;
    } rows[] = {{"bytes that keep coming", false, 1}, {"bytes that stop", true, 2}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedServer server([&](ScriptedServer::Connection& c, const QByteArray& request, int index) {
            const int from = int(rangeStart(request));
            const QByteArray rest = body.mid(from);
            c.send(QByteArray(from > 0 ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                             QByteArray::number(from) + "-" + QByteArray::number(body.size() - 1) +
                                             "/" + QByteArray::number(body.size())
                                       : "HTTP/1.1 200 OK") +
                   "\r\nAccept-Ranges: bytes\r\nContent-Length: " + QByteArray::number(rest.size()) + "\r\n\r\n");
            const int slice = int(body.size() / kSlices) + 1;
            for (int at = 0; at < rest.size(); at += slice) {
                if (row.stalls && index == 0 && from + at >= body.size() / 2) {
                    c.waitForPeerClose(10000);
                    return;
                }
                if (!c.send(rest.mid(at, slice)))
                    return;
                QThread::msleep(kSliceMs);
            }
            c.waitForPeerClose(2000);
        });
        FileOver f(makeRecord({{kChunkSeconds, false, {}, "s0.ts", 0}}, QUrl(server.url("/index.m3u8"))));
        f.file->setPosition(0, HlsFile::Nearest);
        EXPECT_EQ(readWhole(*f.file), body);
        const QList<QByteArray> requests = server.requests();
        EXPECT_EQ(requests.size(), row.requests);
        if (row.stalls && requests.size() == 2) {
            EXPECT_GE(rangeStart(requests[1]), body.size() / 2);
        }
    }
}
