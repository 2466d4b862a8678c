/*
 * Checks the start time read from an ID3 tag ahead of AAC data, the grouping of FFmpeg's input
 * formats, and the detection of a container from the head of a device. Tags are built in memory:
 * frame() wraps a payload, timestampFrame() makes the frame that carries the time, and tag() puts
 * the header in front. Detection runs on media made by ffmpeg, read from a file, from a
 * forward-only SequentialBuffer and from a QBuffer. In the last two cases the bytes handed back
 * plus the rest of the device must give the whole content.
 */
#include "ffmpeg/mediaformat.h"

#include "support/media.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryFile>
#include <QtEndian>
#include <gtest/gtest.h>

using namespace Kestrel;

namespace {

// Seven bits go into each byte, lowest group last, so the top bit stays clear. 200 is 1 * 128 + 72
// and becomes 00 00 01 48.
QByteArray syncsafe(quint32 value) {
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[3 - i] = char((value >> (7 * i)) & 0x7F);
    return bytes;
}

QByteArray bigEndian32(quint32 value) {
    QByteArray bytes(4, '\0');
    qToBigEndian(value, reinterpret_cast<uchar*>(bytes.data()));
    return bytes;
}

// The size counts the payload alone, not the ten bytes of id, size and flags. Version 4 writes it
// syncsafe, version 3 as a plain integer; below 128 the two look alike.
QByteArray frame(int version, const QByteArray& id, const QByteArray& payload) {
    const QByteArray size = version == 4 ? syncsafe(quint32(payload.size())) : bigEndian32(quint32(payload.size()));
    return id + size + QByteArray(2, '\0') + payload;
}

// The owner string has 44 characters; the length of 45 takes in its closing zero, which separates
// it from the timestamp.
QByteArray timestampFrame(int version, const QByteArray& timestamp) {
    return frame(version, "PRIV", QByteArray("com.apple.streaming.transportStreamTimestamp", 45) + timestamp);
}

// The header's own size is syncsafe in both versions and leaves out the ten header bytes.
QByteArray tag(int version, const QByteArray& body, char flags = 0) {
    return QByteArray("ID3") + char(version) + '\0' + flags + syncsafe(quint32(body.size())) + body;
}

/// A device that can only be read forward, as a live source is.
class SequentialBuffer : public QIODevice {
public:
    void setData(const QByteArray& data) { m_data = data; }
    bool isSequential() const override { return true; }
    // QIODevice may hold bytes it has already fetched through readData() but not yet given out;
    // the base class call adds those.
    qint64 bytesAvailable() const override { return m_data.size() - m_offset + QIODevice::bytesAvailable(); }

protected:
    // At the end n is 0, so nothing is copied and the offset stays within the data.
    qint64 readData(char* data, qint64 size) override {
        const qint64 n = qMin<qint64>(size, m_data.size() - m_offset);
        memcpy(data, m_data.constData() + m_offset, size_t(n));
        m_offset += int(n);
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_data;
    int m_offset = 0;
};

} // namespace

TEST(AacTimestamp, TheTransportStreamTimestampFrameGivesTheStartPts) {
    // A frame of 200 bytes before it: its size is syncsafe in version 4 and a plain integer in version 3.
    const QByteArray padding = QByteArray(200, 'x');
    struct Row {
        const char* name;
        QByteArray data;
        qint64 pts;
    };
    // The padding makes the two size codings differ: 200 is 00 00 01 48 in version 4 and 00 00 00
    // C8 in version 3. Reading 00 00 01 48 as a plain integer would give 328 and miss the next
    // frame. The value 2^32 + 5 shows that the upper half of the timestamp counts too, and -1
    // stands for no timestamp found.
    const Row rows[] = {
        {"v4", tag(4, frame(4, "TXXX", padding) + timestampFrame(4, QByteArray::fromHex("0000000100000005"))),
         (qint64(1) << 32) + 5},
        {"v3", tag(3, frame(3, "TXXX", padding) + timestampFrame(3, QByteArray::fromHex("0000000100000005"))),
         (qint64(1) << 32) + 5},
        {"33 bits kept", tag(4, timestampFrame(4, QByteArray(8, '\xFF'))), (qint64(1) << 33) - 1},
        {"v3 extended header of 6 bytes after its size",
         tag(3, bigEndian32(6) + QByteArray(6, '\0') + timestampFrame(3, QByteArray::fromHex("0000000000000007")),
             0x40),
         7},
        {"v4 extended header counts itself",
         tag(4, syncsafe(6) + QByteArray(2, '\0') + timestampFrame(4, QByteArray::fromHex("0000000000000009")), 0x40),
         9},
        {"another owner", tag(4, frame(4, "PRIV", QByteArray("com.example", 12) + QByteArray(8, '\1'))), -1},
        {"no tag", QByteArray("\xFF\xF1\x50\x80", 4), -1},
    };
    for (const Row& row : rows)
        EXPECT_EQ(AacMediaFormat::transportStreamTimestamp(row.data), row.pts) << row.name;
}

TEST(AacTimestamp, NothingIsReadBeyondTheTag) {
    // The frame's size is larger than the tag; the bytes after the tag look like the timestamp frame's rest.
    const QByteArray timestamp = timestampFrame(4, QByteArray::fromHex("0000000000000005"));
    // Ten header bytes and 20 of the payload, so the cut falls inside the owner string. The rest
    // follows directly after the tag: a reader that ignored the tag's end would find a whole frame
    // and return 5.
    QByteArray body = timestamp.left(10 + 20);
    const QByteArray data = tag(4, body) + timestamp.mid(30);
    EXPECT_EQ(AacMediaFormat::transportStreamTimestamp(data), -1);
    // A tag that announces more than there is.
    EXPECT_EQ(AacMediaFormat::transportStreamTimestamp(tag(4, timestamp).left(40)), -1);
    // Through the object the same data leaves the start at 0, where the static function returns
    // -1.
    AacMediaFormat format(nullptr);
    format.parseIDv3(data);
    EXPECT_EQ(format.startPts(), 0);
}

TEST(FfmpegFormats, GroupsAndMimeTypes) {
    FfmpegFormats* formats = FfmpegFormats::instance();
    const auto preferred = formats->formatGroup(FfmpegFormats::PreferredFormats);
    // An ASSERT, because the loop below indexes the first three entries.
    ASSERT_GE(preferred.size(), 3);
    QStringList front;
    for (int i = 0; i < 3; ++i)
        front << QString::fromLatin1(preferred.at(i)->name);
    // The three must lead the group, but their order among themselves is left open.
    front.sort();
    EXPECT_EQ(front, (QStringList{"matroska,webm", "mov,mp4,m4a,3gp,3g2,mj2", "mpegts"}));
    // Preferring formats only reorders them: none is dropped from the full group.
    EXPECT_EQ(preferred.size(), formats->formatGroup(FfmpegFormats::AllFormats).size());
    EXPECT_EQ(formats->formatGroup(FfmpegFormats::HlsChunkFormats).size(), 3);
    // A number that belongs to no group gives an empty list.
    EXPECT_TRUE(formats->formatGroup(7).isEmpty());
    EXPECT_STREQ(formats->inputFormatsOrderedGroupFromMimeType("video/quicktime").first()->name,
                 "mov,mp4,m4a,3gp,3g2,mj2");
    // A MIME type without formats of its own falls back to group 0 as it stands.
    EXPECT_EQ(formats->inputFormatsOrderedGroupFromMimeType("text/plain"), formats->formatGroup(0));
}

TEST(MediaFormatFactory, DetectsContainersAndGivesTheBytesBack) {
    struct Row {
        const char* name;
        QStringList args;
        const char* format;
        const char* display;
    };
    const Row rows[] = {
        {"mp4",
         {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1", "-c:v", "libx264", "-f", "mp4"},
         "mov,mp4,m4a,3gp,3g2,mj2",
         nullptr},
        {"ts",
         {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1", "-c:v", "libx264", "-f", "mpegts"},
         "mpegts",
         "MPEG-2 TS"},
        {"adts", {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", "-f", "adts"}, "aac", nullptr},
    };
    const auto formats = FfmpegFormats::instance()->formatGroup(FfmpegFormats::PreferredFormats);
    for (const Row& row : rows) {
        const QString path = TestSupport::makeMedia(QStringLiteral("probe-%1").arg(row.name), row.args);
        ASSERT_FALSE(path.isEmpty());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QByteArray unread;
        const MediaFormatShPtr found = MediaFormatFactory::create(&file, path, formats, nullptr, &unread);
        ASSERT_TRUE(found) << row.name;
        EXPECT_EQ(found->name(), QString::fromLatin1(row.format));
        // A null `display` means that the row does not check the display name.
        if (row.display) {
            EXPECT_EQ(found->displayName(), QString::fromLatin1(row.display));
        }
        // By default a random-access device is wound back to its start and nothing is handed over,
        // so the caller reads on as if no probing had happened.
        EXPECT_EQ(file.pos(), 0) << row.name;
        EXPECT_TRUE(unread.isEmpty());

        // From a sequential device the bytes read are handed back, to be read first.
        const QByteArray content = TestSupport::readFile(path);
        SequentialBuffer sequential;
        sequential.setData(content);
        sequential.open(QIODevice::ReadOnly);
        ASSERT_TRUE(MediaFormatFactory::create(&sequential, QString(), formats, nullptr, &unread)) << row.name;
        // The bytes read while probing come first, then the rest; any byte lost or given twice
        // breaks the comparison.
        EXPECT_EQ(unread + sequential.readAll(), content) << row.name;

        // Asked to, a random-access device hands them over as well and stays after them: a network source would
        // otherwise ask its server for the head again.
        QBuffer random;
        random.setData(content);
        random.open(QIODevice::ReadOnly);
        ASSERT_TRUE(MediaFormatFactory::create(&random, QString(), formats, nullptr, &unread,
                                               MediaFormatFactory::Head::HandOver))
            << row.name;
        EXPECT_FALSE(unread.isEmpty()) << row.name;
        // `unread` still held the sequential device's bytes before this call. Its size matches the
        // position only if the call replaces the old content instead of appending to it.
        EXPECT_EQ(random.pos(), unread.size()) << row.name;
        EXPECT_EQ(unread + random.readAll(), content) << row.name;
    }
}

TEST(MediaFormatFactory, AnEmptyOrAbortedSourceEndsAtOnce) {
    const auto formats = FfmpegFormats::instance()->formatGroup(FfmpegFormats::PreferredFormats);
    QBuffer empty;
    empty.open(QIODevice::ReadOnly);
    // One clock covers both calls below, the empty device and the noise.
    QElapsedTimer clock;
    clock.start();
    QByteArray unread;
    EXPECT_FALSE(MediaFormatFactory::create(&empty, QStringLiteral("nothing"), formats, nullptr, &unread));
    QBuffer garbage;
    garbage.setData(QByteArray(3000, '\x5A'));
    garbage.open(QIODevice::ReadOnly);
    EXPECT_FALSE(MediaFormatFactory::create(&garbage, QStringLiteral("noise"), formats, nullptr, &unread));
    EXPECT_LT(clock.elapsed(), 2000); // a source that cannot grow is not waited for

    // Set before the call, so detection is abandoned from the start. The other calls pass a null
    // pointer, which means there is no flag to watch.
    const std::atomic<bool> abort{true};
    QBuffer data;
    // A bare tag header of ten bytes, announcing an empty body and followed by no media.
    data.setData(tag(4, QByteArray()));
    data.open(QIODevice::ReadOnly);
    EXPECT_FALSE(MediaFormatFactory::create(&data, QString(), formats, &abort, &unread));
}
