#pragma once

#include "mp4/ap4types.h"
#include "mp4/databuffer.h"

#include <memory>
#include <vector>

class AP4_ContainerAtom;

/// What a sample entry of 'stsd' says about the samples that name it.
class AP4_SampleDescription {
public:
    enum Type {
        TYPE_UNKNOWN = 0,
        TYPE_MPEG = 1,
        TYPE_PROTECTED = 2,
        TYPE_AVC = 3,
        TYPE_HEVC = 4,
    };

    AP4_SampleDescription(Type type, AP4_UI32 format)
        : m_type(type)
        , m_format(format) {}
    virtual ~AP4_SampleDescription() = default;

    Type GetType() const { return m_type; }
    /// The sample entry's four-character code ('avc1', 'mp4a', 'encv', ...).
    AP4_UI32 GetFormat() const { return m_format; }

    // Visual entries.
    AP4_UI16 GetWidth() const { return m_width; }
    AP4_UI16 GetHeight() const { return m_height; }
    // Audio entries.
    AP4_UI32 GetSampleRate() const { return m_sampleRate; }
    AP4_UI16 GetChannelCount() const { return m_channelCount; }
    AP4_UI16 GetSampleSize() const { return m_sampleSize; }

    /// Makes the description of one sample entry: the entry's four-character code, its bytes after the box header.
    /// Null when the entry is malformed.
    static std::unique_ptr<AP4_SampleDescription> Create(AP4_UI32 format, const AP4_UI08* payload, AP4_Size size);

protected:
    friend struct AP4_SampleEntryParser;
    Type m_type;
    AP4_UI32 m_format;
    AP4_UI16 m_width = 0;
    AP4_UI16 m_height = 0;
    AP4_UI32 m_sampleRate = 0;
    AP4_UI16 m_channelCount = 0;
    AP4_UI16 m_sampleSize = 0;
};

/// H.264: the 'avcC' configuration.
class AP4_AvcSampleDescription : public AP4_SampleDescription {
public:
    AP4_AvcSampleDescription(AP4_UI32 format)
        : AP4_SampleDescription(TYPE_AVC, format) {}
    /// Parses an 'avcC' payload; false when it is malformed.
    bool ParseConfiguration(const AP4_UI08* data, AP4_Size size);

    AP4_UI08 GetProfile() const { return m_profile; }
    AP4_UI08 GetLevel() const { return m_level; }
    AP4_UI32 GetNaluLengthSize() const { return m_naluLengthSize; }
    const std::vector<AP4_DataBuffer>& GetSequenceParameters() const { return m_sps; }
    const std::vector<AP4_DataBuffer>& GetPictureParameters() const { return m_pps; }

private:
    AP4_UI08 m_profile = 0;
    AP4_UI08 m_level = 0;
    AP4_UI32 m_naluLengthSize = 0;
    std::vector<AP4_DataBuffer> m_sps;
    std::vector<AP4_DataBuffer> m_pps;
};

/// H.265: the 'hvcC' configuration, its parameter-set arrays as stored.
class AP4_HevcSampleDescription : public AP4_SampleDescription {
public:
    struct Sequence {
        AP4_UI08 m_NaluType = 0;
        std::vector<AP4_DataBuffer> m_Nalus;
    };

    AP4_HevcSampleDescription(AP4_UI32 format)
        : AP4_SampleDescription(TYPE_HEVC, format) {}
    bool ParseConfiguration(const AP4_UI08* data, AP4_Size size);

    AP4_UI32 GetNaluLengthSize() const { return m_naluLengthSize; }
    const std::vector<Sequence>& GetSequences() const { return m_sequences; }

private:
    AP4_UI32 m_naluLengthSize = 0;
    std::vector<Sequence> m_sequences;
};

/// The sampling frequencies of MPEG-4 audio by their index.
extern const AP4_UI32 AP4_Mp4SamplingFrequencies[13];

/// The fields of an MPEG-4 AudioSpecificConfig that a decoder set-up needs.
class AP4_Mp4AudioDecoderConfig {
public:
    /// Reads the start of an AudioSpecificConfig; AP4_ERROR_INVALID_FORMAT when it is malformed.
    AP4_Result Parse(const AP4_UI08* data, AP4_Size size);

