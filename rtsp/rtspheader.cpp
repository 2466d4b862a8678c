/*
 * Parses and writes the heads of RTSP requests and replies: a start line followed by key-value
 * lines. The base class keeps the lines and a valid flag in a private object, which each derived
 * constructor supplies in its own extended type and d_func() casts back. parse() cuts the text
 * into lines and passes each with its index to parseLine(), where the derived classes claim the
 * start line and leave the rest to the base. toString() goes the other way, and the stream
 * operators print the same content to the log.
 */
#include "rtsp/rtspheader.h"

#include "core/log.h"
#include "rtsp/rtspheader_p.h"

#include <QUrl>

namespace Kestrel {

namespace {

// Accepts ASCII digits only, which digitAt() relies on, and answers false for an index past the
// end.
bool isDigitAt(const QString& text, int index) {
    return index < text.size() && text.at(index) >= QLatin1Char('0') && text.at(index) <= QLatin1Char('9');
}

// Valid only where isDigitAt() has said yes: '7' is 55, less 48 for '0', gives 7.
int digitAt(const QString& text, int index) {
    return text.at(index).unicode() - '0';
}

// "RTSP/d.d" at the start of `word`: the version digits, or false.
bool readVersion(const QString& word, int* major, int* minor) {
    // Eight characters is the length of "RTSP/1.0", with the digits at 5 and 7 and the dot at 6.
    // The size test comes first because the dot is read without a bounds check. Text after the
    // second digit is ignored, and on failure the outputs keep their values.
    if (word.size() < 8 || !word.startsWith(QLatin1String("RTSP/")) || !isDigitAt(word, 5) ||
        word.at(6) != QLatin1Char('.') || !isDigitAt(word, 7))
        return false;
    *major = digitAt(word, 5);
    *minor = digitAt(word, 7);
    return true;
}

// A request URI as a log may show it: a password in it is left out.
QString loggablePath(const QString& path) {
    const QUrl url(path, QUrl::StrictMode);
    // A path without a password is returned untouched, so the log shows what is sent. Otherwise
    // QUrl writes it anew, and its encoding may differ from the request's.
    if (!url.isValid() || url.password().isEmpty())
        return path;
    return url.toString(QUrl::RemovePassword | QUrl::FullyEncoded);
}

// Log text is written as Latin-1, unquoted.
QByteArray latin1(const QString& text) {
    return text.toLatin1();
}

void writeLines(LogMessage& message, const char* prefix, const QList<QPair<QString, QString>>& values) {
    // The temporary byte arrays live until the end of the whole statement, so the pointers
    // streamed here stay valid while they are written.
    for (const auto& pair : values)
        message << prefix << latin1(pair.first).constData() << ": " << latin1(pair.second).constData() << Qt::endl;
}

// Closes a record with a line holding only the prefix, then turns automatic spacing back on for
// whatever the caller streams next.
LogMessage finishRecord(LogMessage message, const char* prefix) {
    message << prefix;
    message.space();
    return message;
}

} // namespace

// RtspHeader

RtspHeader::RtspHeader()
    : RtspHeader(*new RtspHeaderPrivate, QString()) {}

RtspHeader::RtspHeader(const QString& str)
    : RtspHeader(*new RtspHeaderPrivate, QString()) {
    parse(str);
}

RtspHeader::RtspHeader(const RtspHeader& other)
    : RtspHeader(*new RtspHeaderPrivate, other) {}

// Takes ownership of the private object; the destructor deletes it. During this constructor a
// virtual call reaches only the base parseLine(), which would reject a start line without a colon.
// Derived classes therefore pass an empty text here and parse in their own constructor body. An
// empty text leaves a valid header without lines.
RtspHeader::RtspHeader(RtspHeaderPrivate& dd, const QString& str)
    : d_ptr(&dd) {
    d_ptr->owner = this;
    d_ptr->valid = true;
    if (!str.isEmpty())
        parse(str);
}

// Copies the base part only. The owner is the new object, not the one copied from, and derived
// classes must copy their start-line fields themselves.
RtspHeader::RtspHeader(RtspHeaderPrivate& dd, const RtspHeader& other)
    : d_ptr(&dd) {
    d_ptr->owner = this;
    d_ptr->lines = other.d_ptr->lines;
    d_ptr->valid = other.d_ptr->valid;
}

// The owner pointer is left alone, since the private object still belongs to this header.
RtspHeader& RtspHeader::operator=(const RtspHeader& other) {
    if (this == &other)
        return *this;
    d_ptr->lines = other.d_ptr->lines;
    d_ptr->valid = other.d_ptr->valid;
    return *this;
}

RtspHeader::~RtspHeader() {
    delete d_ptr;
}

bool RtspHeader::isValid() const {
    return d_ptr->valid;
}

void RtspHeader::setValid(bool valid) {
    d_ptr->valid = valid;
}

QList<QPair<QString, QString>> RtspHeader::values() const {
    return d_ptr->lines.lines;
}

void RtspHeader::setValues(const QList<QPair<QString, QString>>& values) {
    d_ptr->lines.lines = values;
}

void RtspHeader::addValue(const QString& key, const QString& value) {
    d_ptr->lines.add(key, value);
}

void RtspHeader::setValue(const QString& key, const QString& value) {
    d_ptr->lines.set(key, value);
}

QString RtspHeader::value(const QString& key) const {
    return d_ptr->lines.value(key);
}

QStringList RtspHeader::allValues(const QString& key) const {
    return d_ptr->lines.allValues(key);
}

bool RtspHeader::hasKey(const QString& key) const {
    return d_ptr->lines.has(key);
}

QStringList RtspHeader::keys() const {
    return d_ptr->lines.keys();
}

void RtspHeader::removeValue(const QString& key) {
    d_ptr->lines.remove(key);
}

void RtspHeader::removeAllValues(const QString& key) {
    d_ptr->lines.removeAll(key);
}

bool RtspHeader::hasContentLength() const {
    return hasKey(QStringLiteral("content-length"));
}

uint RtspHeader::contentLength() const {
    return d_ptr->lines.contentLength();
}

void RtspHeader::setContentLength(int len) {
    setValue(QStringLiteral("content-length"), QString::number(len));
}

bool RtspHeader::hasContentType() const {
    return hasKey(QStringLiteral("content-type"));
}

QString RtspHeader::contentType() const {
    return d_ptr->lines.mediaType();
}

void RtspHeader::setContentType(const QString& type) {
    setValue(QStringLiteral("content-type"), type);
}

// An invalid header has no lines to show. The derived versions still write their start line and
// the closing line end around the empty text.
QString RtspHeader::toString() const {
    return isValid() ? d_ptr->lines.text() : QString();
}

// Does not clear lines that are already there. It can only lower the valid flag, never raise it,
// and when a line is refused the lines before it have already been stored.
bool RtspHeader::parse(const QString& str) {
    const int lineFeed = str.indexOf(QLatin1Char('\n'));
    // The first line end decides for the whole text. A position of -1 or 0 has no character before
    // it, so the test also keeps the index in range.
    const QString separator =
        lineFeed >= 1 && str.at(lineFeed - 1) == QLatin1Char('\r') ? QStringLiteral("\r\n") : QStringLiteral("\n");
    // Trimming removes the blank line that ends a head, and empty pieces are skipped. Blank text
    // thus leaves no pieces and counts as a success.
    const QStringList pieces = str.trimmed().split(separator, Qt::SkipEmptyParts);
    if (pieces.isEmpty())
        return true;

    QStringList lines;
    for (const QString& piece : pieces) {
        // A line that starts with white space continues the one before: "Public: PLAY," followed
        // by "  PAUSE" becomes "Public: PLAY, PAUSE". Skipping empty pieces guarantees the first
        // character.
        if (piece.at(0).isSpace()) {
            if (!lines.isEmpty())
                lines.last() += QLatin1Char(' ') + piece.trimmed();
        } else {
            lines.append(piece);
        }
    }
    // Folded lines are joined before they are numbered, so index 0 is the complete start line and
    // index 1 the first line after it.
    for (int i = 0; i < lines.size(); ++i) {
        if (!parseLine(lines.at(i), i)) {
            setValid(false);
            return false;
        }
    }
    return true;
}

bool RtspHeader::parseLine(const QString& line, int) {
    // Only the first colon separates: "Time: 10:30" gives the key "Time" and the value "10:30". A
    // line without a colon is refused, which makes parse() mark the whole header invalid.
    const int colon = line.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return false;
    addValue(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
    return true;
}

// RtspRequestHeader

RtspRequestHeader::RtspRequestHeader()
    : RtspHeader(*new RtspRequestHeaderPrivate, QString()) {
    // The base constructor marked the header valid, but there is no request line yet; setRequest()
    // makes it valid. The keep-alive and pause-live code sees an empty method as "no request in
    // flight", so a default header serves as that mark.
    setValid(false);
}

RtspRequestHeader::RtspRequestHeader(const QString& method, const QString& path, int majorVer, int minorVer)
    : RtspHeader(*new RtspRequestHeaderPrivate, QString()) {
    setRequest(method, path, majorVer, minorVer);
}

RtspRequestHeader::RtspRequestHeader(const QString& str)
    : RtspHeader(*new RtspRequestHeaderPrivate, QString()) {
    // Parsed here, not by the base constructor, so that our own line rule is the one called.
    parse(str);
}

// The base constructor copies the lines and the valid flag into a fresh private object; the
// assignment then adds method, path and version.
RtspRequestHeader::RtspRequestHeader(const RtspRequestHeader& other)
    : RtspHeader(*new RtspRequestHeaderPrivate, other) {
    *this = other;
}

RtspRequestHeader& RtspRequestHeader::operator=(const RtspRequestHeader& other) {
    // The base assignment handles lines and validity. Any new start-line field has to be added
    // below, or copies will lose it.
    RtspHeader::operator=(other);
    RtspRequestHeaderPrivate* d = d_func();
    const RtspRequestHeaderPrivate* o = other.d_func();
    d->method = o->method;
    d->path = o->path;
    d->majorVersion = o->majorVersion;
    d->minorVersion = o->minorVersion;
    return *this;
}

void RtspRequestHeader::setRequest(const QString& method, const QString& path, int majorVer, int minorVer) {
    RtspRequestHeaderPrivate* d = d_func();
    d->method = method;
    d->path = path;
    d->majorVersion = majorVer;
    d->minorVersion = minorVer;
    setValid(true);
}

QString RtspRequestHeader::method() const {
    return d_func()->method;
}

QString RtspRequestHeader::path() const {
    return d_func()->path;
}

int RtspRequestHeader::majorVersion() const {
    return d_func()->majorVersion;
}

int RtspRequestHeader::minorVersion() const {
    return d_func()->minorVersion;
}

QString RtspRequestHeader::toString() const {
    // Concatenated rather than filled into a template: a URI holding "%1" or "%3F" must go out as it stands.
    const RtspRequestHeaderPrivate* d = d_func();
    // The last line end forms the blank line that closes the head; a body, if there is one,
    // follows it.
    return d->method + QLatin1Char(' ') + d->path + QLatin1String(" RTSP/") + QString::number(d->majorVersion) +
           QLatin1Char('.') + QString::number(d->minorVersion) + QLatin1String("\r\n") + RtspHeader::toString() +
           QLatin1String("\r\n");
}

bool RtspRequestHeader::parseLine(const QString& line, int number) {
    if (number != 0)
        return RtspHeader::parseLine(line, number);
    RtspRequestHeaderPrivate* d = d_func();
    // "PLAY  /a RTSP/1.0" becomes three words, as runs of white space shrink to one blank. Method
    // and path are stored before the version is checked, so a refused line still leaves them
    // readable in the invalid header. Words after the third are ignored.
    const QStringList words = line.simplified().split(QLatin1Char(' '));
    if (words.size() >= 1)
        d->method = words.at(0);
    if (words.size() >= 2)
        d->path = words.at(1);
    return words.size() >= 3 && readVersion(words.at(2), &d->majorVersion, &d->minorVersion);
}

RtspRequestHeaderPrivate* RtspRequestHeader::d_func() {
    // The cast holds because each constructor of this class hands the base an
    // RtspRequestHeaderPrivate; a new constructor must do the same.
    return static_cast<RtspRequestHeaderPrivate*>(d_ptr);
}

const RtspRequestHeaderPrivate* RtspRequestHeader::d_func() const {
    return static_cast<const RtspRequestHeaderPrivate*>(d_ptr);
}

// RtspResponseHeader

RtspResponseHeader::RtspResponseHeader()
    : RtspHeader(*new RtspResponseHeaderPrivate, QString()) {
    // Without a status line the reply is not valid; setStatusLine() makes it so.
    setValid(false);
}

RtspResponseHeader::RtspResponseHeader(int code, const QString& text, int majorVer, int minorVer)
    : RtspHeader(*new RtspResponseHeaderPrivate, QString()) {
    setStatusLine(code, text, majorVer, minorVer);
}

RtspResponseHeader::RtspResponseHeader(const QString& str)
    : RtspHeader(*new RtspResponseHeaderPrivate, QString()) {
    // As with requests, parsing waits until the base part is built, so that the status line
    // reaches this class's parseLine().
    parse(str);
}

RtspResponseHeader::RtspResponseHeader(const RtspResponseHeader& other)
    : RtspHeader(*new RtspResponseHeaderPrivate, other) {
    *this = other;
}

RtspResponseHeader& RtspResponseHeader::operator=(const RtspResponseHeader& other) {
    // Lines and validity come from the base; the status-line fields have to be listed here one by
    // one.
    RtspHeader::operator=(other);
    RtspResponseHeaderPrivate* d = d_func();
    const RtspResponseHeaderPrivate* o = other.d_func();
    d->statusCode = o->statusCode;
    d->reasonPhrase = o->reasonPhrase;
    d->majorVersion = o->majorVersion;
    d->minorVersion = o->minorVersion;
    return *this;
}

void RtspResponseHeader::setStatusLine(int code, const QString& text, int majorVer, int minorVer) {
    RtspResponseHeaderPrivate* d = d_func();
    d->statusCode = code;
    d->reasonPhrase = text;
    d->majorVersion = majorVer;
    d->minorVersion = minorVer;
    setValid(true);
}

int RtspResponseHeader::statusCode() const {
    return d_func()->statusCode;
}

QString RtspResponseHeader::reasonPhrase() const {
    return d_func()->reasonPhrase;
}

int RtspResponseHeader::majorVersion() const {
    return d_func()->majorVersion;
}

int RtspResponseHeader::minorVersion() const {
    return d_func()->minorVersion;
}

QString RtspResponseHeader::toString() const {
    const RtspResponseHeaderPrivate* d = d_func();
    // An empty reason phrase still leaves the blank after the code, as in "RTSP/1.0 200 ".
    return QLatin1String("RTSP/") + QString::number(d->majorVersion) + QLatin1Char('.') +
           QString::number(d->minorVersion) + QLatin1Char(' ') + QString::number(d->statusCode) + QLatin1Char(' ') +
           d->reasonPhrase + QLatin1String("\r\n") + RtspHeader::toString() + QLatin1String("\r\n");
}

bool RtspResponseHeader::parseLine(const QString& line, int number) {
    RtspResponseHeaderPrivate* d = d_func();
    if (number == 0) {
        static const int CodeStart = 9;
        const QString status = line.simplified();
        // In "RTSP/1.0 200 OK" the version digits stand at 5 and 7, a blank at 8, and the code
        // starts at 9. The size test comes first because the characters at 6 and 8 are read
        // without a bounds check.
        if (status.size() < CodeStart + 1 || !status.startsWith(QLatin1String("RTSP/")) || !isDigitAt(status, 5) ||
            status.at(6) != QLatin1Char('.') || !isDigitAt(status, 7) || status.at(8) != QLatin1Char(' ') ||
            !isDigitAt(status, CodeStart))
            return false;
        d->majorVersion = digitAt(status, 5);
        d->minorVersion = digitAt(status, 7);
        // For "RTSP/1.0 404 Not Found" the blank is at 12, so the code is the three characters
        // from 9 and the phrase is "Not Found". With no blank after the code, the rest of the line
        // is the code and the phrase is empty.
        const int space = status.indexOf(QLatin1Char(' '), CodeStart);
        const QString code = space < 0 ? status.mid(CodeStart) : status.mid(CodeStart, space - CodeStart);
        d->reasonPhrase = space < 0 ? QString() : status.mid(space + 1);
        // A code that is not a whole number would otherwise read as 0 and pass for a success.
        bool isNumber = false;
        d->statusCode = code.toInt(&isNumber);
        return isNumber;
    }
    // Accepts a phrase that was put on the line after the code, as in "RTSP/1.0 200" followed by
    // "OK". A colon marks an ordinary key-value line instead, and if the status line already had a
    // phrase, a line without a colon is refused.
    if (number == 1 && d->reasonPhrase.isEmpty() && !line.contains(QLatin1Char(':'))) {
        d->reasonPhrase = line;
        return true;
    }
    return RtspHeader::parseLine(line, number);
}

RtspResponseHeaderPrivate* RtspResponseHeader::d_func() {
    // Relies on the constructors of this class passing an RtspResponseHeaderPrivate to the base.
    return static_cast<RtspResponseHeaderPrivate*>(d_ptr);
}

const RtspResponseHeaderPrivate* RtspResponseHeader::d_func() const {
    return static_cast<const RtspResponseHeaderPrivate*>(d_ptr);
}

// Log printers

LogMessage operator<<(LogMessage message, const RtspRequestHeader& header) {
    static const char* const Prefix = "Q: ";
    // Spacing is turned off so that the punctuation joins the values; finishRecord() turns it on
    // again. The prefix opens each line, which tells requests from replies in a mixed log.
    message.nospace();
    message << Prefix << latin1(header.method()).constData() << " " << latin1(loggablePath(header.path())).constData()
            << " RTSP/" << header.majorVersion() << "." << header.minorVersion() << Qt::endl;
    writeLines(message, Prefix, header.values());
    return finishRecord(message, Prefix);
}

LogMessage operator<<(LogMessage message, const RtspResponseHeader& header) {
    static const char* const Prefix = "A: ";
    message.nospace();
    message << Prefix << "RTSP/" << header.majorVersion() << "." << header.minorVersion() << " " << header.statusCode()
            << " " << latin1(header.reasonPhrase()).constData() << Qt::endl;
    // Unlike the request line, the status line holds no URI, so it is printed without a pass
    // through loggablePath().
    writeLines(message, Prefix, header.values());
    return finishRecord(message, Prefix);
}

} // namespace Kestrel
