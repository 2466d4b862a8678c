/*
 * Packs audio and video samples into PES packets and, in transport stream mode, cuts those into
 * 188-byte packets beside the PAT and PMT that announce them. A sample goes through its stream's
 * WriteSample, which reshapes the payload (ADTS headers for AAC, start codes for AVC and HEVC) and
 * converts times to 90 kHz, and then through WritePES, which calls WritePacketHeader for each
 * packet. Each stream keeps its own continuity counter, so all packets of one PID must come from
 * the same stream object. The writer owns its streams, and callers only borrow the pointers that
 * SetAudioStream and SetVideoStream hand out.
 */
#include "mp4/mpeg2tswriter.h"

#include "core/crc32.h"
#include "mp4/bitwriter.h"

#include <cstring>

namespace {

constexpr unsigned kTsPacketSize = 188;
constexpr unsigned kTsBodySize = 184;
// One length byte, one flags byte and the six bytes of the PCR.
constexpr unsigned kPcrAdaptationSize = 8;
constexpr AP4_UI16 kVideoStreamId = 0xE0;
// An audio PES packet carries its length in 16 bits; an ADTS frame in 13.
constexpr AP4_UI32 kMaxPesLength = 0xFFFF;
constexpr AP4_UI32 kMaxAdtsFrame = 0x1FFF;
constexpr AP4_UI08 kAccessUnitDelimiter[] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
constexpr AP4_UI08 kStartCode4[] = {0x00, 0x00, 0x00, 0x01};
constexpr AP4_UI08 kStartCode3[] = {0x00, 0x00, 0x01};
// Two delimiters and a packet's worth of zeros close every picture in trick play, so the decoder shows it at once.
constexpr AP4_UI08 kTrickDelimiters[] = {0x00, 0x00, 0x01, 0x09, 0x10, 0x00, 0x00, 0x01, 0x09, 0x10};
constexpr unsigned kTrickZeros = 188;

enum HevcNalType : AP4_UI08 { kVps = 32, kSps = 33, kPps = 34 };

// Writes a 33-bit time as 3, 15 and 15 bits, each group closed by a marker bit, five bytes in all.
// Higher bits are dropped, so the time wraps at 2^33. For 90000 the groups are 0, 2 and 24464.
void writeTimestamp(AP4_BitWriter& bits, unsigned prefix, AP4_UI64 ts) {
    bits.Write(prefix, 4);
    bits.Write(AP4_UI32(ts >> 30) & 7, 3);
    bits.Write(1, 1);
    bits.Write(AP4_UI32(ts >> 15) & 0x7FFF, 15);
    bits.Write(1, 1);
    bits.Write(AP4_UI32(ts) & 0x7FFF, 15);
    bits.Write(1, 1);
}

void appendBytes(AP4_DataBuffer& out, const AP4_UI08* data, AP4_Size size) {
    out.AppendData(data, size);
}

template <size_t N>
void appendBytes(AP4_DataBuffer& out, const AP4_UI08 (&data)[N]) {
    out.AppendData(data, N);
}

// Finishes a table section: its CRC and the stuffing to the end of the packet body.
void appendSection(AP4_DataBuffer& packet, AP4_BitWriter& section) {
    // Expects `packet` to hold just the four-byte packet header. The zero pointer field says that
    // the section starts right behind it. The CRC covers the section from its table id on but not
    // the pointer field, and is stored high byte first.
    const AP4_UI08 pointerField = 0;
    packet.AppendData(&pointerField, 1);
    const AP4_UI32 crc = Kestrel::crc32Mpeg2(section.GetData(), section.GetByteCount());
    packet.AppendData(section.GetData(), section.GetByteCount());
    const AP4_UI08 crcBytes[4] = {AP4_UI08(crc >> 24), AP4_UI08(crc >> 16), AP4_UI08(crc >> 8), AP4_UI08(crc)};
    packet.AppendData(crcBytes, 4);
    const AP4_UI08 stuffing = 0xFF;
    while (packet.GetDataSize() < kTsPacketSize) {
        packet.AppendData(&stuffing, 1);
    }
}

} // namespace

