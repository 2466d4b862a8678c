#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QTextStream>
#include <QTime>
#include <QVariant>
#include <QVector>

class QUrl;

namespace Kestrel {

class LogPrivate;

/// The process-wide log sink. Records above their module's maximum level are dropped; the others are written as one
/// line "hh:mm:ss.zzz (+delta) module/level : text" to stderr (levels 0 to 4) or stdout (5 to 8), and to syslog when
/// "VEX_LOG" asks for it. The levels per module come from "VEX_LOG_LEVEL", read once when the sink is created.
///
/// Thread-safe: every thread of the library logs.
class Log {
public:
    enum Level {
        Emergency = 0,
        Alert = 1,
        Critical = 2,
        Error = 3,
        Warning = 4,
        Notice = 5,
        Info = 6,
        Debug = 7,
        VerboseDebug = 8,
        MaxLevel = 9, ///< Closes the enumeration; accepted only in configuration.
    };

    enum Module {
        NoModule = 0,
        Core,
        Injector,
        Cas,
        Audio,
        Video,
        Player,
        Rtsp,
        Outputs,
        Power,
        Subtitles,
        Recorder,
        Index,
        Dvb,
        Raptor,
        Samba,
        Teletext,
        Leds,
        Source,
        Hls,
        Ffmpeg,
        Sensors,
        Dash,
        ModuleCount,
    };

    /// The sink, created (and configured) on first use; it lives until the process ends.
    static Log* instance();

    /// Whether a record of `level` for `module` would be written. Log macros ask this before formatting anything.
    static bool isEnabled(Level level, Module module);

    /// Writes one finished record unless its level is filtered out. Only `LogMessage` calls it.
    void append(Level level, Module module, const QTime& time, const QString& text);

    /// The configured maximum level of `module` (may be negative: nothing is written then).
    int maxLevel(Module module) const;

    /// The maximum level of each module, in module order, that a "VEX_LOG_LEVEL" value asks for: an optional global
    /// level first, then "module=level" items, separated by ':'. Malformed items are ignored.
    static QVector<int> configuredLevels(const QByteArray& configuration);

    /// The names used in lines and configuration; null for a value outside the tables.
    static const char* levelName(int level);
    static const char* moduleName(int module);

    virtual ~Log();

private:
    Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    static Log* m_instance;
    LogPrivate* d;
};

struct LogRecord;

/// One log record under construction. Values are streamed into it with `<<`; copies share the record, which goes to
/// `Log::append` when the last copy is destroyed. A record never leaves the thread that made it.
class LogMessage {
public:
    LogMessage(Log::Level level, Log::Module module, const char* function);
    LogMessage(const LogMessage& other);
    LogMessage& operator=(const LogMessage& other);
    virtual ~LogMessage();

    /// Writes one blank when the space flag is set.
    LogMessage& maybeSpace();
    /// Clears the space flag; writes nothing.
    LogMessage& nospace();
    /// Sets the space flag and writes one blank.
    LogMessage& space();

    LogMessage& operator<<(const char* text);
    LogMessage& operator<<(const QString& text);
    LogMessage& operator<<(const QByteArray& bytes);
    LogMessage& operator<<(const QUrl& url); ///< Written without its password.
    LogMessage& operator<<(QChar c);
    LogMessage& operator<<(char c);
    LogMessage& operator<<(bool value);
    LogMessage& operator<<(short value);
    LogMessage& operator<<(unsigned short value);
    LogMessage& operator<<(int value);
    LogMessage& operator<<(unsigned int value);
    LogMessage& operator<<(long value);
    LogMessage& operator<<(unsigned long value);
    LogMessage& operator<<(long long value);          ///< Always decimal.
    LogMessage& operator<<(unsigned long long value); ///< Always decimal.
    LogMessage& operator<<(float value);
    LogMessage& operator<<(double value);
    LogMessage& operator<<(const void* pointer); ///< As 0x followed by hexadecimal digits.
    LogMessage& operator<<(QTextStreamFunction manipulator);
    LogMessage& operator<<(QTextStreamManipulator manipulator);

    /// The record's stream, for printers that need QTextStream's own operators.
    QTextStream& stream();

private:
    LogRecord* m_record;
};

/// Swallows a finished message expression so that the log macros can be used as statements.
struct LogVoidify {
    void operator&(const LogMessage&) {}
};

LogMessage operator<<(LogMessage message, const QVariant& value);
LogMessage operator<<(LogMessage message, QVariant::Type type);

/// Writes a variant's value without its type; the space flag is cleared first.
void streamVariantValue(LogMessage message, const QVariant& value);

template <typename T>
LogMessage operator<<(LogMessage message, const QList<T>& list) {
    message.nospace() << "(";
    for (int i = 0; i < list.size(); ++i) {
        message = message << list.at(i);
        if (i + 1 < list.size())
            message << ", ";
    }
    message << ")";
    message.space();
    return message;
}

template <typename T1, typename T2>
LogMessage operator<<(LogMessage message, const QPair<T1, T2>& pair) {
    message.nospace() << "QPair(";
    message = message << pair.first;
    message << ",";
    message = message << pair.second;
    message << ")";
    message.space();
    return message;
}

namespace detail {
template <typename Container>
LogMessage streamAssociative(LogMessage message, const char* name, const Container& container) {
    message.nospace() << name;
    for (auto it = container.constBegin(); it != container.constEnd(); ++it) {
        message << "(";
        message = message << it.key();
        message << ", ";
        message = message << it.value();
        message << ")";
    }
    message << ")";
    message.space();
    return message;
}
} // namespace detail

template <typename K, typename V>
LogMessage operator<<(LogMessage message, const QMap<K, V>& map) {
    return detail::streamAssociative(message, "QMap(", map);
}

template <typename K, typename V>
LogMessage operator<<(LogMessage message, const QHash<K, V>& hash) {
    return detail::streamAssociative(message, "QHash(", hash);
}

} // namespace Kestrel

/// A byte count written as "N bytes", "N Kbytes" (up to 10 MiB) or "N Mbytes", with the exact count after it.
struct HumanReadableSize {
    qint64 bytes;
};

template <typename T>
T operator<<(T message, HumanReadableSize size) {
    const qint64 n = size.bytes;
    message.nospace();
    if (n < 1024)
        message << n << " bytes (" << n << " bytes)";
    else if (n < 10485760)
        message << (n >> 10) << " Kbytes (" << n << " bytes)";
    else
        message << (n >> 20) << " Mbytes (" << n << " bytes)";
    message.space();
    return message;
}

// Log macros: the level test comes first, so a filtered-out record formats nothing. They are not parenthesised:
// the record they open takes the `<<` that follow.
//   KLOG(Warning, Player) << "no decoder for" << codec;
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KLOG(level, module)                                                                                            \
    !::Kestrel::Log::isEnabled(::Kestrel::Log::level, ::Kestrel::Log::module)                                          \
        ? (void)0                                                                                                      \
        : ::Kestrel::LogVoidify() & ::Kestrel::LogMessage(::Kestrel::Log::level, ::Kestrel::Log::module, Q_FUNC_INFO)

/// The same with a level and module held in variables.
#define KLOG_AT(levelValue, moduleValue)                                                                               \
    !::Kestrel::Log::isEnabled((levelValue), (moduleValue))                                                            \
        ? (void)0                                                                                                      \
        : ::Kestrel::LogVoidify() & ::Kestrel::LogMessage((levelValue), (moduleValue), Q_FUNC_INFO)
// NOLINTEND(bugprone-macro-parentheses)
