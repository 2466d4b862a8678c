#pragma once

#include <QByteArray>

namespace Kestrel {

class ChunkedBufferPrivate;

/// A byte queue kept as a list of byte-array chunks: appending stores the caller's array as it is (Qt shares it),
/// reading takes bytes from the front across chunk boundaries. Not thread-safe.
class ChunkedBuffer {
public:
    ChunkedBuffer();
    ChunkedBuffer(const ChunkedBuffer& other);
    ChunkedBuffer& operator=(const ChunkedBuffer& other);
    ~ChunkedBuffer();

    /// Adds `chunk` as the last chunk, also when it is empty.
    void append(const QByteArray& chunk);
    /// Adds a copy of `length` bytes at `data`.
    void append(const char* data, int length);

    /// The unread bytes in all chunks together.
    int size() const;
    bool isEmpty() const { return size() == 0; }
    void clear();

    /// Copies up to `length` bytes from the front without removing them; returns the count copied.
    int copyTo(char* destination, int length) const;
    /// Removes up to `length` bytes from the front; returns the count removed.
    int consume(int length);
    /// Copies and removes up to `length` bytes from the front in one pass; returns the count moved.
    int moveTo(char* destination, int length);

private:
    ChunkedBufferPrivate* d;
};

} // namespace Kestrel
