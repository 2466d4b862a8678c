#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QUrl>

namespace Kestrel {

/// One media segment of a media playlist, as the parser read it.
struct HlsChunk {
    QByteArray uri;             ///< The URI line as written; resolved against the playlist's URL by the reader.
    double duration = 0.0;      ///< Seconds, from "#EXTINF:"; always above 0.
    qint64 mediaSequence = 0;   ///< "#EXT-X-MEDIA-SEQUENCE" (0 without it), one higher for each chunk.
    bool discontinuity = false; ///< An "#EXT-X-DISCONTINUITY" stood between the previous chunk and this one.
    int keyMethod = 0;          ///< 0 none, 1 "AES-128", 2 "SAMPLE-AES".
    QByteArray keyUri;          ///< The key tag's "URI" as written; empty when none.
    QString keyIv;              ///< The key tag's "IV" as written; empty when none.
    qint64 byteRangeLength = 0; ///< 0 when the chunk has no byte range.
    qint64 byteRangeOffset = 0;
    QDateTime programDateTime; ///< Kept only when the chunk begins a discontinuity; otherwise null.
};

/// One playlist of a presentation: a variant, an alternate rendition, an i-frame playlist or, once its media
/// playlist was read, that playlist with its chunks. Plain record without a lock; it owns its chunks.
struct HlsPlaylist {
    HlsPlaylist() = default;
    HlsPlaylist(const HlsPlaylist&) = delete;
    HlsPlaylist& operator=(const HlsPlaylist&) = delete;
    ~HlsPlaylist();

    /// Deletes the chunks and empties the list; the other fields stay.
    void freeChunks();
    /// Copies every field but `id` and `chunks` from `other`.
    void copyAttributes(const HlsPlaylist& other);

    int id = 0; ///< Creation number within one parse, shared by every kind of record.
    QUrl url;   ///< Absolute URL of the playlist.
    int programId = 0;
    int bandwidth = 0; ///< Bits per second.
    QString resolution;
    QString codecs;
    bool live = true; ///< The media playlist had no "#EXT-X-ENDLIST".
    bool iframesOnly = false;
    int targetDuration = 0; ///< Seconds.
    QDateTime programDateTime;
    QString audioGroup;
    QString videoGroup;
    QString subtitlesGroup;
    QString name;
    QString language;
    QList<HlsChunk*> chunks; ///< Owned, in playlist order.
};

/// Whether a playlist fetched from `playlistUrl` may name `link`: a remote (http or https) playlist names only
/// http and https links; a local one may name both.
bool isLinkAllowed(const QUrl& playlistUrl, const QUrl& link);

} // namespace Kestrel
