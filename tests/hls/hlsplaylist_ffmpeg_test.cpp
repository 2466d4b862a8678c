// Presentations written by ffmpeg's HLS muxer, read back through the collection: every byte of every segment once,
// in order, plain, as byte ranges of one file, and AES-128 keyed with a relative key URI, with and without an IV.
#include "hls/hlscollection.h"

#include "hls/aesdecrypt.h"
#include "hlsplaylist_fixtures.h"
#include "support/media.h"
#include "support/privatenetwork.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <memory>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

namespace {

// The "vod" type makes ffmpeg keep all segments in the list and close it with an end tag, without
// which a reader would wait for more instead of reaching the end.
QStringList ffmpegHls(const QString& dir, const QStringList& hlsOptions) {
    return ffmpegHlsArgs(6, 2, QStringList{"-hls_playlist_type", "vod"} + hlsOptions, dir + "/index.m3u8");
}

// The URI lines of a playlist, in order.
QStringList segmentNames(const QByteArray& playlist) {
    QStringList names;
    // A name is returned as often as it is listed: a single-file presentation repeats it for each
    // byte range.
    for (const QByteArray& line : playlist.split('\n')) {
        if (!line.isEmpty() && !line.startsWith('#'))
            names << QString::fromLatin1(line.trimmed());
    }
    return names;
}

// Failures come back as short texts in place of the media, so the caller's comparison fails and
// its message tells which step went wrong.
QByteArray readPresentation(const QUrl& url) {
    HlsCollection collection(nullptr, url, url, "agent", false);
    if (!collection.open(static_cast<UriSource*>(nullptr)))
        return "open failed";
    const QList<HlsFile*> files = collection.getPlaylists(collection.selectInitialPlaylistIndex(-1));
    if (files.isEmpty())
        return "no files";
    HlsFile* file = files.first();
    file->setPosition(0, HlsFile::Nearest);
    const QByteArray out = readWhole(*file, 8000);
    // Bytes count only if the file reached its end; a read that stopped early must not pass for a
    // whole one.
    return file->atEnd() ? out : "no end";
}

} // namespace

TEST(HlsFfmpeg, PlainAndSingleFilePresentationsReadWhole) {
    QTemporaryDir dir;
    for (bool single : {false, true}) {
        SCOPED_TRACE(single ? "single file" : "segments");
        const QString out = dir.filePath(single ? "single" : "plain");
        QDir().mkpath(out);
        ASSERT_FALSE(
            runTool("ffmpeg", ffmpegHls(out, single ? QStringList{"-hls_flags", "single_file"} : QStringList()))
                .isNull());
        QByteArray expected;
        QStringList names = segmentNames(readFile(out + "/index.m3u8"));
        // With single_file one name stands for all ranges and its bytes must be counted once. With
        // separate segments the names differ and nothing is removed.
        names.removeDuplicates();
        for (const QString& name : names)
            expected += readFile(out + "/" + name);
        // Guards the comparison below, which two empty results would also satisfy.
        ASSERT_GT(expected.size(), 1000);
        EXPECT_EQ(readPresentation(QUrl::fromLocalFile(out + "/index.m3u8")), expected);
    }
}

TEST(HlsFfmpeg, KeyedSegmentsOverHttpDecryptAsOpensslDoes) {
    if (!inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    setenv("no_proxy", "*", 1);
    QTemporaryDir dir;
    const QByteArray key = QByteArray::fromHex("8899aabbccddeeff0011223344556677");
    const QString keyHex = QString::fromLatin1(key.toHex());
    writeFile(dir.filePath("key.bin"), key);
    const QByteArray iv = "0f0e0d0c0b0a09080706050403020100";
    // ffmpeg's key info file has three lines: the key URI to write into the playlist, the path to
    // read the key from, and the IV. The first is relative, so the reader must resolve it against
    // the playlist, to /p/key.bin below.
    writeFile(dir.filePath("keyinfo"), "key.bin\n" + dir.filePath("key.bin").toUtf8() + "\n" + iv + "\n");
    ASSERT_FALSE(runTool("ffmpeg", ffmpegHls(dir.path(), {"-hls_key_info_file", dir.filePath("keyinfo")})).isNull());
    const QByteArray playlist = readFile(dir.filePath("index.m3u8"));
    // Makes sure the IV attribute is written exactly as the replace() below expects; otherwise the
    // second pass would quietly repeat the first.
    ASSERT_TRUE(playlist.contains("URI=\"key.bin\",IV=0x" + iv));
    const QStringList names = segmentNames(playlist);
    QList<QByteArray> plain;
    for (const QString& name : names) {
        // openssl gives a reference independent of the decryption under test.
        plain << runTool("openssl", {"enc", "-d", "-aes-128-cbc", "-K", keyHex, "-iv", QString::fromLatin1(iv), "-in",
                                     dir.filePath(name)});
        // More than one transport packet of 188 bytes, so a failed run of openssl does not count
        // as a plain segment.
        ASSERT_GT(plain.last().size(), 188);
    }

    // As written, and without the IV attribute: each segment then re-encrypted under its sequence number.
    for (bool withIv : {true, false}) {
        SCOPED_TRACE(withIv ? "IV in the playlist" : "IV from the sequence number");
        PlaylistServer server;
        QByteArray served = playlist;
        // Without the attribute the reader has to derive the IV from the media sequence number.
        if (!withIv)
            served.replace(",IV=0x" + iv, "");
        server.set("/p/index.m3u8", served);
        server.set("/p/key.bin", key);
        for (int i = 0; i < names.size(); ++i) {
            const QString segment = dir.filePath(names[i]);
            QByteArray body = readFile(segment);
            if (!withIv) {
                // Written under a name of its own, because openssl reads from a file and the
                // encrypted segment should stay as ffmpeg wrote it.
                writeFile(segment + ".plain", plain[i]);
                // The list starts at sequence 0, so the loop index is the sequence number: the
                // third segment, i = 2, gets an IV of fifteen zero bytes and then 02.
                const QString sequenceIv =
                    QString::fromLatin1(AESDecrypt::ivFromText(AESDecrypt::ivTextForSequence(i)).toHex());
                body = runTool("openssl", {"enc", "-e", "-aes-128-cbc", "-K", keyHex, "-iv", sequenceIv, "-in",
                                           segment + ".plain"});
            }
            server.set("/p/" + names[i].toLatin1(), body);
        }
        QByteArray expected;
        for (const QByteArray& bytes : plain)
            expected += bytes;
        EXPECT_EQ(readPresentation(server.url("/p/index.m3u8")), expected);
        // All segments share one key URI, so the key is fetched for the first and kept for the
        // rest.
        EXPECT_EQ(server.count("/p/key.bin"), 1);
    }
}
