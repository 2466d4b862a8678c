// The ID3v2 readers on arbitrary bytes: the cover-art walk over an ID3v2.2 tag (and the decoding of every picture
// it lists) and the transport-stream time stamp of a raw AAC input's tag. Nothing may be read outside the bytes, and
// the device must be left where it was.
#include "ffmpeg/artworkffmpeg.h"
#include "ffmpeg/mediaformat.h"

#include <QBuffer>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    Kestrel::AacMediaFormat::transportStreamTimestamp(bytes);

    auto* buffer = new QBuffer;
    buffer->setData(bytes);
    buffer->open(QIODevice::ReadOnly);
    const qint64 start = size / 2;
    buffer->seek(start);
    Kestrel::ArtworkFfmpeg artwork;
    artwork.setDevice(QSharedPointer<QIODevice>(buffer));
    artwork.parseID3v22Tags();
    for (int type = -128; type < 128; ++type) {
        const int count = artwork.count(Kestrel::Artwork::Type(type));
        for (int i = 0; i < count; ++i)
            artwork.parse(Kestrel::Artwork::Type(type), i);
    }
    if (buffer->pos() != start)
        std::abort();
    return 0;
}
