#pragma once

#include "kestrel/artwork.h"

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QPair>
#include <QSharedPointer>
#include <QVector>

#include <mutex>

struct AVDictionary;
struct AVFormatContext;
struct AVPacket;
class QIODevice;

namespace Kestrel {

/// The pictures of one FFmpeg format context (its attached-picture streams), or of an ID3v2.2 tag read from a
/// device, by picture type.
///
/// Thread-safe: the context's thread lists pictures while the application reads them. Listed pictures hold their
/// own references to the encoded bytes and their descriptions, so they stay readable while the format context is
/// closed or replaced.
class ArtworkFfmpeg final : public Artwork {
public:
    /// An ID3v2.2 "PIC" frame: the device offset of its body and the body's size.
    using Frame = QPair<qint64, int>;

    /// Pictures larger than this are not decoded.
    static constexpr int kMaxPictureSide = 16384;
    static constexpr qint64 kMaxPicturePixels = 64ll * 1024 * 1024;

    ArtworkFfmpeg();
    ~ArtworkFfmpeg();

    int count(Type type) const override;
    ArtworkEntry parse(Type type, int index) override;
    /// True when no type has a picture.
    bool empty() const;

    /// Lists the attached pictures of `context` in place of those listed before: streams 0 to streamCount - 1
    /// with `allStreams`, else the first streamCount streams of the first program. A null context lists nothing
    /// and keeps the pictures listed.
    void setFormatContext(AVFormatContext* context, int streamCount, bool allStreams);
    /// Forgets every picture.
    void clear();

    /// The device whose ID3v2.2 tag `parseID3v22Tags` reads; its position is restored after every read.
    void setDevice(const QSharedPointer<QIODevice>& device);
    /// Lists the "PIC" frames of an ID3v2.2 tag at the start of the device.
    void parseID3v22Tags();

    /// The picture type named by an attached picture's "comment"; `Other` for a name not in the table.
    static Type getType(const QString& name);
    /// A picture's bytes decoded, or null (also for a declared size beyond the limits).
    static QSharedPointer<QImage> convertToImage(const char* data, int size);

private:
    struct StreamPicture {
        QSharedPointer<AVPacket> packet;
        QString description;
    };

    void applyFormatContext(AVFormatContext* context, int streamCount, bool allStreams);
    ArtworkEntry parse(const Frame& frame);
    static QString getMetadataValue(AVDictionary* metadata, const char* key);
    /// A picture stream's description: its "title".
    static QString getDescription(AVDictionary* metadata);
    /// The name of a picture stream's type: its "comment".
    static QString getTypeName(AVDictionary* metadata);

    /// The picture types by the names that "comment" gives them.
    static const QHash<QString, Type> s_typesMap;

    mutable std::mutex m_mutex;                 ///< guards everything below
    AVFormatContext* m_formatContext = nullptr; ///< not owned; only looked at while listing
    QMap<int, QVector<StreamPicture>> m_streams;
    bool m_id3v22Mode = false;
    QSharedPointer<QIODevice> m_device;
    QMap<int, QVector<Frame>> m_frames;
};

} // namespace Kestrel
