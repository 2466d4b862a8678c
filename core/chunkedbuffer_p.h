#pragma once

#include <QByteArray>

#include <list>

namespace Kestrel {

class ChunkedBufferPrivate {
public:
    int size = 0;   // unread bytes of all chunks
    int offset = 0; // bytes already taken from the first chunk
    std::list<QByteArray> chunks;

    /// Walks the chunks from the front, copying into `destination` when it is not null and removing what was taken
    /// when `remove` is set; returns the count taken.
    int take(char* destination, int length, bool remove);
};

} // namespace Kestrel
