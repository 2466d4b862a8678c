#include "sources/httpheader.h"

#include "core/log.h"
#include "sources/httpheader_p.h"

#include <QDebug>

namespace Kestrel {

namespace {

// A key or value with a line break would split into extra header lines when written.
bool isSafeLine(const QString& key, const QString& value) {
    auto breaks = [](const QString& s) { return s.contains(QLatin1Char('\r')) || s.contains(QLatin1Char('\n')); };
    if (!breaks(key) && !breaks(value))
        return true;
    // The key is percent-encoded for the log, otherwise its line break would split the log entry
    // as well.
    KLOG(Warning, Source) << "dropping header line with a line break in it:" << key.toLatin1().toPercentEncoding();
    return false;
}

// ASCII digits only; QChar's own test also accepts the digits of other scripts.
bool isDigit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

} // namespace

HttpHeader::HttpHeader()
    : d_ptr(new HttpHeaderPrivate(this)) {}

HttpHeader::HttpHeader(const QString& str)
    : d_ptr(new HttpHeaderPrivate(this)) {
    parse(str);
}

HttpHeader::HttpHeader(const HttpHeader& other)
    : d_ptr(new HttpHeaderPrivate(this)) {
    // Each header has its own private object. Lines and validity are copied into it, the pointer
    // itself is not shared.
    d_ptr->lines = other.d_ptr->lines;
    d_ptr->valid = other.d_ptr->valid;
}

HttpHeader::HttpHeader(HttpHeaderPrivate& dd, const QString& str)
    : d_ptr(&dd) {
    // Called from a subclass constructor: its parseLine is not yet in place, so the subclass parses itself.
    Q_UNUSED(str);
}

HttpHeader::HttpHeader(HttpHeaderPrivate& dd, const HttpHeader& other)
    : d_ptr(&dd) {
    // The subclass copy constructors come through here with their own private object. They copy
    // their start line fields themselves afterwards.
    d_ptr->lines = other.d_ptr->lines;
    d_ptr->valid = other.d_ptr->valid;
}

HttpHeader& HttpHeader::operator=(const HttpHeader& other) {
    if (this == &other)
        return *this;
    d_ptr->lines = other.d_ptr->lines;
    d_ptr->valid = other.d_ptr->valid;
    return *this;
}

HttpHeader::~HttpHeader() {
    delete d_ptr;
}

// A key or value with a line break is dropped with a warning, and whatever was stored under the
// key before stays.
void HttpHeader::setValue(const QString& key, const QString& value) {
    if (!isSafeLine(key, value))
        return;
    d_ptr->lines.set(key, value);
}

void HttpHeader::addValue(const QString& key, const QString& value) {
    if (isSafeLine(key, value))
        d_ptr->lines.add(key, value);
}

void HttpHeader::setValues(const QList<QPair<QString, QString>>& values) {
    d_ptr->lines.lines = values;
}

QList<QPair<QString, QString>> HttpHeader::values() const {
    return d_ptr->lines.lines;
}

QString HttpHeader::value(const QString& key) const {
    return d_ptr->lines.value(key);
}

QStringList HttpHeader::allValues(const QString& key) const {
    return d_ptr->lines.allValues(key);
}

bool HttpHeader::hasKey(const QString& key) const {
    return d_ptr->lines.has(key);
}

QStringList HttpHeader::keys() const {
    return d_ptr->lines.keys();
}

void HttpHeader::removeValue(const QString& key) {
    d_ptr->lines.remove(key);
}

void HttpHeader::removeAllValues(const QString& key) {
    d_ptr->lines.removeAll(key);
}

bool HttpHeader::hasContentLength() const {
    return hasKey(QStringLiteral("content-length"));
}

uint HttpHeader::contentLength() const {
    return d_ptr->lines.contentLength();
}

void HttpHeader::setContentLength(int len) {
    setValue(QStringLiteral("content-length"), QString::number(len));
}

bool HttpHeader::hasContentType() const {
    return hasKey(QStringLiteral("content-type"));
}

QString HttpHeader::contentType() const {
    return d_ptr->lines.mediaType();
}

void HttpHeader::setContentType(const QString& type) {
    setValue(QStringLiteral("content-type"), type);
}

bool HttpHeader::isValid() const {
    return d_ptr->valid;
}

void HttpHeader::setValid(bool valid) {
    // Changes the flag alone; the stored lines are kept and appear in toString() again once the
    // flag is set.
    d_ptr->valid = valid;
}

// An invalid header yields a null string even if it has lines.
QString HttpHeader::toString() const {
    return isValid() ? d_ptr->lines.text() : QString();
}

// Appends the lines found in the text to those already stored. It stops at the first line that
// does not parse and marks the header invalid, while the lines before it remain.
bool HttpHeader::parse(const QString& str) {
    const int lf = str.indexOf(QLatin1Char('\n'));
    // The first line break decides for the whole text: "\r\n" or a bare "\n".
    const bool crlf = lf > 0 && str.at(lf - 1) == QLatin1Char('\r');
    const QStringList parts = crlf ? str.trimmed().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)
                                   : str.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QStringList lines;
    for (const QString& part : parts) {
        // A line that begins with white space continues the one before: "A: b" followed by " c"
        // becomes "A: b c". With no line before it, it is ignored. Empty parts were skipped in the
        // split, so at(0) exists.
        if (part.at(0).isSpace()) {
            if (!lines.isEmpty())
                lines.last() += QLatin1Char(' ') + part.trimmed();
        } else {
            lines.append(part);
        }
    }
    for (int i = 0; i < lines.size(); ++i) {
        // The number counts lines after joining, so 0 is the start line in the subclasses.
        if (!parseLine(lines.at(i), i)) {
            d_ptr->valid = false;
            return false;
        }
    }
    return true;
}

