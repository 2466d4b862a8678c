#include "log.h"

#include "core/localtime.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QMutex>
#include <QRect>
#include <QRegularExpression>
#include <QSize>
#include <QStringList>
#include <QUrl>
#include <QVector>

#include <algorithm>

#include <cstdio>
#include <syslog.h>
#include <utility>

namespace Kestrel {

namespace {

struct LevelRow {
    const char* name;
    FILE* (*stream)();
    int syslogPriority;
};

FILE* standardOutput() {
    return stdout;
}
FILE* standardError() {
    return stderr;
}

const LevelRow kLevels[] = {
    {"emergency", standardError, LOG_EMERG},
    {"alert", standardError, LOG_ALERT},
    {"critical", standardError, LOG_CRIT},
    {"error", standardError, LOG_ERR},
    {"warning", standardError, LOG_WARNING},
    {"notice", standardOutput, LOG_NOTICE},
    {"info", standardOutput, LOG_INFO},
    {"debug", standardOutput, LOG_DEBUG},
    {"verbose_debug", standardOutput, LOG_DEBUG},
    {"max_level", standardOutput, LOG_DEBUG},
    {nullptr, nullptr, 0},
};
constexpr int kLevelCount = int(sizeof(kLevels) / sizeof(kLevels[0])) - 1;

const char* const kModuleNames[] = {
    "none",     "core",  "injector",  "CAS",      "audio",  "video",   "player", "rtsp",
    "outputs",  "power", "subtitles", "recorder", "index",  "DVB",     "raptor", "samba",
    "teletext", "leds",  "source",    "HLS",      "FFPMEG", "sensors", "dash",   nullptr,
};
static_assert(sizeof(kModuleNames) / sizeof(kModuleNames[0]) == Log::ModuleCount + 1, "one name per module");

constexpr int kDefaultLevel = Log::Debug;

// A number of 9 or more means 8; a name from the level table means its value; anything else is `fallback`.
int parseLevel(const QByteArray& text, int fallback) {
    bool isNumber = false;
    const int number = text.toInt(&isNumber, 10);
    if (isNumber)
        return number >= Log::MaxLevel ? Log::VerboseDebug : number;
    for (int i = 0; i < kLevelCount; ++i) {
        if (text == kLevels[i].name)
            return i;
    }
    return fallback;
}

// A URL without its password. One that did not parse has no text of its own any more: it is named by what it was
// made from and why that was refused, so that a refusal's line still says what was refused.
QString urlText(const QUrl& url) {
    if (url.isValid() || url.isEmpty())
        return url.toString(QUrl::RemovePassword);
    const QString error = url.errorString();
    static const QLatin1String kSourceWas("; source was \"");
    const int sourceAt = error.indexOf(kSourceWas);
    if (sourceAt < 0)
        return QStringLiteral("(a URL that did not parse)");
    const int textAt = sourceAt + kSourceWas.size();
    const int textEnd = error.indexOf(QLatin1Char('"'), textAt);
    QString text = error.mid(textAt, textEnd < 0 ? -1 : textEnd - textAt);
    // "scheme://user:password@host": the password goes, as it goes from a valid URL. Text that did not parse may
    // hold "/" or "@" in the password: everything up to the last "@" goes with it.
    static const QRegularExpression kPassword(QStringLiteral("^([^:/?#]*://[^/?#@:]*):.*@"));
    text.replace(kPassword, QStringLiteral("\\1@"));
    return text + QLatin1String(" (") + error.left(sourceAt) + QLatin1Char(')');
}

} // namespace

class LogPrivate {
public:
    QMutex lineLock; // guards lineTimer
    QElapsedTimer lineTimer;
    bool useSyslog = false;
    int maxLevels[Log::ModuleCount];
};

Log* Log::m_instance = nullptr;

Log* Log::instance() {
    // Never destroyed: records are still written from atexit handlers and late threads.
    static Log* const sink = new Log;
    return sink;
}

bool Log::isEnabled(Level level, Module module) {
    return instance()->maxLevel(module) >= int(level);
}

int Log::maxLevel(Module module) const {
    if (module < 0 || module >= ModuleCount)
        return -1;
    return d->maxLevels[module];
}

const char* Log::levelName(int level) {
    return level >= 0 && level < kLevelCount ? kLevels[level].name : nullptr;
}

const char* Log::moduleName(int module) {
    return module >= 0 && module < ModuleCount ? kModuleNames[module] : nullptr;
}

QVector<int> Log::configuredLevels(const QByteArray& configuration) {
    const QList<QByteArray> items = configuration.split(':');
    int first = 0;
    int global = kDefaultLevel;
    if (!items.first().contains('=')) {
        global = parseLevel(items.first(), kDefaultLevel);
        first = 1;
    }
    QVector<int> levels(ModuleCount, global);
    for (int i = first; i < items.size(); ++i) {
        const QList<QByteArray> parts = items.at(i).split('=');
        if (parts.size() != 2)
            continue;
        for (int m = 0; m < ModuleCount; ++m) {
            if (parts.at(0) == kModuleNames[m]) {
                levels[m] = parseLevel(parts.at(1), levels[m]);
                break;
            }
        }
    }
    return levels;
}

Log::Log()
    : d(new LogPrivate) {
    m_instance = this;
    const QVector<int> levels = configuredLevels(qgetenv("VEX_LOG_LEVEL"));
    std::copy(levels.begin(), levels.end(), d->maxLevels);
    for (int m = 0; m < ModuleCount; ++m) {
        const char* name = levelName(d->maxLevels[m]);
        const QByteArray shown = name ? QByteArray(name) : QByteArray::number(d->maxLevels[m]);
        qWarning("%s %10s = %s", "Kestrel::Log::Log()", kModuleNames[m], shown.constData());
    }
    d->lineTimer.start();
    if (qgetenv("VEX_LOG").contains("syslog")) {
        d->useSyslog = true;
        openlog(nullptr, LOG_PID, LOG_USER);
    }
}

Log::~Log() {
    if (d->useSyslog)
        closelog();
    delete d;
    m_instance = nullptr;
}

void Log::append(Level level, Module module, const QTime& time, const QString& text) {
    if (maxLevel(module) < int(level))
        return;
    const int row = level >= 0 && level < kLevelCount ? int(level) : int(VerboseDebug);
    qint64 delta;
    {
        QMutexLocker lock(&d->lineLock);
        delta = d->lineTimer.restart();
    }
    const QByteArray stamp = time.toString(QStringLiteral("hh:mm:ss.zzz")).toLatin1();
    const QByteArray body = text.toLocal8Bit();
    std::fprintf(kLevels[row].stream(), "%s (%+5d) %s/%s : %s\n", stamp.constData(), int(delta), kModuleNames[module],
                 kLevels[row].name, body.constData());
    if (d->useSyslog)
        syslog(kLevels[row].syslogPriority, "%s : %s", kModuleNames[module], body.constData());
}

struct LogRecord {
    LogRecord(Log::Level l, Log::Module m, const char* f)
        : level(l)
        , stream(&text, QIODevice::WriteOnly)
        , module(m)
        , function(f)
        , time(LocalTime::now()) {}

