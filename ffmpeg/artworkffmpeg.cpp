/*
 * Collects embedded pictures from two sources and decodes them on request. Attached-picture
 * streams are listed as referenced packets, "PIC" frames only as offset and size, their bytes
 * being read from the device when asked for. A mode flag picks the list that answers `count`,
 * `empty` and `parse`: an ID3 header with a major version below 3 sets it, listing a stream
 * picture resets it. One mutex guards lists, flag and device. The device must be set before
 * `parseID3v22Tags`, which otherwise lists nothing.
 */
#include "ffmpeg/artworkffmpeg.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <QBuffer>
#include <QDebug>
#include <QIODevice>
#include <QImageReader>

namespace Kestrel {

namespace {

// The size stored in the tag header does not count these ten bytes, so they are added to find the
// tag's end.
constexpr int kId3HeaderSize = 10;
// Three identifier characters and three size bytes.
constexpr int kId3v22FrameHeaderSize = 6;
/// Text encoding, image format and picture type precede a "PIC" frame's description.
constexpr int kPicDescriptionOffset = 5;
// Byte 0 of the body is the text encoding and bytes 1 to 3 the image format, which puts the type
// at 4.
constexpr int kPicTypeOffset = 4;

enum Id3TextEncoding { Id3_Latin1 = 0, Id3_Ucs2 = 1 };

} // namespace

// Filled at load time, so that no thread can see it half filled.
const QHash<QString, Artwork::Type> ArtworkFfmpeg::s_typesMap = {
    {"Other", Artwork::Other},
    {"32x32 pixels 'file icon'", Artwork::FileIcon},
    {"Other file icon", Artwork::OtherFileIcon},
    {"Cover (front)", Artwork::CoverFront},
    {"Cover (back)", Artwork::CoverBack},
    {"Leaflet page", Artwork::LeafletPage},
    {"Media (e.g. label side of CD)", Artwork::Media},
    {"Lead artist/lead performer/soloist", Artwork::LeadArtist},
    {"Artist/performer", Artwork::Artist},
    {"Conductor", Artwork::Conductor},
    {"Band/Orchestra", Artwork::Band},
    {"Composer", Artwork::Composer},
    {"Lyricist/text writer", Artwork::Lyricist},
    {"Recording Location", Artwork::RecordingLocation},
    {"During recording", Artwork::DuringRecording},
    {"During performance", Artwork::DuringPerformance},
    {"Movie/video screen capture", Artwork::ScreenCapture},
    {"A bright coloured fish", Artwork::BrightColouredFish},
    {"Illustration", Artwork::Illustration},
    {"Band/artist logotype", Artwork::BandLogotype},
    {"Publisher/Studio logotype", Artwork::PublisherLogotype},
};

namespace {

/// Puts a device back where it was, whatever way a read leaves.
class PositionGuard {
public:
    // The position is taken here, so the guard must exist before the first seek it is to undo.
    explicit PositionGuard(QIODevice* device)
        : m_device(device)
        , m_position(device->pos()) {}
    ~PositionGuard() { m_device->seek(m_position); }
    PositionGuard(const PositionGuard&) = delete;
    PositionGuard& operator=(const PositionGuard&) = delete;

private:
    QIODevice* m_device;
    qint64 m_position;
};

// Returns fewer bytes than asked, or none, when the seek fails or the data ends; callers must
// compare the size.
QByteArray readAt(QIODevice* device, qint64 offset, qint64 size) {
    if (!device->seek(offset))
        return QByteArray();
    return device->read(size);
}

/// An ID3v2.2 text up to its terminator, by the frame's encoding byte; `*end` is where the text's terminator ends.
QString id3Text(const QByteArray& body, int start, int encoding, int* end) {
    if (encoding == Id3_Ucs2) {
        int i = start;
        // Stepping by whole characters keeps zeros of two neighbours from passing for a
        // terminator: 01 00 00 41 has two zero bytes in a row, but they belong to different
        // characters.
        while (i + 1 < body.size() && !(body[i] == 0 && body[i + 1] == 0))
            i += 2;
        *end = i + 1 < body.size() ? i + 2 : body.size();
        QByteArray text = body.mid(start, i - start);
        bool bigEndian = true;
        // A byte order mark decides the order and is dropped; without one the text is read as
        // big-endian. FF FE 41 00 gives "A".
        if (text.startsWith("\xFF\xFE") || text.startsWith("\xFE\xFF")) {
            bigEndian = text[0] == '\xFE';
            text.remove(0, 2);
        }
        QString result;
        for (int k = 0; k + 1 < text.size(); k += 2) {
            const quint8 a = quint8(text[k]), b = quint8(text[k + 1]);
            result.append(QChar(bigEndian ? ushort(a << 8 | b) : ushort(b << 8 | a)));
        }
        return result;
    }
    // Any encoding byte other than 1 ends up here. Without a terminator the text takes the rest of
    // the body and `*end` is the body's size, which the caller reads as "no image follows".
    const int zero = body.indexOf('\0', start);
    *end = zero < 0 ? body.size() : zero + 1;
    return QString::fromLatin1(body.mid(start, (zero < 0 ? body.size() : zero) - start));
}

} // namespace

ArtworkFfmpeg::ArtworkFfmpeg() = default;
ArtworkFfmpeg::~ArtworkFfmpeg() = default;

Artwork::Type ArtworkFfmpeg::getType(const QString& name) {
    return s_typesMap.value(name, Other);
}

QString ArtworkFfmpeg::getMetadataValue(AVDictionary* metadata, const char* key) {
    if (!metadata)
        return QString();
    // With flags 0 the whole key must match, but its case does not matter.
    const AVDictionaryEntry* entry = av_dict_get(metadata, key, nullptr, 0);
    return entry ? QString::fromUtf8(entry->value) : QString();
}

QString ArtworkFfmpeg::getDescription(AVDictionary* metadata) {
    return getMetadataValue(metadata, "title");
}

QString ArtworkFfmpeg::getTypeName(AVDictionary* metadata) {
    return getMetadataValue(metadata, "comment");
}

QSharedPointer<QImage> ArtworkFfmpeg::convertToImage(const char* data, int size) {
    QByteArray bytes(data, size);
    // The buffer works on `bytes` without a copy of its own, so `bytes` is declared first and
    // outlives both buffer and reader.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Ask for the declared size first: a picture from the media file could claim any size.
    const QSize declared = reader.size();
    // Both limits are inclusive: 16384 x 4096 is exactly 64 * 1024 * 1024 pixels and passes, 16384
    // x 4097 does not. The product is taken in 64 bits so that large sides cannot overflow it.
    const bool absurd =
        declared.isValid() && (declared.width() > kMaxPictureSide || declared.height() > kMaxPictureSide ||
                               qint64(declared.width()) * declared.height() > kMaxPicturePixels);
    QSharedPointer<QImage> image(new QImage);
    if (absurd || !reader.read(image.data())) {
        qDebug() << "Cannot get QImage from buffer. Size:" << size;
        return QSharedPointer<QImage>();
    }
    qDebug() << "Successfully got an QImage" << image->width() << "x" << image->height();
    return image;
}

int ArtworkFfmpeg::count(Type type) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_id3v22Mode ? m_frames.value(type).size() : m_streams.value(type).size();
}