bool HttpHeader::parseLine(const QString& line, int number) {
    Q_UNUSED(number);
    const int colon = line.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return false;
    // Received lines are kept as they came; only lines the library writes are checked for line breaks.
    d_ptr->lines.lines.append(qMakePair(line.left(colon).trimmed(), line.mid(colon + 1).trimmed()));
    return true;
}

// ---- request

HttpRequestHeader::HttpRequestHeader()
    : HttpHeader(*new HttpRequestHeaderPrivate(this)) {
    // Stays invalid until setRequest() supplies a request line.
    setValid(false);
}

HttpRequestHeader::HttpRequestHeader(const QString& method, const QString& path, int majorVer, int minorVer)
    : HttpHeader(*new HttpRequestHeaderPrivate(this)) {
    setRequest(method, path, majorVer, minorVer);
}

HttpRequestHeader::HttpRequestHeader(const QString& str)
    : HttpHeader(*new HttpRequestHeaderPrivate(this)) {
    // By now the object is a HttpRequestHeader, so parse() reaches the parseLine of this class.
    if (!str.isEmpty())
        parse(str);
}

HttpRequestHeader::HttpRequestHeader(const HttpRequestHeader& other)
    : HttpHeader(*new HttpRequestHeaderPrivate(this), other) {
    d_func()->f = other.d_func()->f;
}

HttpRequestHeader& HttpRequestHeader::operator=(const HttpRequestHeader& other) {
    // The base copies lines and validity, the request line fields follow here.
    HttpHeader::operator=(other);
    d_func()->f = other.d_func()->f;
    return *this;
}

HttpRequestHeaderPrivate* HttpRequestHeader::d_func() {
    // The cast holds because each constructor of this class hands a HttpRequestHeaderPrivate to
    // the base.
    return static_cast<HttpRequestHeaderPrivate*>(d_ptr);
}

const HttpRequestHeaderPrivate* HttpRequestHeader::d_func() const {
    return static_cast<const HttpRequestHeaderPrivate*>(d_ptr);
}

// Sets the request line and makes the header valid. Lines stored earlier are kept.
void HttpRequestHeader::setRequest(const QString& method, const QString& path, int majorVer, int minorVer) {
    auto* d = d_func();
    d->valid = true;
    d->f.method = method;
    d->f.path = path;
    d->f.majorVersion = majorVer;
    d->f.minorVersion = minorVer;
}

QString HttpRequestHeader::method() const {
    return d_func()->f.method;
}

QString HttpRequestHeader::path() const {
    return d_func()->f.path;
}

int HttpRequestHeader::majorVersion() const {
    return d_func()->f.majorVersion;
}

int HttpRequestHeader::minorVersion() const {
    return d_func()->f.minorVersion;
}

