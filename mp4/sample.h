#pragma once

#include "mp4/ap4types.h"
#include "mp4/bytestream.h"
#include "mp4/databuffer.h"

/// One sample: where its bytes are in the stream, its times in the track's timescale and its flags. A sample that
/// can still read its bytes holds a reference to the stream; `Detach` lets go of it.
class AP4_Sample {
public:
    /// The largest sample the layer reads: larger sizes in a stream are refused, not allocated.
    static constexpr AP4_Size kMaxSampleSize = 16 * 1024 * 1024;

    AP4_Sample() = default;
    AP4_Sample(const AP4_Sample& other);
    AP4_Sample& operator=(const AP4_Sample& other);
    ~AP4_Sample();

    /// Reads the sample's bytes from its stream; AP4_ERROR_INVALID_FORMAT for a size beyond `kMaxSampleSize`,
    /// AP4_ERROR_INVALID_STATE without a stream, or the stream's failure.
    AP4_Result ReadData(AP4_DataBuffer& data);
    void Detach() { SetDataStream(nullptr); }

    AP4_ByteStream* GetDataStream() const { return m_dataStream; }
    void SetDataStream(AP4_ByteStream* stream);
    AP4_Position GetOffset() const { return m_offset; }
    void SetOffset(AP4_Position offset) { m_offset = offset; }
    AP4_Size GetSize() const { return m_size; }
    void SetSize(AP4_Size size) { m_size = size; }
    /// Decoding time.
    AP4_UI64 GetDts() const { return m_dts; }
    void SetDts(AP4_UI64 dts) { m_dts = dts; }
    /// Composition time: the decoding time plus the composition offset.
    AP4_UI64 GetCts() const { return m_dts + AP4_SI64(m_ctsDelta); }
    AP4_SI32 GetCtsDelta() const { return m_ctsDelta; }
    void SetCtsDelta(AP4_SI32 delta) { m_ctsDelta = delta; }
    AP4_UI32 GetDuration() const { return m_duration; }
    void SetDuration(AP4_UI32 duration) { m_duration = duration; }
    /// 0-based index of the track's sample description.
    AP4_Ordinal GetDescriptionIndex() const { return m_descriptionIndex; }
    void SetDescriptionIndex(AP4_Ordinal index) { m_descriptionIndex = index; }
    bool IsSync() const { return m_isSync; }
    void SetSync(bool sync) { m_isSync = sync; }

private:
    AP4_ByteStream* m_dataStream = nullptr;
    AP4_Position m_offset = 0;
    AP4_Size m_size = 0;
    AP4_UI64 m_dts = 0;
    AP4_SI32 m_ctsDelta = 0;
    AP4_UI32 m_duration = 0;
    AP4_Ordinal m_descriptionIndex = 0;
    bool m_isSync = true;
};