// Appends the packet header and any adaptation field, and lowers `payloadSize` to what still fits.
// The caller must then append exactly that many bytes, or the packet will not come out at 188.
void AP4_Mpeg2TsWriter::Stream::WritePacketHeader(bool payloadStart, unsigned int& payloadSize, bool withPcr,
                                                  AP4_UI64 pcr, AP4_DataBuffer& out) {
    const unsigned pcrSize = withPcr ? kPcrAdaptationSize : 0;
    if (payloadSize + pcrSize > kTsBodySize) {
        payloadSize = kTsBodySize - pcrSize;
    }
    // The adaptation field doubles as padding, because a short payload has to end flush with the
    // packet. A payload of 100 bytes gets a field of 84. One of 500 with a PCR is cut to 176
    // behind a field of 8, and a full 184 without a PCR has no field.
    const unsigned adaptation = payloadSize + pcrSize < kTsBodySize ? kTsBodySize - payloadSize : pcrSize;
    AP4_UI08 header[4] = {0x47, AP4_UI08((payloadStart ? 0x40 : 0) | ((m_pid >> 8) & 0x1F)), AP4_UI08(m_pid),
                          AP4_UI08((adaptation ? 0x30 : 0x10) | (m_continuityCounter & 0x0F))};
    // Only the low four bits go into the header, so the number runs from 0 to 15 and starts again.
    // Receivers take a jump in it as packet loss.
    ++m_continuityCounter;
    out.AppendData(header, 4);
    if (adaptation == 0) {
        return;
    }
    AP4_UI08 field[kTsBodySize];
    // The length byte does not count itself. A field of one byte is therefore just a zero length,
    // without a flags byte, which is how a payload of 183 bytes is padded.
    field[0] = AP4_UI08(adaptation - 1);
    if (adaptation >= 2) {
        field[1] = withPcr ? 0x10 : 0x00;
        unsigned used = 2;
        if (withPcr) {
            // The PCR is a 33-bit count at 90 kHz and a 9-bit remainder at 27 MHz, with six
            // reserved bits set between them. The base straddles bytes 2 to 6, its lowest bit
            // landing at the top of byte 6.
            const AP4_UI64 base = pcr / 300;
            const AP4_UI32 extension = AP4_UI32(pcr % 300);
            field[2] = AP4_UI08(base >> 25);
            field[3] = AP4_UI08(base >> 17);
            field[4] = AP4_UI08(base >> 9);
            field[5] = AP4_UI08(base >> 1);
            field[6] = AP4_UI08(((base & 1) << 7) | 0x7E | (extension >> 8));
            field[7] = AP4_UI08(extension);
            used = 8;
        }
        std::memset(field + used, 0xFF, adaptation - used);
    }
    out.AppendData(field, adaptation);
}

AP4_Mpeg2TsWriter::SampleStream::SampleStream(AP4_UI16 pid, AP4_UI32 timescale, AP4_UI08 streamType, AP4_UI16 streamId,
                                              const AP4_UI08* descriptor, AP4_Size descriptorLength)
    : Stream(pid)
    , m_streamType(streamType)
    , m_streamId(streamId)
    , m_timescale(timescale) {
    if (descriptor && descriptorLength) {
        m_descriptor.SetData(descriptor, descriptorLength);
    }
}

