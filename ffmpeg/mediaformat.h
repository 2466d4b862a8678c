#pragma once

#include <QByteArray>
#include <QMap>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>

extern "C" {
#include <libavformat/avformat.h>
}

class QElapsedTimer;
class QIODevice;

namespace Kestrel {

class LogMessage;

/// The container detected in a source: FFmpeg's input format, not owned (FFmpeg's formats live for the process).
class MediaFormat {
public:
    explicit MediaFormat(const AVInputFormat* format = nullptr);
    virtual ~MediaFormat();

    /// The start PTS (90 kHz) the container carries outside its packets; 0 for most.
    virtual qint64 startPts() const;

    const AVInputFormat* inputFormat() const { return m_format; }
    /// FFmpeg's short name ("mpegts", "mov,mp4,m4a,3gp,3g2,mj2"); empty without a format.
    QString name() const;
    /// "MPEG-2 TS" for "mpegts", otherwise FFmpeg's long name; empty without a format.
    QString displayName() const;

private:
    const AVInputFormat* m_format;
};

using MediaFormatShPtr = QSharedPointer<MediaFormat>;

/// Raw AAC, whose start PTS comes from the transport-stream timestamp in the ID3v2 tag at its head.
class AacMediaFormat : public MediaFormat {
public:
    using MediaFormat::MediaFormat;
    qint64 startPts() const override;

    /// Reads the start PTS from the tag at the start of `head` (the first bytes of the source); 0 when none.
    void parseIDv3(const QByteArray& head);

    /// The 33-bit timestamp of the "com.apple.streaming.transportStreamTimestamp" PRIV frame of the ID3v2 tag at the
    /// start of `data`, or -1 when there is none. Every offset stays inside the tag.
    static qint64 transportStreamTimestamp(const QByteArray& data);

private:
    qint64 m_startPts = 0;
};

/// The process-wide ordered lists of input formats used for probing, and the MIME types that name a format.
class FfmpegFormats {
public:
    enum FormatsGroup { AllFormats = 0, HlsChunkFormats = 1, PreferredFormats = 2 };

    static FfmpegFormats* instance();

    /// A copy of a group; empty, after a Qt warning, for an unknown group.
    QVector<const AVInputFormat*> formatGroup(int group) const;
    /// The registered formats whose name is in `names`, in registration order.
    static QVector<const AVInputFormat*> inputFormatsGroupFromNames(const QStringList& names);
    /// Every registered format; those named in `names` first, in the reverse of their registration order.
    static QVector<const AVInputFormat*> inputFormatsOrderedGroup(const QStringList& names);
    /// The ordered group with the MIME type's format first; every format in registration order for another type.
    QVector<const AVInputFormat*> inputFormatsOrderedGroupFromMimeType(const QString& mimeType) const;

private:
    FfmpegFormats();

    QMap<QString, QString> m_mimeTypes;
    QMap<int, QVector<const AVInputFormat*>> m_groups;
};

/// Detects the container of a source by probing its first bytes against an ordered list of formats.
class MediaFormatFactory {
public:
    /// What becomes of the bytes read for probing.
    enum class Head {
        Rewind,   ///< a random-access device is moved back to where it was, and `*unread` stays empty
        HandOver, ///< they are handed to the caller in `*unread` and the device stays after them
    };
    /// Probes `device` (open, positioned at the start of the media). The bytes read for probing are given back as
    /// `head` asks, to be read before the device; a sequential device always hands them over. A caller whose device
    /// goes back at a cost (a network source asks its server again) asks for them. Null when nothing was recognised,
    /// or after an abort.
    static MediaFormatShPtr create(QIODevice* device, const QString& fileName,
                                   const QVector<const AVInputFormat*>& formats, const std::atomic<bool>* abort,
                                   QByteArray* unread, Head head = Head::Rewind);
    /// A plain format around one already known.
    static MediaFormatShPtr create(const AVInputFormat* format);

    /// The best format of `formats` for the probe data: one that scores above `*score` on entry, which then holds its
    /// score; null when none does.
    static const AVInputFormat* probeInList(AVProbeData* probe, int* score,
                                            const QVector<const AVInputFormat*>& formats);
};

/// Each format's name followed by one space.
LogMessage operator<<(LogMessage message, const QVector<const AVInputFormat*>& formats);

} // namespace Kestrel