QString HttpRequestHeader::toString() const {
    const auto* d = d_func();
    // Gives "GET /a HTTP/1.1", the stored lines and the blank line that ends a header. The call
    // names the base class explicitly, as an unqualified one would recurse. In an invalid header
    // the stored lines are left out.
    return d->f.method + QLatin1Char(' ') + d->f.path + QLatin1String(" HTTP/") + QString::number(d->f.majorVersion) +
           QLatin1Char('.') + QString::number(d->f.minorVersion) + QLatin1String("\r\n") + HttpHeader::toString() +
           QLatin1String("\r\n");
}

bool HttpRequestHeader::parseLine(const QString& line, int number) {
    if (number != 0)
        return HttpHeader::parseLine(line, number);
    auto* d = d_func();
    const QStringList words = line.simplified().split(QLatin1Char(' '));
    d->f.method = words.value(0);
    if (words.size() >= 2)
        d->f.path = words.at(1);
    if (words.size() < 3)
        return false;
    const QString& version = words.at(2);
    // In "HTTP/1.1" the digits stand at 5 and 7 and the dot at 6. The size is tested first so that
    // these positions exist.
    if (version.size() < 8 || !version.startsWith(QLatin1String("HTTP/")) || !isDigit(version.at(5)) ||
        version.at(6) != QLatin1Char('.') || !isDigit(version.at(7)))
        return false;
    d->f.majorVersion = version.at(5).digitValue();
    d->f.minorVersion = version.at(7).digitValue();
    return true;
}

// ---- response

HttpResponseHeader::HttpResponseHeader()
    : HttpHeader(*new HttpResponseHeaderPrivate(this)) {
    // Stays invalid until setStatusLine() supplies a status.
    setValid(false);
}

HttpResponseHeader::HttpResponseHeader(int code, const QString& text, int majorVer, int minorVer)
    : HttpHeader(*new HttpResponseHeaderPrivate(this)) {
    setStatusLine(code, text, majorVer, minorVer);
}

HttpResponseHeader::HttpResponseHeader(const QString& str)
    : HttpHeader(*new HttpResponseHeaderPrivate(this)) {
    if (!str.isEmpty())
        parse(str);
}

HttpResponseHeader::HttpResponseHeader(const HttpResponseHeader& other)
    : HttpHeader(*new HttpResponseHeaderPrivate(this), other) {
    d_func()->f = other.d_func()->f;
}

HttpResponseHeader& HttpResponseHeader::operator=(const HttpResponseHeader& other) {
    HttpHeader::operator=(other);
    d_func()->f = other.d_func()->f;
    return *this;
}

HttpResponseHeaderPrivate* HttpResponseHeader::d_func() {
    // Holds for the same reason as in the request: the constructors of this class create the
    // matching private type.
    return static_cast<HttpResponseHeaderPrivate*>(d_ptr);
}

const HttpResponseHeaderPrivate* HttpResponseHeader::d_func() const {
    return static_cast<const HttpResponseHeaderPrivate*>(d_ptr);
}

// Sets the status line and makes the header valid, leaving the stored lines alone.
void HttpResponseHeader::setStatusLine(int code, const QString& text, int majorVer, int minorVer) {
    auto* d = d_func();
    d->valid = true;
    d->f.statusCode = code;
    d->f.reasonPhrase = text;
    d->f.majorVersion = majorVer;
    d->f.minorVersion = minorVer;
}

int HttpResponseHeader::statusCode() const {
    return d_func()->f.statusCode;
}

QString HttpResponseHeader::reasonPhrase() const {
    return d_func()->f.reasonPhrase;
}

int HttpResponseHeader::majorVersion() const {
    return d_func()->f.majorVersion;
}

int HttpResponseHeader::minorVersion() const {
    return d_func()->f.minorVersion;
}

QString HttpResponseHeader::toString() const {
    // Concatenated, not filled with arg(): a "%1" in the reason phrase must stay as it is.
    const auto* d = d_func();
    return QLatin1String("HTTP/") + QString::number(d->f.majorVersion) + QLatin1Char('.') +
           QString::number(d->f.minorVersion) + QLatin1Char(' ') + QString::number(d->f.statusCode) + QLatin1Char(' ') +
           d->f.reasonPhrase + QLatin1String("\r\n") + HttpHeader::toString() + QLatin1String("\r\n");
}