// Wraps one payload in a PES header and writes it whole in PES mode, or split into packets in
// transport stream mode. `dts` and `pts` are in 90 kHz units. Without `withDts` only `pts` is
// stored, and `dts` is ignored.
AP4_Result AP4_Mpeg2TsWriter::SampleStream::WritePES(const AP4_UI08* payload, AP4_Size size, AP4_UI64 dts, bool withDts,
                                                     AP4_UI64 pts, bool withPcr, AP4_ByteStream& output) {
    // Nine fixed bytes, plus five for each timestamp.
    const unsigned headerSize = withDts ? 19 : 14;
    const bool video = m_streamId == kVideoStreamId;
    // The length field counts what follows its own end, the header's first six bytes excluded. A
    // payload of 1000 bytes with one timestamp gives 1008, and 65527 is the largest that fits.
    // Stream id 0xE0 is exempt, since it writes 0, which a transport stream allows for video of
    // unstated length.
    if (!video && AP4_UI64(size) + headerSize - 6 > kMaxPesLength) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    AP4_BitWriter header(headerSize);
    header.Write(0x000001, 24);
    header.Write(m_streamId & 0xFF, 8);
    header.Write(video ? 0 : size + headerSize - 6, 16);
    header.Write(2, 2);
    header.Write(0, 2); // scrambling
    header.Write(0, 1); // priority
    header.Write(1, 1); // data alignment
    header.Write(0, 2); // copyright, original
    header.Write(withDts ? 3 : 2, 2);
    header.Write(0, 6);
    header.Write(headerSize - 9, 8);
    // The four-bit prefix tells the decoder which timestamp it reads: 2 for a PTS alone, 3 for a
    // PTS followed by a DTS, and 1 for that DTS.
    writeTimestamp(header, withDts ? 3 : 2, pts);
    if (withDts) {
        writeTimestamp(header, 1, dts);
    }

    if (m_mode == MODE_PES) {
        AP4_Result result = output.Write(header.GetData(), headerSize);
        if (AP4_SUCCEEDED(result)) {
            result = output.Write(payload, size);
        }
        return result;
    }

    // Transport stream: the PES packet in 184-byte bodies, the first with the PCR.
    const AP4_UI64 pcr = 300 * (withDts ? dts : pts);
    AP4_DataBuffer packets;
    AP4_UI64 remaining = AP4_UI64(headerSize) + size;
    AP4_Size consumed = 0;
    bool first = true;
    while (remaining > 0) {
        unsigned body = remaining < kTsBodySize ? unsigned(remaining) : kTsBodySize;
        // `body` may come back smaller, so it is what gets subtracted from `remaining`. It counts
        // PES header and payload together, whereas `consumed` counts payload only. A 400-byte
        // payload with a 14-byte header and a PCR goes out as bodies of 176, 184 and 54, the first
        // carrying 162 payload bytes.
        WritePacketHeader(first, body, first && withPcr, pcr, packets);
        unsigned data = body;
        if (first) {
            packets.AppendData(header.GetData(), headerSize);
            // Cannot go below zero: the first body holds at least the whole header, as even a PCR
            // leaves 176 bytes for it.
            data -= headerSize;
        }
        packets.AppendData(payload + consumed, data);
        consumed += data;
        remaining -= body;
        first = false;
    }
    // The packets go out in one write, so the output gets the sample's packets together.
    return output.Write(packets.GetData(), packets.GetDataSize());
}

AP4_Result AP4_Mpeg2TsWriter::SampleStream::WriteSample(AP4_Sample& sample, AP4_SampleDescription* description,
                                                        bool withPcr, AP4_ByteStream& output, bool trick) {
    AP4_DataBuffer data;
    const AP4_Result result = sample.ReadData(data);
    if (AP4_FAILED(result)) {
        return result;
    }
    return WriteSample(sample, data, description, withPcr, output, trick);
}

AP4_Result AP4_Mpeg2TsAudioSampleStream::Create(AP4_UI16 pid, AP4_UI32 timescale, AP4_UI08 streamType,
                                                AP4_UI16 streamId, AP4_Mpeg2TsWriter::SampleStream*& stream,
                                                const AP4_UI08* descriptor, AP4_Size descriptorLength) {
    stream = new AP4_Mpeg2TsAudioSampleStream(pid, timescale, streamType, streamId, descriptor, descriptorLength);
    return AP4_SUCCESS;
}

