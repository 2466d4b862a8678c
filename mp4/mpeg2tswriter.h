#pragma once

#include "mp4/bytestream.h"
#include "mp4/databuffer.h"
#include "mp4/sample.h"
#include "mp4/sampledescription.h"

/// Writes the samples of MP4 tracks as MPEG-2 PES packets, one packet per sample, bare (mode 1) or cut into 188-byte
/// transport packets with PAT and PMT available (mode 0). Video is rewritten from length-prefixed NAL units into
/// start-code form with access-unit delimiters (H.264) and parameter sets; AAC gets an ADTS header; MPEG-1/2 audio,
/// AC-3 and E-AC-3 pass unchanged. Timestamps are the sample's own, converted to 90 kHz.
///
/// Each packet is built whole before it is written, and a write that fails is reported: the output never receives
/// a packet cut short as a success. One thread uses a writer.
class AP4_Mpeg2TsWriter {
public:
    enum Mode {
        MODE_TS = 0,
        MODE_PES = 1,
    };

    /// One transport-stream PID and its continuity counter.
    class Stream {
    public:
        explicit Stream(AP4_UI16 pid)
            : m_pid(pid) {}
        virtual ~Stream() = default;
        AP4_UI16 GetPID() const { return m_pid; }
        /// Appends one transport packet header with its adaptation field; lowers `payloadSize` to what fits.
        void WritePacketHeader(bool payloadStart, unsigned int& payloadSize, bool withPcr, AP4_UI64 pcr,
                               AP4_DataBuffer& out);

    protected:
        AP4_UI16 m_pid;
        AP4_UI32 m_continuityCounter = 0;
    };

    /// One elementary stream.
    class SampleStream : public Stream {
    public:
        SampleStream(AP4_UI16 pid, AP4_UI32 timescale, AP4_UI08 streamType, AP4_UI16 streamId,
                     const AP4_UI08* descriptor, AP4_Size descriptorLength);
        /// Writes one PES packet of `payload` in the stream's mode.
        virtual AP4_Result WritePES(const AP4_UI08* payload, AP4_Size size, AP4_UI64 dts, bool withDts, AP4_UI64 pts,
                                    bool withPcr, AP4_ByteStream& output);
        /// Writes one sample whose bytes the caller has read (and decrypted); `trick` appends the trick-play tail to
        /// video. AP4_ERROR_NOT_SUPPORTED for a description the stream cannot write (nothing written),
        /// AP4_ERROR_INVALID_FORMAT for a sample too large for its packet, or the output's failure.
        virtual AP4_Result WriteSample(AP4_Sample& sample, AP4_DataBuffer& data, AP4_SampleDescription* description,
                                       bool withPcr, AP4_ByteStream& output, bool trick) = 0;
        /// Reads the sample's bytes first.
        AP4_Result WriteSample(AP4_Sample& sample, AP4_SampleDescription* description, bool withPcr,
                               AP4_ByteStream& output, bool trick);

        AP4_UI08 GetStreamType() const { return m_streamType; }
        AP4_UI16 GetStreamId() const { return m_streamId; }
        AP4_UI32 GetTimeScale() const { return m_timescale; }
        const AP4_DataBuffer& GetDescriptor() const { return m_descriptor; }
        void SetMode(Mode mode) { m_mode = mode; }

    protected:
        AP4_UI08 m_streamType;
        AP4_UI16 m_streamId;
        AP4_UI32 m_timescale;
        AP4_DataBuffer m_descriptor;
        Mode m_mode = MODE_TS;
    };

    explicit AP4_Mpeg2TsWriter(AP4_UI16 pmtPid);
    ~AP4_Mpeg2TsWriter();
    AP4_Mpeg2TsWriter(const AP4_Mpeg2TsWriter&) = delete;
    AP4_Mpeg2TsWriter& operator=(const AP4_Mpeg2TsWriter&) = delete;

    /// Reaches a sample stream when it is next set.
    void SetMode(Mode mode) { m_mode = mode; }
    Mode GetMode() const { return m_mode; }
    /// (Re)creates the audio stream, which starts afresh; `stream` receives it (the writer keeps ownership).
    AP4_Result SetAudioStream(AP4_UI32 timescale, AP4_UI08 streamType, AP4_UI16 streamId, SampleStream*& stream,
                              AP4_UI16 pid, const AP4_UI08* descriptor, AP4_Size descriptorLength);
    AP4_Result SetVideoStream(AP4_UI32 timescale, AP4_UI08 streamType, AP4_UI16 streamId, SampleStream*& stream,
                              AP4_UI16 pid, const AP4_UI08* descriptor, AP4_Size descriptorLength);
    /// One transport packet each; AP4_ERROR_INVALID_FORMAT outside transport-stream mode, and for the PMT
    /// AP4_ERROR_INVALID_STATE without streams or AP4_ERROR_NOT_ENOUGH_SPACE when its section outgrows the packet.
    AP4_Result WritePAT(AP4_ByteStream& output);
    AP4_Result WritePMT(AP4_ByteStream& output);

private:
    Stream* m_pat;
    Stream* m_pmt;
    SampleStream* m_audio = nullptr;
    SampleStream* m_video = nullptr;
    Mode m_mode = MODE_PES;
};

class AP4_Mpeg2TsAudioSampleStream : public AP4_Mpeg2TsWriter::SampleStream {
public:
    using SampleStream::SampleStream;
    static AP4_Result Create(AP4_UI16 pid, AP4_UI32 timescale, AP4_UI08 streamType, AP4_UI16 streamId,
                             AP4_Mpeg2TsWriter::SampleStream*& stream, const AP4_UI08* descriptor,
                             AP4_Size descriptorLength);
    AP4_Result WriteSample(AP4_Sample& sample, AP4_DataBuffer& data, AP4_SampleDescription* description, bool withPcr,
                           AP4_ByteStream& output, bool trick) override;
    using SampleStream::WriteSample;
};

class AP4_Mpeg2TsVideoSampleStream : public AP4_Mpeg2TsWriter::SampleStream {
public:
    using SampleStream::SampleStream;
    static AP4_Result Create(AP4_UI16 pid, AP4_UI32 timescale, AP4_UI08 streamType, AP4_UI16 streamId,
                             AP4_Mpeg2TsWriter::SampleStream*& stream, const AP4_UI08* descriptor,
                             AP4_Size descriptorLength);
    AP4_Result WriteSample(AP4_Sample& sample, AP4_DataBuffer& data, AP4_SampleDescription* description, bool withPcr,
                           AP4_ByteStream& output, bool trick) override;
    using SampleStream::WriteSample;

private:
    void loadConfiguration(AP4_SampleDescription* description);

    AP4_UI32 m_lastDescriptionIndex = 0xFFFFFFFF;
    AP4_DataBuffer m_prefix;
    AP4_UI32 m_naluLengthSize = 0;
    AP4_UI64 m_samplesWritten = 0;
};
