/*
 * Provides the shared parts of byte streams and a stream over memory. Read and Write repeat the
 * partial calls a concrete stream implements until the whole count is done, and the integer
 * helpers build on them in big-endian order. The memory stream keeps one position for both reading
 * and writing, over a buffer it owns or one it borrows.
 */
#include "mp4/bytestream.h"

#include <cstring>

AP4_Result AP4_ByteStream::SeekBackward() {
    return AP4_ERROR_NOT_SUPPORTED;
}

// The position is set even though the call fails, so the caller does not see an uninitialised
// value.
AP4_Result AP4_ByteStream::SkipSegment(AP4_Position& next) {
    next = 0;
    return AP4_ERROR_NOT_SUPPORTED;
}

void AP4_ByteStream::AddReference() {
    ++m_referenceCount;
}

// The object may be gone when this returns, so the caller must not use it again unless it holds
// another reference.
void AP4_ByteStream::Release() {
    if (--m_referenceCount == 0) {
        delete this;
    }
}

// A failure partway leaves the position after the bytes already taken. A count of 0 succeeds
// without calling the stream.
AP4_Result AP4_ByteStream::Read(void* buffer, AP4_Size bytesToRead) {
    auto* out = static_cast<AP4_UI08*>(buffer);
    while (bytesToRead) {
        AP4_Size bytesRead = 0;
        const AP4_Result result = ReadPartial(out, bytesToRead, bytesRead);
        if (AP4_FAILED(result)) {
            return result;
        }
        // Success with no bytes counts as the end; without this test the loop would not finish.
        if (bytesRead == 0) {
            return AP4_ERROR_EOS;
        }
        out += bytesRead;
        bytesToRead -= bytesRead;
    }
    return AP4_SUCCESS;
}

AP4_Result AP4_ByteStream::Write(const void* buffer, AP4_Size bytesToWrite) {
    auto* in = static_cast<const AP4_UI08*>(buffer);
    while (bytesToWrite) {
        AP4_Size bytesWritten = 0;
        const AP4_Result result = WritePartial(in, bytesToWrite, bytesWritten);
        if (AP4_FAILED(result)) {
            return result;
        }
        // A sink that accepts nothing without reporting an error would otherwise keep the loop
        // going forever.
        if (bytesWritten == 0) {
            return AP4_ERROR_WRITE_FAILED;
        }
        in += bytesWritten;
        bytesToWrite -= bytesWritten;
    }
    return AP4_SUCCESS;
}

namespace {

// The value is assigned only after all its bytes arrived. The raw array limits the count to 8. The
// bytes 01 02 03 read as 0x010203.
template <typename T>
AP4_Result readBigEndian(AP4_ByteStream& stream, T& value, unsigned bytes) {
    AP4_UI08 raw[8];
    const AP4_Result result = stream.Read(raw, bytes);
    if (AP4_FAILED(result)) {
        return result;
    }
    AP4_UI64 v = 0;
    for (unsigned i = 0; i < bytes; ++i) {
        v = (v << 8) | raw[i];
    }
    value = static_cast<T>(v);
    return AP4_SUCCESS;
}

// Writes the low bytes of the value, so a 24-bit write of 0x12345678 puts out 34 56 78.
AP4_Result writeBigEndian(AP4_ByteStream& stream, AP4_UI64 value, unsigned bytes) {
    AP4_UI08 raw[8];
    for (unsigned i = 0; i < bytes; ++i) {
        raw[bytes - 1 - i] = AP4_UI08(value >> (8 * i));
    }
    return stream.Write(raw, bytes);
}

} // namespace

AP4_Result AP4_ByteStream::ReadUI08(AP4_UI08& value) {
    return readBigEndian(*this, value, 1);
}
AP4_Result AP4_ByteStream::ReadUI16(AP4_UI16& value) {
    return readBigEndian(*this, value, 2);
}
AP4_Result AP4_ByteStream::ReadUI24(AP4_UI32& value) {
    return readBigEndian(*this, value, 3);
}
AP4_Result AP4_ByteStream::ReadUI32(AP4_UI32& value) {
    return readBigEndian(*this, value, 4);
}
AP4_Result AP4_ByteStream::ReadUI64(AP4_UI64& value) {
    return readBigEndian(*this, value, 8);
}
AP4_Result AP4_ByteStream::WriteUI08(AP4_UI08 value) {
    return writeBigEndian(*this, value, 1);
}
AP4_Result AP4_ByteStream::WriteUI16(AP4_UI16 value) {
    return writeBigEndian(*this, value, 2);
}
AP4_Result AP4_ByteStream::WriteUI24(AP4_UI32 value) {
    return writeBigEndian(*this, value, 3);
}
AP4_Result AP4_ByteStream::WriteUI32(AP4_UI32 value) {
    return writeBigEndian(*this, value, 4);
}
AP4_Result AP4_ByteStream::WriteUI64(AP4_UI64 value) {
    return writeBigEndian(*this, value, 8);
}