AP4_Result AP4_Mpeg2TsAudioSampleStream::WriteSample(AP4_Sample& sample, AP4_DataBuffer& data,
                                                     AP4_SampleDescription* description, bool withPcr,
                                                     AP4_ByteStream& output, bool) {
    if (!description) {
        return AP4_ERROR_NOT_SUPPORTED;
    }
    // Audio is sent in decoding order, so this one time serves as the PTS and no DTS is written.
    // The composition offset is not consulted.
    const AP4_UI64 ts = AP4_ConvertTime(sample.GetDts(), m_timescale, 90000);
    const AP4_UI32 format = description->GetFormat();
    // These frames carry their own sync words and go out as they are, as does the MPEG-1 and
    // MPEG-2 audio below. AAC samples are raw and need an ADTS header each.
    if (format == AP4_FOURCC("ac-3") || format == AP4_FOURCC("ec-3")) {
        return WritePES(data.GetData(), data.GetDataSize(), ts, false, ts, withPcr, output);
    }
    auto* mpeg = format == AP4_FOURCC("mp4a") ? dynamic_cast<AP4_MpegAudioSampleDescription*>(description) : nullptr;
    if (!mpeg) {
        return AP4_ERROR_NOT_SUPPORTED;
    }
    const AP4_UI08 objectType = mpeg->GetMpeg4AudioObjectType();
    if (objectType == 0 && (mpeg->GetObjectTypeId() == AP4_MpegAudioSampleDescription::OTI_MPEG1_AUDIO ||
                            mpeg->GetObjectTypeId() == AP4_MpegAudioSampleDescription::OTI_MPEG2_PART3_AUDIO)) {
        return WritePES(data.GetData(), data.GetDataSize(), ts, false, ts, withPcr, output);
    }
    if (objectType != 1 && objectType != 2) {
        return AP4_ERROR_NOT_SUPPORTED;
    }

    AP4_UI32 rate = mpeg->GetSampleRate();
    AP4_UI32 channels = mpeg->GetChannelCount();
    AP4_Mp4AudioDecoderConfig config;
    const AP4_DataBuffer& info = mpeg->GetDecoderInfo();
    // When the decoder configuration can be parsed, its rate and channel count take precedence
    // over those of the sample description.
    if (info.GetDataSize() && AP4_SUCCEEDED(config.Parse(info.GetData(), info.GetDataSize()))) {
        rate = config.m_SamplingFrequency;
        channels = config.m_ChannelCount;
    }
    AP4_UI32 index = 0;
    for (AP4_UI32 i = 0; i < 13; ++i) {
        if (AP4_Mp4SamplingFrequencies[i] == rate) {
            index = i;
            break;
        }
    }
    // Eight channels are channel configuration 7; ADTS cannot say more than that.
    if (channels == 8) {
        channels = 7;
    }
    if (channels > 7) {
        return AP4_ERROR_NOT_SUPPORTED;
    }
    const AP4_UI64 frameLength = AP4_UI64(data.GetDataSize()) + 7;
    // Leaves at most 8184 bytes for the sample, as the 13-bit length includes the seven header
    // bytes.
    if (frameLength > kMaxAdtsFrame) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    const AP4_UI32 n = AP4_UI32(frameLength);
    AP4_DataBuffer payload(n);
    // 0xF1 announces a header without a CRC, hence seven bytes. The length `n` is spread over
    // three of them: the top two bits, the middle eight and the low three. A 1000-byte sample with
    // index 4 and two channels has n = 1007 and gives FF F1 50 80 7D FF FC. The ones filling the
    // last two bytes are a buffer fullness of 0x7FF, which means variable rate.
    const AP4_UI08 adts[7] = {0xFF,
                              0xF1,
                              AP4_UI08(0x40 | (index << 2) | (channels >> 2)),
                              AP4_UI08((channels << 6) | (n >> 11)),
                              AP4_UI08(n >> 3),
                              AP4_UI08((n << 5) | 0x1F),
                              0xFC};
    payload.AppendData(adts, 7);
    payload.AppendData(data.GetData(), data.GetDataSize());
    return WritePES(payload.GetData(), payload.GetDataSize(), ts, false, ts, withPcr, output);
}

AP4_Result AP4_Mpeg2TsVideoSampleStream::Create(AP4_UI16 pid, AP4_UI32 timescale, AP4_UI08 streamType,
                                                AP4_UI16 streamId, AP4_Mpeg2TsWriter::SampleStream*& stream,
                                                const AP4_UI08* descriptor, AP4_Size descriptorLength) {
    stream = new AP4_Mpeg2TsVideoSampleStream(pid, timescale, streamType, streamId, descriptor, descriptorLength);
    return AP4_SUCCESS;
}

