#pragma once

#include "kestrel/codectype.h"
#include "kestrel/global.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>

namespace Kestrel {

/// The description of one elementary stream of the media being played. Injectors fill it; the player hands copies
/// to the application. A default description is "no track": PID 0xFFFF, codec 0, empty texts, zero numbers.
class KESTREL_EXPORT TrackInfo {
public:
    static constexpr quint16 NoPid = 0xFFFF;

    /// One teletext page of interest, in the order of the program map's descriptor.
    struct TeletextPOI {
        enum Type : int {
            InitialPage = 1,
            Subtitles = 2,
            AdditionalInformation = 3,
            ProgrammeSchedule = 4,
            SubtitlesHearingImpaired = 5,
        };
        QString language;    ///< Three lower-case letters; may be empty
        int type = 0;        ///< A Type value
        quint8 magazine = 0; ///< 1 to 8 (a descriptor value of 0 is stored as 8)
        quint8 page = 0;     ///< Two hexadecimal digits, 0x00 to 0xFF

        bool operator==(const TeletextPOI& other) const;
    };

    /// Subtitle kinds.
    enum SubtitlesKind : int {
        SubtitlesNormal = 0,
        SubtitlesHearingImpaired = 1,
    };

    quint16 pid = NoPid;                     ///< The stream's PID, or its index for container formats
    CodecType codecType = CodecType_None;    ///< What the stream carries
    CodecType subCodecType = CodecType_None; ///< A refinement of codecType, 0 when there is none
    QString language;                        ///< ISO 639-2 code as signalled; may be empty
    QString name;                            ///< A title from the container, if any
    int bitrate = 0;                         ///< Bits per second, 0 when unknown

    int channels = 0;      ///< Audio: channel count, 0 when unknown
    int sampleRate = 0;    ///< Audio: samples per second, 0 when unknown
    int channelLayout = 0; ///< Audio: 0 unknown, 1 mono, 2 stereo, ... 15 stereo downmix
    int sampleFormat = 0;  ///< Audio: 0 unknown or planar, 1 u8, 2 s16, 3 s32, 4 float, 5 double (packed)

    int width = 0;  ///< Video: picture width in pixels, 0 when unknown
    int height = 0; ///< Video: picture height in pixels, 0 when unknown

    int subtitlesKind = SubtitlesNormal; ///< Subtitles: a SubtitlesKind value
    QList<TeletextPOI> teletextPages;    ///< Teletext: the pages of interest
    QByteArray codecExtradata;           ///< Codec set-up bytes from the container

    QString externalResource; ///< The URL or path of a separate file the track comes from; empty for the main media
    bool external = false;    ///< Set on tracks loaded from a separate file
    bool chosen = false;      ///< Set on the streams the demultiplexer picked as best
    bool skip = false;        ///< A track to pass over when injecting
    bool indexed = true;      ///< False while a seek index for the track is still being built

    int streamIndex = -1; ///< Container demultiplexer: stream index, -1 when not from a container
    int streamId = 0;     ///< Container demultiplexer: the format's stream id
    int codecId = 0;      ///< Container demultiplexer: the demultiplexer's own codec id

    /// Whether the codec type lies in the audio range 0x1000-0x1FFF.
    bool isAudio() const;
    /// Whether the codec type lies in the video range 0x2000-0x2FFF.
    bool isVideo() const;
    /// Whether the codec type lies in the subtitle range 0x3000-0x3FFF.
    bool isSubtitles() const;
    /// Whether the codec type is DVB teletext.
    bool isTeletext() const;
    /// The class of the codec type.
    CodecClass codecClass() const;
    /// Whether the track comes from a separate file (its external resource is not empty).
    bool isExternalResource() const;
    /// Whether the track's seek index is ready (always true for tracks that need none).
    bool isIndexed() const;
    /// The codec set-up bytes.
    QByteArray extradata() const;

    bool operator==(const TrackInfo& other) const;
    bool operator!=(const TrackInfo& other) const { return !(*this == other); }
};

/// The tracks of one kind, ordered by PID.
class KESTREL_EXPORT TracksInfoMap : public QMap<quint16, TrackInfo> {
public:
    using QMap<quint16, TrackInfo>::QMap;
    TracksInfoMap() = default;

    /// A PID not used in the map: 0 for an empty map; otherwise the highest key plus one, or, when the highest key is
    /// 0xFFFE, the lowest key minus one (0 when the lowest key is 0).
    quint16 generateUniquePID() const;

    /// Whether some track comes from the given (non-empty) external resource.
    bool containsExternalResource(const QString& resource) const;
};

} // namespace Kestrel

Q_DECLARE_METATYPE(Kestrel::TrackInfo)
Q_DECLARE_METATYPE(Kestrel::TracksInfoMap)
