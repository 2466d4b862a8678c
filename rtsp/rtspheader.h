#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace Kestrel {

class LogMessage;
class RtspHeaderPrivate;
class RtspRequestHeaderPrivate;
class RtspResponseHeaderPrivate;

/// An RTSP header block: "key: value" lines in wire order, keys kept as given and matched without regard to letter
/// case; a key may occur several times. The message body is not part of it. A value type with no lock: one thread at
/// a time, copies are independent.
class RtspHeader {
public:
    /// An empty, valid header.
    RtspHeader();
    /// A valid header that then parses `str`.
    explicit RtspHeader(const QString& str);
    RtspHeader(const RtspHeader& other);
    RtspHeader& operator=(const RtspHeader& other);
    virtual ~RtspHeader();

    /// Whether every parsed line was accepted (and, for the derived types, a request or status line was set).
    bool isValid() const;
    /// Marks the header valid or not.
    void setValid(bool valid);

    /// A copy of all lines in order.
    QList<QPair<QString, QString>> values() const;
    /// Replaces all lines.
    void setValues(const QList<QPair<QString, QString>>& values);
    /// Appends a line, even when the key is present already.
    void addValue(const QString& key, const QString& value);
    /// Replaces the value of the first matching line, which keeps its key and place; appends when none matches.
    void setValue(const QString& key, const QString& value);
    /// The value of the first matching line; null when none matches.
    QString value(const QString& key) const;
    /// The values of every matching line, in order.
    QStringList allValues(const QString& key) const;
    /// Whether any line matches.
    bool hasKey(const QString& key) const;
    /// Each distinct key once, in the letter case and order of its first appearance.
    QStringList keys() const;
    /// Removes the first matching line.
    void removeValue(const QString& key);
    /// Removes every matching line.
    void removeAllValues(const QString& key);

    /// Whether there is a "content-length" line.
    bool hasContentLength() const;
    /// The "content-length" value as an unsigned decimal number; 0 when missing or not such a number.
    uint contentLength() const;
    /// Sets "content-length" in decimal.
    void setContentLength(int len);
    /// Whether there is a "content-type" line.
    bool hasContentType() const;
    /// The media type of "content-type", without parameters after ';'; null when empty.
    QString contentType() const;
    /// Sets "content-type".
    void setContentType(const QString& type);

    /// The lines, each "key: value\r\n"; empty for a header that is not valid.
    virtual QString toString() const;
    /// The protocol's major version.
    virtual int majorVersion() const = 0;
    /// The protocol's minor version.
    virtual int minorVersion() const = 0;

    /// Parses a header block (lines ended by "\r\n" or "\n", folded lines joined); false and not valid at the first
    /// refused line, whose followers are not read.
    bool parse(const QString& str);

protected:
    /// Parses one logical line; the base reads "key: value".
    virtual bool parseLine(const QString& line, int number);

    RtspHeader(RtspHeaderPrivate& dd, const QString& str);
    RtspHeader(RtspHeaderPrivate& dd, const RtspHeader& other);

    RtspHeaderPrivate* d_ptr;
};

/// A request: request line ("METHOD path RTSP/x.y") and header lines.
class RtspRequestHeader : public RtspHeader {
public:
    /// An empty request header; not valid.
    RtspRequestHeader();
    /// A valid request header with no lines.
    RtspRequestHeader(const QString& method, const QString& path, int majorVer, int minorVer);
    /// Parses `str` by the request rules.
    explicit RtspRequestHeader(const QString& str);
    RtspRequestHeader(const RtspRequestHeader& other);
    RtspRequestHeader& operator=(const RtspRequestHeader& other);

    /// Sets the request line and makes the header valid.
    void setRequest(const QString& method, const QString& path, int majorVer, int minorVer);
    /// The method, such as "SETUP".
    QString method() const;
    /// The request URI, as it goes on the wire.
    QString path() const;
    int majorVersion() const override;
    int minorVersion() const override;
    /// Request line, header lines and the closing empty line; the request line is written even when not valid.
    QString toString() const override;

protected:
    bool parseLine(const QString& line, int number) override;

private:
    RtspRequestHeaderPrivate* d_func();
    const RtspRequestHeaderPrivate* d_func() const;
};

/// A reply: status line ("RTSP/x.y code reason") and header lines.
class RtspResponseHeader : public RtspHeader {
public:
    /// An empty reply header; not valid.
    RtspResponseHeader();
    /// A valid header with the given status line.
    RtspResponseHeader(int code, const QString& text, int majorVer, int minorVer);
    /// Parses `str` by the reply rules.
    explicit RtspResponseHeader(const QString& str);
    RtspResponseHeader(const RtspResponseHeader& other);
    RtspResponseHeader& operator=(const RtspResponseHeader& other);

    /// Sets the status line and makes the header valid.
    void setStatusLine(int code, const QString& text, int majorVer, int minorVer);
    /// The status code.
    int statusCode() const;
    /// The reason phrase; empty when the reply has none.
    QString reasonPhrase() const;
    int majorVersion() const override;
    int minorVersion() const override;
    /// Status line, header lines and the closing empty line.
    QString toString() const override;

protected:
    bool parseLine(const QString& line, int number) override;

private:
    RtspResponseHeaderPrivate* d_func();
    const RtspResponseHeaderPrivate* d_func() const;
};

/// Writes a request head as lines prefixed "Q: " (a password in the request URI left out); the record ends with the
/// prefix and one blank, ready for what the caller streams next.
LogMessage operator<<(LogMessage message, const RtspRequestHeader& header);
/// Writes a reply head as lines prefixed "A: ", ending as the request printer does.
LogMessage operator<<(LogMessage message, const RtspResponseHeader& header);

} // namespace Kestrel