// Rebuilds the parameter sets that WriteSample puts in front of sync samples, and takes over the
// size of the NAL unit length fields. An MP4 file keeps these sets in the sample description, but
// a transport stream decoder needs them in the stream itself.
void AP4_Mpeg2TsVideoSampleStream::loadConfiguration(AP4_SampleDescription* description) {
    m_prefix.Clear();
    if (auto* avc = dynamic_cast<AP4_AvcSampleDescription*>(description)) {
        m_naluLengthSize = avc->GetNaluLengthSize();
        for (const AP4_DataBuffer& sps : avc->GetSequenceParameters()) {
            appendBytes(m_prefix, kStartCode4);
            appendBytes(m_prefix, sps.GetData(), sps.GetDataSize());
        }
        for (const AP4_DataBuffer& pps : avc->GetPictureParameters()) {
            appendBytes(m_prefix, kStartCode4);
            appendBytes(m_prefix, pps.GetData(), pps.GetDataSize());
        }
    } else if (auto* hevc = dynamic_cast<AP4_HevcSampleDescription*>(description)) {
        m_naluLengthSize = hevc->GetNaluLengthSize();
        // HEVC sets refer to one another, SPS to VPS and PPS to SPS, so they are written in that
        // order however the description lists them.
        for (AP4_UI08 wanted : {kVps, kSps, kPps}) {
            for (const AP4_HevcSampleDescription::Sequence& sequence : hevc->GetSequences()) {
                if (sequence.m_NaluType != wanted) {
                    continue;
                }
                for (const AP4_DataBuffer& nal : sequence.m_Nalus) {
                    appendBytes(m_prefix, kStartCode4);
                    appendBytes(m_prefix, nal.GetData(), nal.GetDataSize());
                }
            }
        }
    }
}

AP4_Result AP4_Mpeg2TsVideoSampleStream::WriteSample(AP4_Sample& sample, AP4_DataBuffer& data,
                                                     AP4_SampleDescription* description, bool withPcr,
                                                     AP4_ByteStream& output, bool trick) {
    const bool avc = dynamic_cast<AP4_AvcSampleDescription*>(description) != nullptr;
    const bool hevc = !avc && dynamic_cast<AP4_HevcSampleDescription*>(description) != nullptr;
    if (!avc && !hevc) {
        return AP4_ERROR_NOT_SUPPORTED;
    }
    // The configuration is reloaded only when the index changes, so `description` has to be the
    // one that the sample's index names.
    if (sample.GetDescriptionIndex() != m_lastDescriptionIndex) {
        m_lastDescriptionIndex = sample.GetDescriptionIndex();
        loadConfiguration(description);
    }
    // Decoding can begin at a sync sample, so each one repeats the parameter sets, and so does the
    // first sample written, sync or not.
    bool prefixWanted = sample.IsSync() || m_samplesWritten == 0;

    AP4_DataBuffer converted(data.GetDataSize() + m_prefix.GetDataSize() + 64);
    const AP4_UI08* in = data.GetData();
    AP4_Size left = data.GetDataSize();
    const unsigned lengthSize = m_naluLengthSize;
    bool firstNal = true;
    while (left >= lengthSize && (lengthSize == 1 || lengthSize == 2 || lengthSize == 4)) {
        AP4_UI32 length = 0;
        for (unsigned i = 0; i < lengthSize; ++i) {
            length = (length << 8) | in[i];
        }
        in += lengthSize;
        left -= lengthSize;
        // A length that runs past the sample ends the conversion. The units before it are kept and
        // still written.
        if (length > left) {
            break;
        }
        // Type 9 is the AVC access unit delimiter. The length is tested first, so the unit's first
        // byte is read only when it exists.
        const bool isDelimiter = avc && length == 2 && (in[0] & 0x1F) == 9;
        if (firstNal && avc && !isDelimiter) {
            appendBytes(converted, kAccessUnitDelimiter);
        }
        // A delimiter must open an AVC access unit. If the sample has none, the order is
        // delimiter, parameter sets, first unit; if it starts with one, the sets wait until that
        // unit is out. HEVC samples get the sets but no added delimiter.
        if (firstNal && prefixWanted && !(avc && isDelimiter)) {
            appendBytes(converted, m_prefix.GetData(), m_prefix.GetDataSize());
            prefixWanted = false;
        }
        appendBytes(converted, kStartCode3);
        appendBytes(converted, in, length);
        if (firstNal && prefixWanted) {
            // The sample's own delimiter comes first; the parameter sets follow it.
            appendBytes(converted, m_prefix.GetData(), m_prefix.GetDataSize());
            prefixWanted = false;
        }
        in += length;
        left -= length;
        firstNal = false;
    }

    const AP4_UI64 dts = AP4_ConvertTime(sample.GetDts(), m_timescale, 90000);
    // The sum is signed because the offset may be negative, and a time before zero is shown at
    // zero. At a time scale of 25000, a DTS of 1000 with an offset of 500 gives a DTS of 3600 and
    // a PTS of 5400.
    const AP4_SI64 cts = AP4_SI64(sample.GetDts()) + sample.GetCtsDelta();
    const AP4_UI64 pts = AP4_ConvertTime(cts < 0 ? 0 : AP4_UI64(cts), m_timescale, 90000);
    ++m_samplesWritten;
    if (trick) {
        appendBytes(converted, kTrickDelimiters);
        const AP4_UI08 zeros[kTrickZeros] = {};
        appendBytes(converted, zeros);
    }
    return WritePES(converted.GetData(), converted.GetDataSize(), dts, true, pts, withPcr, output);
}

