#include "mp4/sample.h"

AP4_Sample::AP4_Sample(const AP4_Sample& other) {
    *this = other;
}

AP4_Sample& AP4_Sample::operator=(const AP4_Sample& other) {
    if (this != &other) {
        SetDataStream(other.m_dataStream);
        m_offset = other.m_offset;
        m_size = other.m_size;
        m_dts = other.m_dts;
        m_ctsDelta = other.m_ctsDelta;
        m_duration = other.m_duration;
        m_descriptionIndex = other.m_descriptionIndex;
        m_isSync = other.m_isSync;
    }
    return *this;
}

AP4_Sample::~AP4_Sample() {
    SetDataStream(nullptr);
}

void AP4_Sample::SetDataStream(AP4_ByteStream* stream) {
    if (stream) {
        stream->AddReference();
    }
    if (m_dataStream) {
        m_dataStream->Release();
    }
    m_dataStream = stream;
}

AP4_Result AP4_Sample::ReadData(AP4_DataBuffer& data) {
    if (m_size > kMaxSampleSize) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    if (!m_dataStream) {
        return AP4_ERROR_INVALID_STATE;
    }
    AP4_Result result = data.SetDataSize(m_size);
    if (AP4_FAILED(result)) {
        return result;
    }
    if (m_size == 0) {
        return AP4_SUCCESS;
    }
    result = m_dataStream->Seek(m_offset);
    if (AP4_SUCCEEDED(result)) {
        result = m_dataStream->Read(data.UseData(), m_size);
    }
    if (AP4_FAILED(result)) {
        data.SetDataSize(0);
    }
    return result;
}