bool ArtworkFfmpeg::empty() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_id3v22Mode ? m_frames.isEmpty() : m_streams.isEmpty();
}

Artwork::ArtworkEntry ArtworkFfmpeg::parse(Type type, int index) {
    StreamPicture picture;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_id3v22Mode) {
            const QVector<Frame> frames = m_frames.value(type);
            if (index < 0 || index >= frames.size())
                return ArtworkEntry();
            // Frames are read and decoded with the mutex held, because reading moves the position
            // of the shared device.
            return parse(frames[index]);
        }
        const QVector<StreamPicture> pictures = m_streams.value(type);
        if (index < 0 || index >= pictures.size())
            return ArtworkEntry();
        // The copy takes a share in the packet, so a `clear` or a new listing on another thread
        // cannot free the bytes while they are decoded.
        picture = pictures[index];
    }
    // Decoding needs no lock: the picture's bytes are this entry's own.
    ArtworkEntry entry;
    entry.description = picture.description;
    // A picture listed without usable bytes still yields its description, with a null image.
    if (picture.packet && picture.packet->size > 0)
        entry.image = convertToImage(reinterpret_cast<const char*>(picture.packet->data), picture.packet->size);
    return entry;
}

void ArtworkFfmpeg::setFormatContext(AVFormatContext* context, int streamCount, bool allStreams) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_formatContext = context;
    if (context)
        applyFormatContext(context, streamCount, allStreams);
}