// PID 0 is reserved for the PAT, which is where a receiver starts looking.
AP4_Mpeg2TsWriter::AP4_Mpeg2TsWriter(AP4_UI16 pmtPid)
    : m_pat(new Stream(0))
    , m_pmt(new Stream(pmtPid)) {}

// Pointers that callers got from SetAudioStream and SetVideoStream dangle after this.
AP4_Mpeg2TsWriter::~AP4_Mpeg2TsWriter() {
    delete m_pat;
    delete m_pmt;
    delete m_audio;
    delete m_video;
}

namespace {

template <typename StreamType>
AP4_Result replaceStream(AP4_Mpeg2TsWriter::SampleStream*& slot, AP4_Mpeg2TsWriter::SampleStream*& callers,
                         AP4_Mpeg2TsWriter::Mode mode, AP4_UI32 timescale, AP4_UI08 streamType, AP4_UI16 streamId,
                         AP4_UI16 pid, const AP4_UI08* descriptor, AP4_Size descriptorLength) {
    // The caller's pointer has to be null, the stream it got earlier, or a stream it gives up,
    // because any pointer other than the current one is deleted here. The comparison keeps the
    // current stream from being deleted twice. Both pointers are cleared before Create, so after a
    // failure neither refers to a deleted stream.
    if (callers != slot) {
        delete callers;
    }
    callers = nullptr;
    delete slot;
    slot = nullptr;
    const AP4_Result result =
        StreamType::Create(pid, timescale, streamType, streamId, slot, descriptor, descriptorLength);
    if (AP4_SUCCEEDED(result)) {
        // The new stream takes on the mode the writer has at this moment.
        slot->SetMode(mode);
        callers = slot;
    }
    return result;
}

} // namespace

AP4_Result AP4_Mpeg2TsWriter::SetAudioStream(AP4_UI32 timescale, AP4_UI08 streamType, AP4_UI16 streamId,
                                             SampleStream*& stream, AP4_UI16 pid, const AP4_UI08* descriptor,
                                             AP4_Size descriptorLength) {
    return replaceStream<AP4_Mpeg2TsAudioSampleStream>(m_audio, stream, m_mode, timescale, streamType, streamId, pid,
                                                       descriptor, descriptorLength);
}

