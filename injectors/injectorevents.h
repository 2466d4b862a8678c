#pragma once

#include <QList>
#include <QMetaType>
#include <QUrl>
#include <QVariant>

namespace Kestrel {

/// What the video companion reports, sent by queued signals to the engine and on to the injector.
struct VideoEvent {
    enum Type : int {
        Unknown = 0,
        DecodingStarted = 1,
        DecodingStopped = 2,
        Displayed = 4,
        BufferLow = 5,
        BufferHigh = 6,
        BufferEmpty = 7,
        BufferFull = 8,
        CodecChanged = 9,
        NewPicture = 10,
        FirstPictureDisplayed = 11,
    };
    Type type = Unknown;
    qint64 payload = 0; ///< Type-specific: the PTS of a picture, the new codec, ...

    VideoEvent() = default;
    VideoEvent(Type t, qint64 p = 0)
        : type(t)
        , payload(p) {}
    /// "DecodingStarted", ... "Unknown" for a value without a name.
    const char* name() const;
};

/// What the audio companion reports.
struct AudioEvent {
    enum Type : int {
        Unknown = 0,
        DecodingStarted = 1,
        DecodingStopped = 2,
        BufferEmpty = 3,
        CodecChanged = 4,
    };
    Type type = Unknown;
    qint64 payload = 0;

    AudioEvent() = default;
    AudioEvent(Type t, qint64 p = 0)
        : type(t)
        , payload(p) {}
    const char* name() const;
};

/// An injector's report about its stream, sent with `InjectorAbstract::streamEvent`.
struct StreamEvent {
    enum Type : int {
        Unknown = 0,
        BandwidthChanged = 1, ///< values: old and new bandwidth in bit/s (0 = none)
    };
    Type type = Unknown;
    QUrl url;
    uint sessionId = 0;
    QList<QVariant> values;

    StreamEvent() = default;
    StreamEvent(Type t, const QUrl& u, uint session, const QList<QVariant>& v)
        : type(t)
        , url(u)
        , sessionId(session)
        , values(v) {}
};

/// What the subtitle companion reports.
struct SubtitlesEvent {
    enum Type : int {
        Unknown = 0,
        DecodingStarted = 1,
        DecodingStopped = 2,
        Show = 3,
        Hide = 4,
    };
    /// Eight bytes read and written as one number.
    union alignas(8) Payload {
        quint64 value;
        quint32 flags;
    };
    Type type = Unknown;
    QUrl url;
    unsigned int sessionId = 0;
    Payload payload{~quint64(0)};

    SubtitlesEvent() = default;
    SubtitlesEvent(Type t, const Payload& p)
        : type(t)
        , payload(p) {}
    const char* name() const;
};

/// What the teletext companion reports.
struct TeletextEvent {
    enum Type : int {
        Unknown = 0,
        PageUpdated = 1, ///< payload: magazine x 256 + page
    };
    struct Payload {
        int value = -1;
    };
    Type type = Unknown;
    QUrl url;
    int sessionId = 0;
    Payload payload;

    TeletextEvent() = default;
    TeletextEvent(Type t, const Payload& p)
        : type(t)
        , payload(p) {}
    const char* name() const;
};

/// Registers the event values for queued connections; safe to call more than once.
void registerInjectorEventTypes();

} // namespace Kestrel

Q_DECLARE_METATYPE(Kestrel::VideoEvent)
Q_DECLARE_METATYPE(Kestrel::AudioEvent)
Q_DECLARE_METATYPE(Kestrel::StreamEvent)
Q_DECLARE_METATYPE(Kestrel::SubtitlesEvent)
Q_DECLARE_METATYPE(Kestrel::TeletextEvent)
