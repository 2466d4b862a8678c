/*
 * Puts one walk over the chunk list behind the three ways of reading: copyTo() copies, consume()
 * removes and moveTo() does both, each by the arguments it hands to take(). Appending adds to the
 * cached size and a removing take() subtracts from it, so size() needs no walk.
 */
#include "core/chunkedbuffer.h"

#include "core/chunkedbuffer_p.h"

#include <cstring>

namespace Kestrel {

ChunkedBuffer::ChunkedBuffer()
    : d(new ChunkedBufferPrivate) {}

ChunkedBuffer::ChunkedBuffer(const ChunkedBuffer& other)
    : d(new ChunkedBufferPrivate) {
    *this = other;
}

ChunkedBuffer& ChunkedBuffer::operator=(const ChunkedBuffer& other) {
    if (this != &other)
        *d = *other.d;
    return *this;
}

ChunkedBuffer::~ChunkedBuffer() {
    delete d;
}

void ChunkedBuffer::append(const QByteArray& chunk) {
    d->chunks.push_back(chunk);
    d->size += chunk.size();
}

void ChunkedBuffer::append(const char* data, int length) {
    append(QByteArray(data, length));
}

int ChunkedBuffer::size() const {
    return d->size;
}

void ChunkedBuffer::clear() {
    d->chunks.clear();
    d->offset = 0;
    d->size = 0;
}

int ChunkedBuffer::copyTo(char* destination, int length) const {
    return d->take(destination, length, false);
}

int ChunkedBuffer::consume(int length) {
    return d->take(nullptr, length, true);
}

int ChunkedBuffer::moveTo(char* destination, int length) {
    return d->take(destination, length, true);
}

// With chunks of 4 and 6 bytes and offset 1, taking 5 bytes uses the 3 left in the first and 2 of
// the second; removal then erases the first chunk and sets the offset to 2.
int ChunkedBufferPrivate::take(char* destination, int length, bool remove) {
    int wanted = length;
    int start = offset;
    auto chunk = chunks.begin();
    while (chunk != chunks.end() && wanted > 0) {
        const int readable = chunk->size() - start;
        const int count = qMin(wanted, readable);
        if (destination) {
            std::memcpy(destination, chunk->constData() + start, std::size_t(count));
            destination += count;
        }
        wanted -= count;
        if (count < readable) {
            start += count;
            break;
        }
        // Only the first chunk can be partly read, so later ones start at 0. An empty chunk passes
        // through here too, with a count of 0.
        start = 0;
        ++chunk;
    }
    // A negative length skips the loop and must count as nothing taken.
    const int taken = length > 0 ? length - wanted : 0;
    if (remove) {
        chunks.erase(chunks.begin(), chunk);
        offset = start;
        size -= taken;
    }
    return taken;
}

} // namespace Kestrel