// Moves by seeking, so it is bound by the stream's own limits: a memory stream refuses to go past
// its data size.
AP4_Result AP4_ByteStream::Skip(AP4_LargeSize count) {
    AP4_Position position = 0;
    const AP4_Result result = Tell(position);
    if (AP4_FAILED(result)) {
        return result;
    }
    return Seek(position + count);
}

// The stream starts with this many zero bytes as data and its position at 0, so the first writes
// replace them instead of appending.
AP4_MemoryByteStream::AP4_MemoryByteStream(AP4_Size size)
    : m_buffer(new AP4_DataBuffer(size))
    , m_ownsBuffer(true) {
    m_buffer->SetDataSize(size);
    if (size) {
        std::memset(m_buffer->UseData(), 0, size);
    }
}

AP4_MemoryByteStream::AP4_MemoryByteStream(const AP4_UI08* buffer, AP4_Size size)
    : m_buffer(new AP4_DataBuffer(buffer, size))
    , m_ownsBuffer(true) {}

AP4_MemoryByteStream::AP4_MemoryByteStream(AP4_DataBuffer& buffer)
    : m_buffer(&buffer)
    , m_ownsBuffer(false) {}

AP4_MemoryByteStream::~AP4_MemoryByteStream() {
    // A borrowed buffer stays with the caller, along with whatever was written to it.
    if (m_ownsBuffer) {
        delete m_buffer;
    }
}

AP4_Result AP4_MemoryByteStream::ReadPartial(void* buffer, AP4_Size bytesToRead, AP4_Size& bytesRead) {
    bytesRead = 0;
    if (bytesToRead == 0) {
        return AP4_SUCCESS;
    }
    // Checked before the subtraction below, which would wrap if the position lay past the data, as
    // can happen when a borrowed buffer is shortened.
    if (m_position >= m_buffer->GetDataSize()) {
        return AP4_ERROR_EOS;
    }
    const AP4_UI64 left = m_buffer->GetDataSize() - m_position;
    bytesRead = left < bytesToRead ? AP4_Size(left) : bytesToRead;
    std::memcpy(buffer, m_buffer->GetData() + m_position, bytesRead);
    m_position += bytesRead;
    return AP4_SUCCESS;
}

AP4_Result AP4_MemoryByteStream::WritePartial(const void* buffer, AP4_Size bytesToWrite, AP4_Size& bytesWritten) {
    bytesWritten = 0;
    if (bytesToWrite == 0) {
        return AP4_SUCCESS;
    }
    const AP4_UI64 end = m_position + bytesToWrite;
    // Buffer sizes are 32 bits, so an end position beyond that is refused before the casts below
    // could cut it.
    if (end > 0xFFFFFFFFu) {
        return AP4_ERROR_OUT_OF_RANGE;
    }
    AP4_Size fits = bytesToWrite;
    if (end > m_buffer->GetBufferSize() && AP4_FAILED(m_buffer->Reserve(AP4_Size(end)))) {
        // Memory that cannot grow takes what fits; the caller sees the short write.
        if (m_position >= m_buffer->GetBufferSize()) {
            return AP4_ERROR_NOT_ENOUGH_SPACE;
        }
        // With a fixed capacity of 100 and the position at 90, a write of 20 stores 10 and
        // succeeds. The second round of Write then finds the position at 100 and fails for lack of
        // space.
        fits = AP4_Size(m_buffer->GetBufferSize() - m_position);
    }
    std::memcpy(m_buffer->UseData() + m_position, buffer, fits);
    m_position += fits;
    // Overwriting bytes inside the data leaves its size alone; only a write that passes the end
    // extends it.
    if (m_position > m_buffer->GetDataSize()) {
        m_buffer->SetDataSize(AP4_Size(m_position));
    }
    bytesWritten = fits;
    return AP4_SUCCESS;
}

AP4_Result AP4_MemoryByteStream::Seek(AP4_Position position) {
    // A position equal to the data size is allowed: that is where appending starts.
    if (position > m_buffer->GetDataSize()) {
        return AP4_ERROR_OUT_OF_RANGE;
    }
    m_position = position;
    return AP4_SUCCESS;
}

AP4_Result AP4_MemoryByteStream::Tell(AP4_Position& position) {
    position = m_position;
    return AP4_SUCCESS;
}

AP4_Result AP4_MemoryByteStream::GetSize(AP4_LargeSize& size) {
    size = m_buffer->GetDataSize();
    return AP4_SUCCESS;
}
