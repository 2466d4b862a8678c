#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

namespace Kestrel {

/// A readable byte source, sequential or random access: the reading half of a read-only device without an internal
/// buffer. Nothing here waits: a consumer opens the source, waits with `waitForReadyRead`, takes bytes with `read`,
/// `readAll` or `readData` while `atEnd()` is false, then closes it. Driven by one consumer thread at a time.
class AbstractSource : public QObject {
    Q_OBJECT
public:
    explicit AbstractSource(QObject* parent = nullptr);
    ~AbstractSource() override;

    /// Marks the source open; subclasses call it last, once their own opening succeeded.
    virtual bool open();
    /// Marks the source closed.
    virtual void close();
    /// Whether the source is open.
    virtual bool isOpen() const;
    /// Whether all data have been delivered.
    virtual bool atEnd() const = 0;
    /// Bytes that `readData` could deliver now.
    virtual qint64 bytesAvailable() const = 0;
    /// The total length; 0 when unknown.
    virtual qint64 size() const = 0;
    /// Whether the source can only be read in order.
    virtual bool isSequential() const = 0;
    /// Moves the read position to the absolute offset `pos`.
    virtual bool seek(qint64 pos) = 0;
    /// Copies bytes without consuming them; the base has no look-ahead and returns -1.
    virtual qint64 peek(char* data, qint64 maxSize);
    /// The absolute read position.
    virtual qint64 pos() const = 0;
    /// Waits until data can be read, for at most `msecs` (-1: no limit).
    virtual bool waitForReadyRead(int msecs) = 0;
    /// Resizes the receive buffer; the base has none and returns false.
    virtual bool setBufferSize(int size);
    /// Copies at most `maxSize` bytes that are available now, without waiting. 0: nothing now or the end; -1: closed,
    /// ended or failed.
    virtual qint64 readData(char* data, qint64 maxSize) = 0;
    /// Whether the transfer broke before its end, or stalled, and was given up: the rest never comes.
    virtual bool isCutForGood() const { return false; }

    /// The bytes of what is available now, at most `maxSize`; empty when nothing could be read.
    QByteArray read(qint64 maxSize);
    /// All bytes that the source can deliver now.
    QByteArray readAll();
    /// `waitForReadyRead(-1)`.
    bool waitForReadyRead();
    /// Records the text of the last failure.
    void setErrorString(const QString& text);

private:
    QByteArray readInSteps(qint64 maxSize);

    QString m_errorString;
    bool m_open = false;
};

} // namespace Kestrel