    AP4_UI08 m_ObjectType = 0;
    AP4_UI08 m_SamplingFrequencyIndex = 0;
    AP4_UI32 m_SamplingFrequency = 0;
    AP4_UI08 m_ChannelConfiguration = 0;
    AP4_UI32 m_ChannelCount = 0;
};

/// An 'mp4a' entry: its elementary stream descriptor.
class AP4_MpegAudioSampleDescription : public AP4_SampleDescription {
public:
    enum : AP4_UI08 {
        OTI_MPEG4_AUDIO = 0x40,
        OTI_MPEG2_AAC_AUDIO_MAIN = 0x66,
        OTI_MPEG2_AAC_AUDIO_LC = 0x67,
        OTI_MPEG2_AAC_AUDIO_SSRP = 0x68,
        OTI_MPEG2_PART3_AUDIO = 0x69,
        OTI_MPEG1_AUDIO = 0x6B,
    };

    AP4_MpegAudioSampleDescription(AP4_UI32 format)
        : AP4_SampleDescription(TYPE_MPEG, format) {}
    /// Parses an 'esds' payload; false when it is malformed.
    bool ParseEsds(const AP4_UI08* data, AP4_Size size);

    AP4_UI08 GetObjectTypeId() const { return m_objectTypeId; }
    const AP4_DataBuffer& GetDecoderInfo() const { return m_decoderInfo; }
    /// The MPEG-4 audio object type of the decoder information (2 for AAC LC), or 0 when the stream is not MPEG-4
    /// or MPEG-2 AAC audio.
    AP4_UI08 GetMpeg4AudioObjectType() const;

private:
    AP4_UI08 m_objectTypeId = 0;
    AP4_DataBuffer m_decoderInfo;
};

/// An encrypted entry ('encv', 'enca'): the scheme, its track-encryption defaults and the clear entry it wraps.
class AP4_ProtectedSampleDescription : public AP4_SampleDescription {
public:
    AP4_ProtectedSampleDescription(AP4_UI32 format, std::unique_ptr<AP4_SampleDescription> original,
                                   AP4_UI32 originalFormat)
        : AP4_SampleDescription(TYPE_PROTECTED, format)
        , m_original(std::move(original))
        , m_originalFormat(originalFormat) {}

    AP4_SampleDescription* GetOriginalSampleDescription() const { return m_original.get(); }
    AP4_UI32 GetOriginalFormat() const { return m_originalFormat; }
    AP4_UI32 GetSchemeType() const { return m_schemeType; }
    AP4_UI32 GetSchemeVersion() const { return m_schemeVersion; }

    /// The 'tenc' defaults.
    bool HasTrackEncryption() const { return m_hasTenc; }
    AP4_UI08 GetDefaultIsProtected() const { return m_defaultIsProtected; }
    AP4_UI08 GetDefaultPerSampleIvSize() const { return m_defaultPerSampleIvSize; }
    const AP4_UI08* GetDefaultKid() const { return m_defaultKid; }
    const AP4_DataBuffer& GetDefaultConstantIv() const { return m_defaultConstantIv; }
    AP4_UI08 GetDefaultCryptByteBlock() const { return m_defaultCryptByteBlock; }
    AP4_UI08 GetDefaultSkipByteBlock() const { return m_defaultSkipByteBlock; }

    /// Reads 'schm' and 'tenc' (or its piff 'uuid' form) from a 'sinf'.
    void ParseSchemeInformation(const AP4_ContainerAtom& sinf);

private:
    std::unique_ptr<AP4_SampleDescription> m_original;
    AP4_UI32 m_originalFormat;
    AP4_UI32 m_schemeType = 0;
    AP4_UI32 m_schemeVersion = 0;
    bool m_hasTenc = false;
    AP4_UI08 m_defaultIsProtected = 0;
    AP4_UI08 m_defaultPerSampleIvSize = 0;
    AP4_UI08 m_defaultKid[16] = {};
    AP4_DataBuffer m_defaultConstantIv;
    AP4_UI08 m_defaultCryptByteBlock = 0;
    AP4_UI08 m_defaultSkipByteBlock = 0;
};