bool HttpResponseHeader::parseLine(const QString& line, int number) {
    if (number != 0)
        return HttpHeader::parseLine(line, number);
    // Runs of white space are reduced to single blanks, which the fixed positions below rely on.
    const QString status = line.simplified();
    // The shortest line accepted is like "HTTP/1.1 2", ten characters up to the first digit of the
    // status.
    if (status.size() < 10)
        return false;
    if (!status.startsWith(QLatin1String("HTTP/")) || !isDigit(status.at(5)) || status.at(6) != QLatin1Char('.') ||
        !isDigit(status.at(7)) || status.at(8) != QLatin1Char(' ') || !isDigit(status.at(9)))
        return false;
    auto* d = d_func();
    d->f.majorVersion = status.at(5).digitValue();
    d->f.minorVersion = status.at(7).digitValue();
    // In "HTTP/1.1 404 Not Found" the search from 9 finds the blank at 12: the three characters
    // from 9 on give 404, and the text from 13 on is the reason phrase. A status that is not a
    // number, such as "2x0", becomes 0.
    const int space = status.indexOf(QLatin1Char(' '), 9);
    if (space >= 0) {
        d->f.statusCode = status.mid(9, space - 9).toInt();
        d->f.reasonPhrase = status.mid(space + 1);
    } else {
        d->f.statusCode = status.mid(9).toInt();
        // "HTTP/1.1 200" has no phrase. The phrase is set to null, so one from an earlier parse
        // does not linger.
        d->f.reasonPhrase = QString();
    }
    return true;
}

// ---- printers

namespace {

QString latin1(const QString& text) {
    // The round trip keeps Latin-1 characters as they are; characters beyond that range do not
    // survive it.
    return QString::fromLatin1(text.toLatin1());
}

QString firstLine(const HttpRequestHeader& header) {
    return QLatin1String("HTTP Q: ") + latin1(header.method()) + QLatin1Char(' ') + latin1(header.path()) +
           QLatin1String(" HTTP/") + QString::number(header.majorVersion()) + QLatin1Char('.') +
           QString::number(header.minorVersion());
}

QString firstLine(const HttpResponseHeader& header) {
    return QLatin1String("HTTP A: HTTP/") + QString::number(header.majorVersion()) + QLatin1Char('.') +
           QString::number(header.minorVersion()) + QLatin1Char(' ') + QString::number(header.statusCode()) +
           QLatin1Char(' ') + latin1(header.reasonPhrase());
}

// The printed block without the final blank that the stream adds.
template <typename Header>
QString printed(const Header& header, const char* prefix) {
    // A request with one line prints as "HTTP Q: GET / HTTP/1.1", then "HTTP Q: Host: h", then a
    // bare prefix that stands for the blank line ending the header.
    QString text = firstLine(header) + QLatin1Char('\n');
    for (const auto& line : header.values())
        text +=
            QLatin1String(prefix) + latin1(line.first) + QLatin1String(": ") + latin1(line.second) + QLatin1Char('\n');
    return text + QLatin1String(prefix);
}

// Shared by both kinds of stream. The whole block goes out as a single piece with automatic blanks
// switched off, and space() switches them on again for whatever the caller prints next.
template <typename Stream, typename Header>
Stream print(Stream stream, const Header& header, const char* prefix) {
    stream.nospace() << printed(header, prefix).toLatin1().constData();
    stream.space();
    return stream;
}

} // namespace

LogMessage operator<<(LogMessage message, const HttpRequestHeader& header) {
    // The prefix has to match the one in firstLine, so that all lines of the block start alike:
    // "HTTP Q: " for requests and "HTTP A: " for responses.
    return print(message, header, "HTTP Q: ");
}

LogMessage operator<<(LogMessage message, const HttpResponseHeader& header) {
    return print(message, header, "HTTP A: ");
}

QDebug operator<<(QDebug debug, const HttpRequestHeader& header) {
    return print(debug, header, "HTTP Q: ");
}

QDebug operator<<(QDebug debug, const HttpResponseHeader& header) {
    return print(debug, header, "HTTP A: ");
}

} // namespace Kestrel
