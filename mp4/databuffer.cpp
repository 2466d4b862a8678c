/*
 * Keeps a byte buffer's storage, capacity and filled length in step. SetDataSize, SetData and
 * AppendData ask Reserve for room before they touch the length, and Reserve leaves the allocation
 * to SetBufferSize. There a new block is filled before the old one is freed, so a failed
 * allocation leaves the content as it was.
 */
#include "mp4/databuffer.h"

#include <cstring>
#include <new>

AP4_DataBuffer::AP4_DataBuffer(AP4_Size bufferSize) {
    Reserve(bufferSize);
}

AP4_DataBuffer::AP4_DataBuffer(const void* data, AP4_Size size) {
    SetData(static_cast<const AP4_Byte*>(data), size);
}

AP4_DataBuffer::AP4_DataBuffer(const AP4_DataBuffer& other) {
    SetData(other.GetData(), other.GetDataSize());
}

AP4_DataBuffer& AP4_DataBuffer::operator=(const AP4_DataBuffer& other) {
    if (this != &other) {
        SetData(other.GetData(), other.GetDataSize());
    }
    return *this;
}

AP4_DataBuffer::~AP4_DataBuffer() {
    if (!m_external) {
        delete[] m_buffer;
    }
}

AP4_Result AP4_DataBuffer::SetBuffer(AP4_Byte* buffer, AP4_Size size) {
    if (!m_external) {
        delete[] m_buffer;
    }
    m_buffer = buffer;
    // A null buffer gets capacity 0, so a later request for more than 0 bytes fails.
    m_bufferSize = buffer ? size : 0;
    m_dataSize = 0;
    m_external = true;
    return AP4_SUCCESS;
}

AP4_Result AP4_DataBuffer::SetBufferSize(AP4_Size size) {
    if (m_external) {
        return size <= m_bufferSize ? AP4_SUCCESS : AP4_ERROR_NOT_ENOUGH_SPACE;
    }
    if (size < m_dataSize) {
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    // Size 0 still allocates one byte, so an owning buffer has a non-null pointer after success.
    AP4_Byte* grown = new (std::nothrow) AP4_Byte[size ? size : 1];
    if (!grown) {
        return AP4_ERROR_OUT_OF_MEMORY;
    }
    if (m_dataSize) {
        std::memcpy(grown, m_buffer, m_dataSize);
    }
    delete[] m_buffer;
    m_buffer = grown;
    m_bufferSize = size;
    return AP4_SUCCESS;
}

AP4_Result AP4_DataBuffer::Reserve(AP4_Size size) {
    if (size <= m_bufferSize) {
        return AP4_SUCCESS;
    }
    if (m_external) {
        return AP4_ERROR_NOT_ENOUGH_SPACE;
    }
    // Grow geometrically so that appending byte by byte stays linear.
    AP4_UI64 capacity = AP4_UI64(m_bufferSize) * 2;
    // A capacity of 100 asked for 150 becomes 200; asked for 500 it becomes 500.
    if (capacity < size) {
        capacity = size;
    }
    // Doubling 2 GiB or more no longer fits the 32-bit size, so growth stops at its maximum.
    if (capacity > 0xFFFFFFFFu) {
        capacity = 0xFFFFFFFFu;
    }
    return SetBufferSize(AP4_Size(capacity));
}

AP4_Result AP4_DataBuffer::SetDataSize(AP4_Size size) {
    const AP4_Result result = Reserve(size);
    if (result == AP4_SUCCESS) {
        m_dataSize = size;
    }
    return result;
}

AP4_Result AP4_DataBuffer::SetData(const AP4_Byte* data, AP4_Size size) {
    if (size && !data) {
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    const AP4_Result result = Reserve(size);
    if (result != AP4_SUCCESS) {
        return result;
    }
    if (size) {
        std::memmove(m_buffer, data, size);
    }
    m_dataSize = size;
    return AP4_SUCCESS;
}

AP4_Result AP4_DataBuffer::AppendData(const AP4_Byte* data, AP4_Size size) {
    if (size == 0) {
        return AP4_SUCCESS;
    }
    if (!data) {
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    // Summed in 64 bits: 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits, and Reserve would grant
    // too little.
    if (AP4_UI64(m_dataSize) + size > 0xFFFFFFFFu) {
        return AP4_ERROR_OUT_OF_RANGE;
    }
    const AP4_Result result = Reserve(m_dataSize + size);
    if (result != AP4_SUCCESS) {
        return result;
    }
    std::memcpy(m_buffer + m_dataSize, data, size);
    m_dataSize += size;
    return AP4_SUCCESS;
}

// Compares content only; two empty buffers are equal without memcmp seeing their pointers.
bool AP4_DataBuffer::operator==(const AP4_DataBuffer& other) const {
    return m_dataSize == other.m_dataSize &&
           (m_dataSize == 0 || std::memcmp(m_buffer, other.m_buffer, m_dataSize) == 0);
}
