#pragma once

#include "mp4/ap4types.h"
#include "mp4/databuffer.h"

/// Shared ownership by count: an object starts with one reference, and the `Release` that drops the last deletes it.
/// Not thread-safe: a stream and its readers live on one thread.
class AP4_Referenceable {
public:
    virtual ~AP4_Referenceable() = default;
    virtual void AddReference() = 0;
    virtual void Release() = 0;
};

/// A byte stream: sequential reads and writes at a position, plus seeking where the stream can. Streams over the
/// network have no size and seek only where their source lets them; `SeekBackward` steps back by one segment on a
/// segmented stream and is not supported elsewhere.
class AP4_ByteStream : public AP4_Referenceable {
public:
    /// Reads up to `bytesToRead` bytes; `bytesRead` says how many came. AP4_ERROR_EOS when none are left.
    virtual AP4_Result ReadPartial(void* buffer, AP4_Size bytesToRead, AP4_Size& bytesRead) = 0;
    /// Writes up to `bytesToWrite` bytes; `bytesWritten` says how many went.
    virtual AP4_Result WritePartial(const void* buffer, AP4_Size bytesToWrite, AP4_Size& bytesWritten) = 0;
    /// Moves to an absolute position.
    virtual AP4_Result Seek(AP4_Position position) = 0;
    /// Moves back to the start of the segment before the one read last; AP4_ERROR_NOT_SUPPORTED by default.
    virtual AP4_Result SeekBackward();
    /// Moves to `position`, where the reader expects the next top-level box. A segmented stream whose segment ended
    /// before that position goes on there with its next segment; elsewhere the same as `Seek`.
    virtual AP4_Result SeekToBox(AP4_Position position) { return Seek(position); }
    /// Gives up what is left of the segment being read: the next read starts the next segment, at `next`.
    /// AP4_ERROR_NOT_SUPPORTED on a stream without segments.
    virtual AP4_Result SkipSegment(AP4_Position& next);
    virtual AP4_Result Tell(AP4_Position& position) = 0;
    /// The total size; AP4_ERROR_NOT_SUPPORTED for a stream without one.
    virtual AP4_Result GetSize(AP4_LargeSize& size) = 0;
    virtual AP4_Result Flush() { return AP4_SUCCESS; }

    void AddReference() override;
    void Release() override;

    /// Reads exactly `bytesToRead` bytes or fails: AP4_ERROR_EOS when the stream ends first, or the source's error.
    AP4_Result Read(void* buffer, AP4_Size bytesToRead);
    /// Writes all of `bytesToWrite` bytes or fails with AP4_ERROR_WRITE_FAILED or the sink's error.
    AP4_Result Write(const void* buffer, AP4_Size bytesToWrite);
    AP4_Result ReadUI08(AP4_UI08& value);
    AP4_Result ReadUI16(AP4_UI16& value);
    AP4_Result ReadUI24(AP4_UI32& value);
    AP4_Result ReadUI32(AP4_UI32& value);
    AP4_Result ReadUI64(AP4_UI64& value);
    AP4_Result WriteUI08(AP4_UI08 value);
    AP4_Result WriteUI16(AP4_UI16 value);
    AP4_Result WriteUI24(AP4_UI32 value);
    AP4_Result WriteUI32(AP4_UI32 value);
    AP4_Result WriteUI64(AP4_UI64 value);
    /// Moves forward by `count` bytes from the current position.
    AP4_Result Skip(AP4_LargeSize count);

protected:
    AP4_ByteStream() = default;
    ~AP4_ByteStream() override = default;

private:
    AP4_Cardinal m_referenceCount = 1;
};

/// A byte stream over memory. It owns its buffer, or writes into a caller's `AP4_DataBuffer`, which grows unless it
/// wraps memory of its own (then a write past its capacity writes what fits and fails). Writing past the data size
/// extends it; a seek beyond the data size is refused.
class AP4_MemoryByteStream : public AP4_ByteStream {
public:
    explicit AP4_MemoryByteStream(AP4_Size size = 0);
    AP4_MemoryByteStream(const AP4_UI08* buffer, AP4_Size size);
    /// Reads and writes `buffer` in place; the caller keeps it alive for the stream's life.
    explicit AP4_MemoryByteStream(AP4_DataBuffer& buffer);

    AP4_Result ReadPartial(void* buffer, AP4_Size bytesToRead, AP4_Size& bytesRead) override;
    AP4_Result WritePartial(const void* buffer, AP4_Size bytesToWrite, AP4_Size& bytesWritten) override;
    AP4_Result Seek(AP4_Position position) override;
    AP4_Result Tell(AP4_Position& position) override;
    AP4_Result GetSize(AP4_LargeSize& size) override;

    /// The number of bytes held, which is how much was written when the stream began empty.
    AP4_LargeSize GetSize() const { return m_buffer->GetDataSize(); }
    const AP4_UI08* GetData() const { return m_buffer->GetData(); }
    AP4_UI08* UseData() { return m_buffer->UseData(); }
    AP4_Size GetDataSize() const { return m_buffer->GetDataSize(); }

protected:
    ~AP4_MemoryByteStream() override;

private:
    AP4_DataBuffer* m_buffer;
    bool m_ownsBuffer;
    AP4_Position m_position = 0;
};
