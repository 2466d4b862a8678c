#pragma once

#include "mp4/ap4types.h"

/// A byte buffer with a capacity (buffer size) and a filled length (data size). It owns its storage, or wraps the
/// caller's memory after `SetBuffer`: a wrapping buffer never grows, so a request beyond its capacity fails with
/// AP4_ERROR_NOT_ENOUGH_SPACE and leaves the content as it was.
class AP4_DataBuffer {
public:
    AP4_DataBuffer() = default;
    explicit AP4_DataBuffer(AP4_Size bufferSize);
    AP4_DataBuffer(const void* data, AP4_Size size);
    AP4_DataBuffer(const AP4_DataBuffer& other);
    AP4_DataBuffer& operator=(const AP4_DataBuffer& other);
    ~AP4_DataBuffer();

    /// Wraps `size` bytes of the caller's memory, which stays the caller's; the data size becomes 0.
    AP4_Result SetBuffer(AP4_Byte* buffer, AP4_Size size);
    /// Makes the capacity at least `size`, keeping the content.
    AP4_Result Reserve(AP4_Size size);
    /// Sets the capacity to exactly `size` (not below the data size) for an owning buffer.
    AP4_Result SetBufferSize(AP4_Size size);
    /// Sets the filled length, growing the capacity as needed; new bytes are undefined.
    AP4_Result SetDataSize(AP4_Size size);
    /// Replaces the content with a copy of `size` bytes.
    AP4_Result SetData(const AP4_Byte* data, AP4_Size size);
    /// Appends a copy of `size` bytes.
    AP4_Result AppendData(const AP4_Byte* data, AP4_Size size);
    void Clear() { m_dataSize = 0; }

    const AP4_Byte* GetData() const { return m_buffer; }
    AP4_Byte* UseData() { return m_buffer; }
    AP4_Size GetDataSize() const { return m_dataSize; }
    AP4_Size GetBufferSize() const { return m_bufferSize; }
    bool IsExternal() const { return m_external; }

    bool operator==(const AP4_DataBuffer& other) const;
    bool operator!=(const AP4_DataBuffer& other) const { return !(*this == other); }

private:
    AP4_Byte* m_buffer = nullptr;
    AP4_Size m_bufferSize = 0;
    AP4_Size m_dataSize = 0;
    bool m_external = false;
};
