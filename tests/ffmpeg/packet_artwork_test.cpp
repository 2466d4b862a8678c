/*
 * Checks how ArtworkFfmpeg lists and decodes cover pictures from two sources: the picture streams
 * of an open format context, and the PIC frames of an ID3v2.2 tag read from a device. Either way
 * listing comes first, through setFormatContext() or through setDevice() and parseID3v22Tags();
 * then count() and parse() give the pictures by type and index. The MP3 files are made by ffmpeg,
 * while the v2.2 tags are put together byte by byte so that they can also be broken on purpose.
 * One test lists and reads from two threads at once.
 */
#include "ffmpeg/artworkffmpeg.h"
#include "support/media.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <QBuffer>
#include <QFile>
#include <QImage>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Kestrel;
using TestSupport::makeMedia;

namespace {

QByteArray png(QColor colour, int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

/// An ID3v2.2 frame: three letters, a 24-bit size, the body.
QByteArray frame22(const char* id, const QByteArray& body) {
    // The size leaves out the six bytes of id and size. It is written high byte first, with all
    // eight bits used, unlike the size of the tag itself.
    QByteArray frame(id);
    frame.append(char(body.size() >> 16)).append(char(body.size() >> 8)).append(char(body.size()));
    return frame + body;
}

// Encoding 1 is two-byte text, so its description ends with two zero bytes; otherwise one zero
// ends it. The picture begins right after them.
QByteArray picBody(int encoding, int type, const QByteArray& description, const QByteArray& picture) {
    QByteArray body;
    body.append(char(encoding)).append("PNG").append(char(type)).append(description);
    body.append(encoding == 1 ? QByteArray(2, 0) : QByteArray(1, 0));
    return body + picture;
}

// A declared size lets a test announce more than `frames` holds; a negative one means the true
// size. Seven bits go into each byte: 300 becomes 00 00 02 2C.
QByteArray tag22(const QByteArray& frames, int declaredSize = -1) {
    const int size = declaredSize < 0 ? frames.size() : declaredSize;
    QByteArray header("ID3\x02\x00\x00", 6);
    header.append(char(size >> 21 & 0x7F)).append(char(size >> 14 & 0x7F)).append(char(size >> 7 & 0x7F));
    header.append(char(size & 0x7F));
    return header + frames;
}

QSharedPointer<QIODevice> deviceWith(const QByteArray& bytes) {
    auto* buffer = new QBuffer;
    buffer->setData(bytes);
    buffer->open(QIODevice::ReadOnly);
    return QSharedPointer<QIODevice>(buffer);
}

// Starts with the little-endian byte order mark, and each character follows low byte first. The
// closing zeros are left to picBody().
QByteArray ucs2(const QString& text) {
    QByteArray bytes("\xFF\xFE", 2);
    for (QChar c : text)
        bytes.append(char(c.unicode() & 0xFF)).append(char(c.unicode() >> 8));
    return bytes;
}

/// A picture in one colour, made by ffmpeg.
QString picture(const char* name, const char* colour, const char* size) {
    return makeMedia(name, {"-f", "lavfi", "-i", QStringLiteral("color=c=%1:size=%2").arg(colour, size), "-frames:v",
                            "1", "-f", "image2", "-c:v", "png"});
}

/// An MP3 carrying `pictures` in an ID3v2.3 tag, with the stream metadata given ("-metadata:s:v:0", "title=...").
QString mp3WithPictures(const char* name, const QStringList& pictures, const QStringList& metadata) {
    QStringList args{"-f", "lavfi", "-i", "sine=duration=1"};
    // The tone is input 0, so the pictures become inputs 1 and up.
    for (const QString& path : pictures)
        args << "-i" << path;
    // The bound is inclusive because there is one input more than there are pictures. With the
    // tone mapped first, "s:v:0" in the metadata means the first picture.
    for (int i = 0; i <= pictures.size(); ++i)
        args << "-map" << QString::number(i);
    args << "-c:a"
         << "libmp3lame"
         << "-c:v"
         << "copy"
         << "-id3v2_version"
         << "3" << metadata << "-f"
         << "mp3";
    return makeMedia(name, args);
}

} // namespace

TEST(PacketArtwork, CoversOfAnMp3StayReadableAfterItsContextCloses) {
    // Colour and size differ, so a mix-up of the two covers would show.
    const QString front = picture("front.png", "red", "64x48");
    const QString back = picture("back.png", "blue", "32x32");
    ASSERT_FALSE(front.isEmpty() || back.isEmpty());
    // The comment decides the type of a picture, the title becomes its description.
    const QString mp3 = mp3WithPictures("covers.mp3", {front, back},
                                        {"-metadata:s:v:0", "comment=Cover (front)", "-metadata:s:v:0", "title=Обложка",
                                         "-metadata:s:v:1", "comment=Cover (back)"});
    ASSERT_FALSE(mp3.isEmpty());

    AVFormatContext* context = nullptr;
    ASSERT_EQ(avformat_open_input(&context, QFile::encodeName(mp3).constData(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(context, nullptr), 0);
    ArtworkFfmpeg artwork;
    EXPECT_TRUE(artwork.empty());
    // The context lists again at every change of its stream map: no picture is counted twice.
    artwork.setFormatContext(context, int(context->nb_streams), true);
    artwork.setFormatContext(context, int(context->nb_streams), true);
    // The context is let go before it is closed, so no pointer to freed memory stays behind. What
    // follows has to come from data the object keeps itself.
    artwork.setFormatContext(nullptr, 0, false);
    avformat_close_input(&context);

    EXPECT_FALSE(artwork.empty());
    EXPECT_EQ(artwork.count(Artwork::CoverFront), 1);
    EXPECT_EQ(artwork.count(Artwork::CoverBack), 1);
    EXPECT_EQ(artwork.count(Artwork::Other), 0);
    const Artwork::ArtworkEntry cover = artwork.parse(Artwork::CoverFront, 0);
    ASSERT_TRUE(cover.image);
    EXPECT_EQ(cover.image->size(), QSize(64, 48));
    const QRgb pixel = cover.image->pixel(10, 10); // red, give or take the colour conversion
    EXPECT_GT(qRed(pixel), 240);
    EXPECT_LT(qGreen(pixel), 16);
    EXPECT_LT(qBlue(pixel), 16);
    EXPECT_EQ(cover.description, QString::fromUtf8("Обложка"));
    const Artwork::ArtworkEntry backCover = artwork.parse(Artwork::CoverBack, 0);
    ASSERT_TRUE(backCover.image);
    EXPECT_EQ(backCover.image->size(), QSize(32, 32));

    // With one front cover, index 0 is the only valid one; the neighbours on both sides must give
    // an empty entry.
    for (int index : {-1, 1}) {
        const Artwork::ArtworkEntry none = artwork.parse(Artwork::CoverFront, index);
        EXPECT_FALSE(none.image);
        EXPECT_TRUE(none.description.isEmpty());
    }
    artwork.clear();
    EXPECT_TRUE(artwork.empty());
    EXPECT_EQ(artwork.count(Artwork::CoverFront), 0);
}

TEST(PacketArtwork, ReadersMayOverlapWithListings) {
    const QString mp3 = mp3WithPictures("cover.mp3", {picture("front.png", "red", "64x48")},
                                        {"-metadata:s:v:0", "comment=Cover (front)"});
    ASSERT_FALSE(mp3.isEmpty());
    AVFormatContext* context = nullptr;
    ASSERT_EQ(avformat_open_input(&context, QFile::encodeName(mp3).constData(), nullptr, nullptr), 0);
    ArtworkFfmpeg artwork;
    artwork.setFormatContext(context, int(context->nb_streams), true);

    // The context's thread lists again and again (as at every seek) while the application reads.
    std::atomic<bool> done{false};
    std::atomic<int> decoded{0};
    // At least 200 rounds, and more until the reader has decoded one picture, so the two threads
    // are sure to have overlapped.
    std::thread lister([&] {
        for (int i = 0; i < 200 || decoded == 0; ++i) {
            artwork.clear();
            artwork.setFormatContext(context, int(context->nb_streams), true);
        }
        done = true;
    });
    while (!done) {
        // Between clear() and the next listing the count is 0, and the list may also change
        // between count() and parse(). A missing image is therefore no failure here; it is just
        // not counted.
        if (artwork.count(Artwork::CoverFront) == 1 && artwork.parse(Artwork::CoverFront, 0).image)
            ++decoded;
    }
    lister.join();
    // Closed after the join, because the lister uses the context up to its last round.
    avformat_close_input(&context);
    EXPECT_EQ(artwork.count(Artwork::CoverFront), 1);
}

TEST(PacketArtwork, TypeNamesMatchWhole) {
    EXPECT_EQ(ArtworkFfmpeg::getType("Cover (front)"), Artwork::CoverFront);
    EXPECT_EQ(ArtworkFfmpeg::getType("Publisher/Studio logotype"), Artwork::PublisherLogotype);
    EXPECT_EQ(ArtworkFfmpeg::getType("A bright coloured fish"), Artwork::BrightColouredFish);
    // Upper and lower case matter: another spelling falls back to Other, as does an empty name.
    EXPECT_EQ(ArtworkFfmpeg::getType("cover (front)"), Artwork::Other);
    EXPECT_EQ(ArtworkFfmpeg::getType(""), Artwork::Other);
}

TEST(PacketArtwork, Id3v22PicturesAreWalkedFrameByFrame) {
    // Different sizes and colours tell the two pictures apart after decoding.
    const QByteArray red = png(Qt::red, 8, 8);
    const QByteArray green = png(Qt::green, 4, 4);
    // A text frame whose content holds the letters "PIC" must not be taken for a picture.
    const QByteArray frames = frame22("TT2", QByteArray("\x00Song PIC\x03PNG\x03xx", 15)) +
                              frame22("PIC", picBody(0, 3, "Front \xE9t\xE9", red)) +
                              frame22("PIC", picBody(1, 4, ucs2(QString::fromUtf8("Задняя")), green)) +
                              QByteArray(20, 0);
    // The 100 bytes after the tag do not belong to it, and the zeros at the end of `frames` are
    // padding, which ends the walk.
    const QSharedPointer<QIODevice> device = deviceWith(tag22(frames) + QByteArray(100, 'a'));
    // Any position other than the start will do: both the listing and the later parse() have to
    // put it back.
    device->seek(17);

    ArtworkFfmpeg artwork;
    artwork.setDevice(device);
    artwork.parseID3v22Tags();
    EXPECT_EQ(device->pos(), 17);
    EXPECT_EQ(artwork.count(Artwork::CoverFront), 1);
    EXPECT_EQ(artwork.count(Artwork::CoverBack), 1);
    // Had the text frame's "PIC" been taken for a picture, it would have been counted as one more
    // entry.
    EXPECT_EQ(artwork.count(Artwork::Other), 0);

    const Artwork::ArtworkEntry front = artwork.parse(Artwork::CoverFront, 0);
    // Encoding 0 is read as Latin-1; the back cover below uses encoding 1 with a byte order mark.
    EXPECT_EQ(front.description, QString::fromLatin1("Front \xE9t\xE9"));
    ASSERT_TRUE(front.image);
    EXPECT_EQ(front.image->size(), QSize(8, 8));
    const Artwork::ArtworkEntry back = artwork.parse(Artwork::CoverBack, 0);
    EXPECT_EQ(back.description, QString::fromUtf8("Задняя"));
    ASSERT_TRUE(back.image);
    EXPECT_EQ(QColor(back.image->pixel(1, 1)), QColor(Qt::green));
    EXPECT_EQ(device->pos(), 17);
}

TEST(PacketArtwork, BrokenId3v22TagsListNothingOutsideTheTag) {
    const QByteArray picture = frame22("PIC", picBody(0, 3, "x", png(Qt::red, 2, 2)));
    struct Row {
        const char* name;
        QByteArray bytes;
        bool id3v22Mode;
    };
    QByteArray v23 = tag22(picture);
    // Byte 3 of the header is the major version, so this is the same tag marked as version 3.
    v23[3] = 3;
    // Index 5 is the low byte of the frame's size, after three letters and two higher bytes.
    QByteArray overrun = frame22("PIC", picBody(0, 3, "x", png(Qt::red, 2, 2)));
    overrun[5] = char(overrun[5] + 40); // its size reaches beyond the tag
    // In the last row the frame claims 40 bytes more than it has while the tag leaves room for 10.
    // The filler behind it exists in the device, so only a check against the tag's end can reject
    // the frame.
    const Row rows[] = {
        {"no tag", QByteArray(64, 'a'), false},
        {"version 3", v23, false},
        {"size beyond the device", tag22(picture, picture.size() + 1000), true},
        {"frame leaving the tag", tag22(overrun + QByteArray(100, 'z'), overrun.size() + 10), true},
    };
    for (const Row& row : rows) {
        ArtworkFfmpeg artwork;
        const QSharedPointer<QIODevice> device = deviceWith(row.bytes);
        artwork.setDevice(device);
        artwork.parseID3v22Tags();
        EXPECT_TRUE(artwork.empty()) << row.name;
        EXPECT_EQ(artwork.count(Artwork::CoverFront), 0) << row.name;
        EXPECT_EQ(device->pos(), 0) << row.name;
    }
}

TEST(PacketArtwork, UndecodableOrAbsurdPicturesGiveNoImage) {
    // The frame itself is well formed, so it is listed and its description is returned although
    // the picture cannot be decoded.
    const QSharedPointer<QIODevice> device = deviceWith(tag22(frame22("PIC", picBody(0, 3, "kept", "not a picture"))));
    ArtworkFfmpeg artwork;
    artwork.setDevice(device);
    artwork.parseID3v22Tags();
    const Artwork::ArtworkEntry entry = artwork.parse(Artwork::CoverFront, 0);
    EXPECT_FALSE(entry.image);
    EXPECT_EQ(entry.description, QString("kept"));

    // A bitmap header that declares 100000 x 100000 pixels: refused before anything is allocated.
    QByteArray bmp(54, 0);
    // Writes a value low byte first, the order used in bitmap headers.
    auto put = [&bmp](int offset, quint32 value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            bmp[offset + i] = char(value >> (8 * i));
    };
    bmp[0] = 'B';
    bmp[1] = 'M';
    // The sizes agree with the real data, 54 header bytes and 3 of pixels, so width and height are
    // what is wrong: at 24 bits per pixel they would need about 30 GB.
    put(2, 54 + 3, 4);
    put(10, 54, 4);
    put(14, 40, 4);
    put(18, 100000, 4);
    put(22, 100000, 4);
    put(26, 1, 2);
    put(28, 24, 2);
    bmp.append(QByteArray(3, '\xFF'));
    EXPECT_FALSE(ArtworkFfmpeg::convertToImage(bmp.constData(), bmp.size()));
    // The counterpart: an ordinary small picture passes the same function, so the refusal above is
    // not a general one.
    const QByteArray small = png(Qt::blue, 3, 3);
    EXPECT_TRUE(ArtworkFfmpeg::convertToImage(small.constData(), small.size()));
}
