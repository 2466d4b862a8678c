#pragma once

#include "core/circularbuffer.h"
#include "sources/transferpolicy.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QUrl>

#include <atomic>

namespace Kestrel {

class AbstractSource;
struct HlsChunk;
struct HlsPlaylist;

/// The length of `prefix` when the `len` bytes of `str` begin with all of it, else 0 (also for an empty prefix or a
/// negative length). Reads no byte of `str` at or beyond `len`.
int endOfPrefix(const char* str, int len, const char* prefix);

/// The attribute list of a tag: upper-case names (stored in lower case) with bare or double-quoted values; a text
/// without any attribute is stored whole, up to its first comma, under "value0". `size` -1 reads up to the NUL.
QHash<QString, QString> splitOptions(const char* data, int size);

/// `text` without one leading and one trailing `affix`.
QString trim(const QString& text, const QString& affix);

/// Reads one M3U8 playlist, master or media, line by line from an open source and turns it into playlist and chunk
/// records. One parser serves one parse: construct, `parse` once, take the records with the getters, destroy. Records
/// stay owned by the parser until a getter hands them over; the parser deletes what nobody took.
///
/// One thread at a time. The abort and stop flags may be set by other threads; they are read before every line.
class HlsParser {
public:
    enum TagType {
        None = 0,
        Comment = 1,
        Uri = 2,
        ExtInf = 4,
        ByteRange = 5,
        TargetDuration = 6,
        MediaSequence = 7,
        Key = 8,
        ProgramDateTime = 9,
        EndList = 12,
        Media = 13,
        StreamInf = 14,
        Discontinuity = 15,
        IFramesOnly = 16,
        IFrameStreamInf = 17,
    };

    /// The line being handled.
    struct Tag {
        int type = None;
        QHash<QString, QString> attributes; ///< Lower-case name to value; "value0" for a bare value.
        QByteArray value;                   ///< A URI line, or the URI line after "#EXT-X-STREAM-INF:".
        void clear();
    };

    /// Longest wait for the next bytes of a line; a source silent for longer fails the parse. The HTTP client's
    /// silence: a source that follows the stall rule gives the transfer up first.
    static constexpr int kLineWaitMs = int(TransferPolicy::kClientSilenceMs);

    /// `url` is where the playlist comes from (links resolve against it). `abortFlag` and `stopFlag` may be null.
    HlsParser(const QUrl& url, bool* abortFlag, const std::atomic<bool>* stopFlag = nullptr);
    ~HlsParser();
    HlsParser(const HlsParser&) = delete;
    HlsParser& operator=(const HlsParser&) = delete;

    /// Reads the whole playlist; true when it was read to its end and gave at least one variant or chunk. A playlist
    /// cut by a failed read or wait, a silent source or an abort is never reported as read.
    bool parse(AbstractSource* source);

    /// The next line (a pointer into the line buffer, valid until the next call) and its length; 0 when no line is
    /// complete now. Empty lines are never handed out.
    int readLine(const char** line);
    /// Classifies one line into the current tag.
    void parseLine(const char* line, int length);
    /// Applies the current tag; false when it was ignored.
    bool parseTag();
    /// `baseUrl` resolved with `link`.
    QUrl makeAbsoluteLink(const QUrl& link) const;
    /// Deletes the variants and chunks still held.
    void reset();

    int mediaType() const { return m_playlistType; } ///< 0 unknown, 1 media playlist, 2 master playlist.
    bool endListTag() const { return m_endList; }
    bool iframesTag() const { return m_iframesOnly; }
    QDateTime dateTimeTag() const { return m_dateTime; }
    const Tag& currentTag() const { return m_tag; }

    // Getters: each moves the records to the end of `out` and forgets them; false only for a null `out`.
    bool getPlaylists(QList<HlsPlaylist*>* out);
    bool getAudioGroup(QList<HlsPlaylist*>* out);
    bool getVideoGroup(QList<HlsPlaylist*>* out);
    bool getSubtitlesGroup(QList<HlsPlaylist*>* out);
    bool getIFramesList(QList<HlsPlaylist*>* out);
    bool getChunks(QList<const HlsChunk*>* out);
    /// Fills the media-playlist fields of `record` (URL, live, i-frames only, target duration, date-time).
    bool getPlaylistInfo(HlsPlaylist* record) const;
    /// `getPlaylistInfo`, then replaces the record's chunks with the parser's; false (nothing changed) without chunks.
    bool getPlaylistWithChunks(HlsPlaylist* record);

    void appendChunk(const QByteArray& uri);
    void appendPlaylist();
    void appendAlterMedia();
    void appendIFramePlaylist();

private:
    enum class LineResult { Line, Pending, End, Failed };

    bool aborted() const;
    LineResult nextLine(const char** line, int* length);
    bool appendMasterRecord(void (HlsParser::*append)());
    void applyByteRange();
    void applyKey();
    QString value0(bool* present) const;

    AbstractSource* m_source = nullptr;
    CircularBuffer m_lineBuffer;
    Tag m_tag;
    QUrl m_baseUrl;
    int m_targetDuration = 0;
    int m_recordCounter = 0;
    qint64 m_mediaSequence = 0;
    int m_playlistType = 0;
    int m_keyMethod = 0;
    QByteArray m_keyUri;
    QString m_keyIv;
    bool m_discontinuity = false;
    bool m_endList = false;
    bool m_iframesOnly = false;
    QList<HlsPlaylist*> m_variants;
    QList<HlsChunk*> m_chunks;
    QList<HlsPlaylist*> m_audioMedia;
    QList<HlsPlaylist*> m_videoMedia;
    QList<HlsPlaylist*> m_subtitlesMedia;
    QList<HlsPlaylist*> m_iframeLists;
    qint64 m_byteRangeLength = 0;
    qint64 m_byteRangeOffset = 0;
    double m_chunkDuration = 0.0;
    QDateTime m_dateTime;
    QDateTime m_pendingDateTime;
    bool* m_abortFlag = nullptr;
    const std::atomic<bool>* m_stopFlag = nullptr;
    bool m_lineTooLong = false;
    bool m_readFailed = false;
};

/// Reads a flag that another thread sets without a lock.
inline bool flagIsSet(const bool* flag) {
    return flag && __atomic_load_n(flag, __ATOMIC_ACQUIRE);
}

} // namespace Kestrel