AP4_Result AP4_Mpeg2TsWriter::SetVideoStream(AP4_UI32 timescale, AP4_UI08 streamType, AP4_UI16 streamId,
                                             SampleStream*& stream, AP4_UI16 pid, const AP4_UI08* descriptor,
                                             AP4_Size descriptorLength) {
    return replaceStream<AP4_Mpeg2TsVideoSampleStream>(m_video, stream, m_mode, timescale, streamType, streamId, pid,
                                                       descriptor, descriptorLength);
}

AP4_Result AP4_Mpeg2TsWriter::WritePAT(AP4_ByteStream& output) {
    if (m_mode != MODE_TS) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    AP4_DataBuffer packet(kTsPacketSize);
    // A full body means no adaptation field, so the section starts right after the four header
    // bytes.
    unsigned body = kTsBodySize;
    m_pat->WritePacketHeader(true, body, false, 0, packet);
    AP4_BitWriter section(12);
    section.Write(0x00, 8); // table_id
    section.Write(1, 1);    // section_syntax_indicator
    section.Write(0, 1);    // '0'
    section.Write(3, 2);    // reserved
    // Counts what follows this field: nine bytes written below, plus the four of the CRC that
    // appendSection adds.
    section.Write(13, 12);  // section_length
    section.Write(1, 16);   // transport_stream_id
    section.Write(3, 2);    // reserved
    section.Write(0, 5);    // version_number
    section.Write(1, 1);    // current_next_indicator
    section.Write(0, 8);    // section_number
    section.Write(0, 8);    // last_section_number
    section.Write(1, 16);   // program_number
    section.Write(7, 3);    // reserved
    section.Write(m_pmt->GetPID(), 13);
    appendSection(packet, section);
    return output.Write(packet.GetData(), packet.GetDataSize());
}

AP4_Result AP4_Mpeg2TsWriter::WritePMT(AP4_ByteStream& output) {
    if (m_mode != MODE_TS) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    if (!m_audio && !m_video) {
        return AP4_ERROR_INVALID_STATE;
    }
    // Nine bytes after the length field and four of CRC, then five plus the descriptor for each
    // stream. Audio without a descriptor and video with one of 6 bytes make 13 + 5 + 11 = 29.
    AP4_UI32 sectionLength = 13;
    if (m_audio) {
        sectionLength += 5 + m_audio->GetDescriptor().GetDataSize();
    }
    if (m_video) {
        sectionLength += 5 + m_video->GetDescriptor().GetDataSize();
    }
    // The section, its pointer field and its header must fit one packet body.
    if (sectionLength > kTsBodySize - 4) {
        return AP4_ERROR_NOT_ENOUGH_SPACE;
    }
    AP4_DataBuffer packet(kTsPacketSize);
    unsigned body = kTsBodySize;
    m_pmt->WritePacketHeader(true, body, false, 0, packet);
    AP4_BitWriter section(sectionLength);
    section.Write(0x02, 8);
    section.Write(1, 1);
    section.Write(0, 1);
    section.Write(3, 2);
    section.Write(sectionLength, 12);
    section.Write(1, 16); // program_number
    section.Write(3, 2);
    section.Write(0, 5);
    section.Write(1, 1);
    section.Write(0, 8);
    section.Write(0, 8);
    section.Write(7, 3);
    // Names the PID that carries the PCR: video if there is one, otherwise audio. Samples of that
    // stream are the ones to write with `withPcr`, since receivers look for the clock there.
    section.Write((m_video ? m_video : m_audio)->GetPID(), 13);
    section.Write(0xF, 4);
    section.Write(0, 12); // program_info_length
    for (SampleStream* stream : {m_audio, m_video}) {
        if (!stream) {
            continue;
        }
        section.Write(stream->GetStreamType(), 8);
        section.Write(7, 3);
        section.Write(stream->GetPID(), 13);
        section.Write(0xF, 4);
        section.Write(stream->GetDescriptor().GetDataSize(), 12);
        for (AP4_Size i = 0; i < stream->GetDescriptor().GetDataSize(); ++i) {
            section.Write(stream->GetDescriptor().GetData()[i], 8);
        }
    }
    appendSection(packet, section);
    return output.Write(packet.GetData(), packet.GetDataSize());
}