    Log::Level level;
    QString text;
    QTextStream stream;
    int shares = 1;
    bool space = true;
    Log::Module module;
    const char* function;
    QTime time;
};

LogMessage::LogMessage(Log::Level level, Log::Module module, const char* function)
    : m_record(new LogRecord(level, module, function)) {}

LogMessage::LogMessage(const LogMessage& other)
    : m_record(other.m_record) {
    ++m_record->shares;
}

LogMessage& LogMessage::operator=(const LogMessage& other) {
    LogMessage held(other);
    std::swap(m_record, held.m_record); // `held` now releases the record this handle had
    return *this;
}

LogMessage::~LogMessage() {
    if (--m_record->shares > 0)
        return;
    m_record->stream.flush();
    Log::instance()->append(m_record->level, m_record->module, m_record->time, m_record->text);
    delete m_record;
}

QTextStream& LogMessage::stream() {
    return m_record->stream;
}

LogMessage& LogMessage::maybeSpace() {
    if (m_record->space)
        m_record->stream << ' ';
    return *this;
}

LogMessage& LogMessage::nospace() {
    m_record->space = false;
    return *this;
}

LogMessage& LogMessage::space() {
    m_record->space = true;
    m_record->stream << ' ';
    return *this;
}

LogMessage& LogMessage::operator<<(const char* text) {
    if (text)
        m_record->stream << QString::fromLatin1(text);
    return maybeSpace();
}

LogMessage& LogMessage::operator<<(const QString& text) {
    m_record->stream << '"' << text << '"';
    return maybeSpace();
}

LogMessage& LogMessage::operator<<(const QByteArray& bytes) {
    m_record->stream << '"' << bytes << '"';
    return maybeSpace();
}

LogMessage& LogMessage::operator<<(const QUrl& url) {
    m_record->stream << '"' << urlText(url) << '"';
    return maybeSpace();
}

LogMessage& LogMessage::operator<<(QChar c) {
    m_record->stream << c;
    return maybeSpace();
}

LogMessage& LogMessage::operator<<(char c) {
    m_record->stream << c;
    return maybeSpace();
}

LogMessage& LogMessage::operator<<(bool value) {
    m_record->stream << (value ? "true" : "false");
    return maybeSpace();
}

LogMessage& LogMessage::operator<<(short value) {
    m_record->stream << value;
    return maybeSpace();
}

LogMessage& LogMessage::operator<<(unsigned short value) {
    m_record->stream << value;
    return maybeSpace();
}

LogMessage& LogMessage::operator<<(int value) {
    m_record->stream << value;
    return maybeSpace();
}

LogMessage& LogMessage::operator<<(unsigned int value) {
    m_record->stream << value;
    return maybeSpace();
}

LogMessage& LogMessage::operator<<(long value) {
    m_record->stream << QString::number(value, 10);
    return maybeSpace();
}

LogMessage& LogMessage::operator<<(unsigned long value) {
    m_record->stream << QString::number(value, 10);
    return maybeSpace();
}

LogMessage& LogMessage::operator<<(long long value) {
    m_record->stream << QString::number(value, 10);
    return maybeSpace();
}

LogMessage& LogMessage::operator<<(unsigned long long value) {
    m_record->stream << QString::number(value, 10);
    return maybeSpace();
}

LogMessage& LogMessage::operator<<(float value) {
    m_record->stream << value;
    return maybeSpace();
}

LogMessage& LogMessage::operator<<(double value) {
    m_record->stream << value;
    return maybeSpace();
}

LogMessage& LogMessage::operator<<(const void* pointer) {
    m_record->stream << "0x" << QString::number(quintptr(pointer), 16);
    return maybeSpace();
}

LogMessage& LogMessage::operator<<(QTextStreamFunction manipulator) {
    m_record->stream << manipulator;
    return *this;
}

LogMessage& LogMessage::operator<<(QTextStreamManipulator manipulator) {
    m_record->stream << manipulator;
    return *this;
}

LogMessage operator<<(LogMessage message, QVariant::Type type) {
    message.nospace() << "QVariant::" << QVariant::typeToName(int(type));
    message.space();
    return message;
}

LogMessage operator<<(LogMessage message, const QVariant& value) {
    message.nospace() << "QVariant(" << value.typeName() << ", ";
    streamVariantValue(message, value);
    message.nospace().stream() << ')';
    message.space();
    return message;
}

void streamVariantValue(LogMessage message, const QVariant& value) {
    message.nospace();
    QTextStream& s = message.stream();
    switch (value.userType()) {
    case QMetaType::Bool:
        s << (value.toBool() ? "true" : "false");
        break;
    case QMetaType::Int:
        s << value.toInt();
        break;
    case QMetaType::UInt:
        s << value.toUInt();
        break;
    case QMetaType::LongLong:
        s << QString::number(value.toLongLong(), 10);
        break;
    case QMetaType::ULongLong:
        s << QString::number(value.toULongLong(), 10);
        break;
    case QMetaType::Double:
        s << value.toDouble();
        break;
    case QMetaType::Float:
        s << value.toFloat();
        break;
    case QMetaType::QChar:
        s << '\'' << value.toChar() << '\'';
        break;
    case QMetaType::QString:
        s << '"' << value.toString() << '"';
        break;
    case QMetaType::QByteArray:
        s << '"' << value.toByteArray() << '"';
        break;
    case QMetaType::QUrl:
        s << '"' << urlText(value.toUrl()) << '"';
        break;
    case QMetaType::QDateTime:
        s << '"' << value.toDateTime().toString(Qt::ISODate) << '"';
        break;
    case QMetaType::QDate:
        s << '"' << value.toDate().toString(Qt::ISODate) << '"';
        break;
    case QMetaType::QTime:
        s << '"' << value.toTime().toString(Qt::ISODateWithMs) << '"';
        break;
    case QMetaType::QSize: {
        const QSize size = value.toSize();
        message << "QSize(" << size.width() << ", " << size.height() << ")";
        break;
    }
    case QMetaType::QRect: {
        const QRect r = value.toRect();
        message << "QRect(" << r.x() << ", " << r.y() << ", " << r.width() << ", " << r.height() << ")";
        break;
    }
    case QMetaType::QStringList:
        message << value.toStringList();
        break;
    case QMetaType::QVariantList:
        message << value.toList();
        break;
    case QMetaType::QVariantMap:
        message << value.toMap();
        break;
    case QMetaType::QVariantHash:
        message << value.toHash();
        break;
    case QMetaType::QObjectStar:
        s << static_cast<const void*>(value.value<QObject*>());
        break;
    default:
        break;
    }
}

} // namespace Kestrel