void ArtworkFfmpeg::applyFormatContext(AVFormatContext* context, int streamCount, bool allStreams) {
    m_streams.clear();
    // Without a program and without `allStreams` the loop below stops at once and the list stays
    // empty.
    const AVProgram* program = context->nb_programs > 0 ? context->programs[0] : nullptr;
    for (int i = 0; i < streamCount; ++i) {
        unsigned index = unsigned(i);
        if (!allStreams) {
            if (!program || unsigned(i) >= program->nb_stream_indexes)
                break;
            // Here `i` counts within the program: for stream indexes {2, 5}, i = 1 looks at stream
            // 5 of the context.
            index = program->stream_index[i];
        }
        if (index >= context->nb_streams)
            continue;
        const AVStream* stream = context->streams[index];
        if (!(stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
            continue;
        StreamPicture picture;
        picture.description = getDescription(stream->metadata);
        if (stream->attached_pic.size > 0) {
            // The deleter is needed because a packet must be released by `av_packet_free`, which
            // also gives up its reference to the data.
            picture.packet = QSharedPointer<AVPacket>(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
            if (av_packet_ref(picture.packet.data(), &stream->attached_pic) < 0)
                picture.packet.reset();
        }
        // Appended even when there is no packet, so such a picture counts and keeps its index.
        m_streams[getType(getTypeName(stream->metadata))].append(picture);
        // Reached only for an attached picture; a context without one leaves the mode as it was.
        m_id3v22Mode = false;
    }
}

void ArtworkFfmpeg::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Both lists go, whichever mode is in force; the mode and the device stay.
    m_streams.clear();
    m_frames.clear();
}

void ArtworkFfmpeg::setDevice(const QSharedPointer<QIODevice>& device) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_device = device;
}

void ArtworkFfmpeg::parseID3v22Tags() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_device)
        return;
    QIODevice* device = m_device.data();
    // Declared before the first read, so that each return below leaves the device where it was
    // found.
    const PositionGuard restore(device);
    const QByteArray header = readAt(device, 0, kId3HeaderSize);
    if (header.size() < kId3HeaderSize || !header.startsWith("ID3")) {
        qDebug() << Q_FUNC_INFO << "No ID3 header here";
        return;
    }
    const qint8 majorVersion = qint8(header[3]);
    // The six-byte frame headers walked below belong to the older layout; later tags use longer
    // ones, so they change nothing here.
    if (majorVersion >= 3)
        return;
    m_id3v22Mode = true;
    // Seven bits count in each size byte: 00 00 02 01 is 2 * 128 + 1 = 257, which puts the tag's
    // end at 267.
    const qint64 tagSize =
        (qint64(header[6] & 0x7F) << 21) | ((header[7] & 0x7F) << 14) | ((header[8] & 0x7F) << 7) | (header[9] & 0x7F);
    const qint64 tagEnd = kId3HeaderSize + tagSize;
    // A sequential device cannot tell its full size, so the test is left out for it and short
    // reads end the walk instead.
    if (!device->isSequential() && device->size() < tagEnd) {
        qDebug() << Q_FUNC_INFO << "Not enough data in buffer("
                 << "have" << device->size() << "need" << tagEnd << ")";
        return;
    }

    // Frame by frame: a size that leaves the tag ends the walk, as does the padding after the last frame.
    qint64 position = kId3HeaderSize;
    // Each round moves on by at least a frame header, so the walk ends even when frames have size
    // zero.
    while (position + kId3v22FrameHeaderSize <= tagEnd) {
        const QByteArray frame = readAt(device, position, kId3v22FrameHeaderSize);
        if (frame.size() < kId3v22FrameHeaderSize || frame[0] == '\0')
            break;
        // Unlike the tag's size, this one uses all eight bits of each byte: 00 01 02 is 258, not
        // 130.
        const qint64 size = (qint64(quint8(frame[3])) << 16) | (quint8(frame[4]) << 8) | quint8(frame[5]);
        const qint64 body = position + kId3v22FrameHeaderSize;
        if (body + size > tagEnd) {
            qDebug() << Q_FUNC_INFO << "frame" << frame.left(3) << "of" << size << "bytes leaves the tag";
            break;
        }
        // The size must reach past the type byte. Only the first five bytes are read here; the
        // image stays on the device until `parse`.
        if (frame.startsWith("PIC") && size > kPicTypeOffset) {
            const QByteArray start = readAt(device, body, kPicTypeOffset + 1);
            if (start.size() == kPicTypeOffset + 1)
                m_frames[qint8(start[kPicTypeOffset])].append(Frame(body, int(size)));
        }
        // Computed from the frame's start, since the device's own position depends on whether the
        // frame was peeked into.
        position = body + size;
    }
}

// Takes no lock: the caller already holds the mutex, and locking it again on the same thread is
// not allowed.
Artwork::ArtworkEntry ArtworkFfmpeg::parse(const Frame& frame) {
    if (!m_device)
        return ArtworkEntry();
    QByteArray body;
    {
        const PositionGuard restore(m_device.data());
        body = readAt(m_device.data(), frame.first, frame.second);
    }
    // A cut-off body is refused as a whole, so no partial picture reaches the decoder.
    if (body.size() < frame.second) {
        qDebug() << Q_FUNC_INFO << "Not enough data in buffer("
                 << "have" << body.size() << "need" << frame.second << ")";
        return ArtworkEntry();
    }
    ArtworkEntry entry;
    if (body.size() <= kPicDescriptionOffset)
        return entry;
    int imageStart = body.size();
    // For a Latin-1 description "Art" the text starts at 5, its terminator is byte 8 and the image
    // starts at 9.
    entry.description = id3Text(body, kPicDescriptionOffset, quint8(body[0]), &imageStart);
    if (imageStart < body.size())
        entry.image = convertToImage(body.constData() + imageStart, body.size() - imageStart);
    return entry;
}

} // namespace Kestrel
