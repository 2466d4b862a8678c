#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

class QDebug;

namespace Kestrel {

class LogMessage;
class HttpHeaderPrivate;
class HttpRequestHeaderPrivate;
class HttpResponseHeaderPrivate;

/// An HTTP header block: ordered "key: value" lines, keys matched without regard to letter case. The wire format
/// written and accepted by the library's own HTTP clients. A value type with no I/O and no lock; one thread at a time.
class HttpHeader {
public:
    /// An empty, valid header.
    HttpHeader();
    /// A valid header that then parses `str`.
    explicit HttpHeader(const QString& str);
    HttpHeader(const HttpHeader& other);
    HttpHeader& operator=(const HttpHeader& other);
    virtual ~HttpHeader();

    /// Replaces the value of the first matching line in place, or appends the line. A key or value holding CR or LF
    /// would put extra lines on the wire: such a line is refused with a warning.
    void setValue(const QString& key, const QString& value);
    /// Appends a line without looking for duplicates; CR or LF in it is refused as in `setValue`.
    void addValue(const QString& key, const QString& value);
    /// Replaces all lines.
    void setValues(const QList<QPair<QString, QString>>& values);
    /// A copy of all lines in order.
    QList<QPair<QString, QString>> values() const;
    /// The value of the first matching line; null when none matches.
    QString value(const QString& key) const;
    /// The values of every matching line, in order.
    QStringList allValues(const QString& key) const;
    /// Whether any line matches.
    bool hasKey(const QString& key) const;
    /// One entry per distinct key, in the order and letter case of its first appearance.
    QStringList keys() const;
    /// Removes the first matching line.
    void removeValue(const QString& key);
    /// Removes every matching line.
    void removeAllValues(const QString& key);

    /// Whether there is a "content-length" line.
    bool hasContentLength() const;
    /// The "content-length" value as an unsigned 32-bit number; 0 when missing or not such a number.
    uint contentLength() const;
    /// Sets "content-length" in decimal.
    void setContentLength(int len);
    /// Whether there is a "content-type" line.
    bool hasContentType() const;
    /// The media type of "content-type" without its parameters; null when empty.
    QString contentType() const;
    /// Sets "content-type".
    void setContentType(const QString& type);

    /// Whether the header is valid.
    bool isValid() const;
    /// Marks the header valid or not.
    void setValid(bool valid);

    /// The lines, each "key: value\r\n"; empty for an invalid header.
    virtual QString toString() const;
    /// The protocol's major version.
    virtual int majorVersion() const = 0;
    /// The protocol's minor version.
    virtual int minorVersion() const = 0;

    /// Parses a header block; false (and invalid) at the first refused line.
    bool parse(const QString& str);

protected:
    /// Parses one folded line; the base reads "key: value".
    virtual bool parseLine(const QString& line, int number);

    HttpHeader(HttpHeaderPrivate& dd, const QString& str = QString());
    HttpHeader(HttpHeaderPrivate& dd, const HttpHeader& other);

    HttpHeaderPrivate* d_ptr;

private:
    HttpHeaderPrivate* d_func() { return d_ptr; }
    const HttpHeaderPrivate* d_func() const { return d_ptr; }
};

/// A request header: request line and header lines.
class HttpRequestHeader : public HttpHeader {
public:
    /// An invalid, empty request header.
    HttpRequestHeader();
    /// A valid request header with no lines.
    HttpRequestHeader(const QString& method, const QString& path, int majorVer = 1, int minorVer = 1);
    /// Parses `str` by the request rules.
    explicit HttpRequestHeader(const QString& str);
    HttpRequestHeader(const HttpRequestHeader& other);
    HttpRequestHeader& operator=(const HttpRequestHeader& other);

    /// Sets the request line and makes the header valid.
    void setRequest(const QString& method, const QString& path, int majorVer = 1, int minorVer = 1);
    /// The method, such as "GET".
    QString method() const;
    /// The request target.
    QString path() const;
    int majorVersion() const override;
    int minorVersion() const override;
    /// Request line, header lines and the closing empty line.
    QString toString() const override;

protected:
    bool parseLine(const QString& line, int number) override;

private:
    HttpRequestHeaderPrivate* d_func();
    const HttpRequestHeaderPrivate* d_func() const;
};

/// A response header: status line and header lines.
class HttpResponseHeader : public HttpHeader {
public:
    /// An invalid response header.
    HttpResponseHeader();
    /// A valid header with the given status line.
    HttpResponseHeader(int code, const QString& text = QString(), int majorVer = 1, int minorVer = 1);
    /// Parses `str` by the response rules.
    explicit HttpResponseHeader(const QString& str);
    HttpResponseHeader(const HttpResponseHeader& other);
    HttpResponseHeader& operator=(const HttpResponseHeader& other);

    /// Sets the status line and makes the header valid.
    void setStatusLine(int code, const QString& text = QString(), int majorVer = 1, int minorVer = 1);
    /// The status code; 0 for a status text that is not a number.
    int statusCode() const;
    /// The reason phrase; null when the status line has none.
    QString reasonPhrase() const;
    int majorVersion() const override;
    int minorVersion() const override;
    /// Status line, header lines and the closing empty line.
    QString toString() const override;

protected:
    bool parseLine(const QString& line, int number) override;

private:
    HttpResponseHeaderPrivate* d_func();
    const HttpResponseHeaderPrivate* d_func() const;
};

/// Header printers for logs: one "HTTP Q: " (request) or "HTTP A: " (response) line per header line.
LogMessage operator<<(LogMessage message, const HttpRequestHeader& header);
LogMessage operator<<(LogMessage message, const HttpResponseHeader& header);
QDebug operator<<(QDebug debug, const HttpRequestHeader& header);
QDebug operator<<(QDebug debug, const HttpResponseHeader& header);

} // namespace Kestrel
