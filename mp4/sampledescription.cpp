#include "mp4/sampledescription.h"

#include "core/bytereader.h"
#include "mp4/atom.h"

#include <cstring>

using Kestrel::ByteReader;

namespace {

bool oneOf(AP4_UI32 format, std::initializer_list<const char*> codes) {
    for (const char* code : codes) {
        if (AP4_FOURCC(code) == format) {
            return true;
        }
    }
    return false;
}

bool isVisual(AP4_UI32 format) {
    return oneOf(format, {"avc1", "avc2", "avc3", "avc4", "hvc1", "hev1", "encv", "mp4v", "vp08", "vp09", "av01",
                          "dvh1", "dvhe"});
}

bool isAudio(AP4_UI32 format) {
    return oneOf(format, {"mp4a", "ac-3", "ec-3", "enca", "Opus", "fLaC", ".mp3", "alac"});
}

// The fixed fields of the two entry kinds, after the box header.
constexpr AP4_Size kVisualEntryFields = 78;
constexpr AP4_Size kAudioEntryFields = 28;

// One of the descriptors of an 'esds': its tag and its bytes.
bool readDescriptor(ByteReader& in, AP4_UI08& tag, ByteReader& body) {
    tag = in.u8();
    AP4_UI32 size = 0;
    for (int i = 0; i < 4; ++i) {
        const AP4_UI08 byte = in.u8();
        size = (size << 7) | (byte & 0x7F);
        if (!(byte & 0x80)) {
            break;
        }
    }
    if (!in.ok() || size > in.remaining()) {
        return false;
    }
    body = in.sub(size);
    return body.ok();
}

} // namespace

// Builds descriptions from entry payloads; a friend of the base so that it fills the common fields.
struct AP4_SampleEntryParser {
    static std::unique_ptr<AP4_SampleDescription> create(AP4_UI32 format, const AP4_UI08* payload, AP4_Size size,
                                                         bool allowProtected);
};

std::unique_ptr<AP4_SampleDescription> AP4_SampleDescription::Create(AP4_UI32 format, const AP4_UI08* payload,
                                                                     AP4_Size size) {
    return AP4_SampleEntryParser::create(format, payload, size, true);
}

std::unique_ptr<AP4_SampleDescription> AP4_SampleEntryParser::create(AP4_UI32 format, const AP4_UI08* payload,
                                                                     AP4_Size size, bool allowProtected) {
    const bool visual = isVisual(format);
    const bool audio = !visual && isAudio(format);
    ByteReader fields(payload, size);
    AP4_UI16 width = 0, height = 0, channels = 0, sampleSize = 0;
    AP4_UI32 sampleRate = 0;
    AP4_Size fixed = 0;
    if (visual) {
        fields.skip(24);
        width = fields.u16();
        height = fields.u16();
        fixed = kVisualEntryFields;
    } else if (audio) {
        fields.skip(8);
        const AP4_UI16 version = fields.u16();
        fields.skip(6);
        channels = fields.u16();
        sampleSize = fields.u16();
        fields.skip(4);
        sampleRate = fields.u32() >> 16;
        // The older sound-description layouts add fields before the boxes.
        fixed = kAudioEntryFields + (version == 1 ? 16 : version == 2 ? 36 : 0);
    }
    if (fixed > size || !fields.ok()) {
        return nullptr;
    }

    AP4_ContainerAtom children(0, 0, 0);
    if (visual || audio) {
        AP4_MemoryByteStream* rest = new AP4_MemoryByteStream(payload + fixed, size - fixed);
        AP4_LargeSize left = size - fixed;
        while (left >= 8) {
            AP4_Atom* child = nullptr;
            if (AP4_FAILED(AP4_DefaultAtomFactory::Instance.CreateAtomFromStream(*rest, left, child))) {
                break; // some writers pad entries; what was read stays
            }
            children.AddChild(std::unique_ptr<AP4_Atom>(child));
        }
        rest->Release();
    }

    std::unique_ptr<AP4_SampleDescription> description;
    if (oneOf(format, {"encv", "enca"})) {
        auto* sinf = dynamic_cast<AP4_ContainerAtom*>(children.GetChild(AP4_FOURCC("sinf")));
        AP4_Atom* frma = sinf ? sinf->GetChild(AP4_FOURCC("frma")) : nullptr;
        if (!allowProtected || !frma || frma->GetPayload().GetDataSize() < 4) {
            return nullptr;
        }
        const AP4_UI32 originalFormat = AP4_BytesToUInt32BE(frma->GetPayload().GetData());
        auto original = create(originalFormat, payload, size, false);
        if (!original) {
            return nullptr;
        }
        auto protectedDescription =
            std::make_unique<AP4_ProtectedSampleDescription>(format, std::move(original), originalFormat);
        protectedDescription->ParseSchemeInformation(*sinf);
        description = std::move(protectedDescription);
    } else if (oneOf(format, {"avc1", "avc2", "avc3", "avc4"})) {
        auto avc = std::make_unique<AP4_AvcSampleDescription>(format);
        AP4_Atom* avcC = children.GetChild(AP4_FOURCC("avcC"));
        if (!avcC || !avc->ParseConfiguration(avcC->GetPayload().GetData(), avcC->GetPayload().GetDataSize())) {
            return nullptr;
        }
        description = std::move(avc);
    } else if (oneOf(format, {"hvc1", "hev1"})) {
        auto hevc = std::make_unique<AP4_HevcSampleDescription>(format);
        AP4_Atom* hvcC = children.GetChild(AP4_FOURCC("hvcC"));
        if (!hvcC || !hevc->ParseConfiguration(hvcC->GetPayload().GetData(), hvcC->GetPayload().GetDataSize())) {
            return nullptr;
        }
        description = std::move(hevc);
    } else if (format == AP4_FOURCC("mp4a")) {
        auto mpeg = std::make_unique<AP4_MpegAudioSampleDescription>(format);
        AP4_Atom* esds = children.GetChild(AP4_FOURCC("esds"));
        if (!esds || !mpeg->ParseEsds(esds->GetPayload().GetData(), esds->GetPayload().GetDataSize())) {
            return nullptr;
        }
        description = std::move(mpeg);
    } else {
        description = std::make_unique<AP4_SampleDescription>(AP4_SampleDescription::TYPE_UNKNOWN, format);
    }
    description->m_width = width;
    description->m_height = height;
    description->m_channelCount = channels;
    description->m_sampleSize = sampleSize;
    description->m_sampleRate = sampleRate;
    return description;
}

bool AP4_AvcSampleDescription::ParseConfiguration(const AP4_UI08* data, AP4_Size size) {
    ByteReader in(data, size);
    in.u8(); // configurationVersion
    m_profile = in.u8();
    in.u8(); // profile compatibility
    m_level = in.u8();
    m_naluLengthSize = (in.u8() & 3u) + 1;
    const unsigned spsCount = in.u8() & 0x1Fu;
    for (unsigned i = 0; i < spsCount && in.ok(); ++i) {
        const AP4_UI16 length = in.u16();
        const AP4_UI08* nal = in.bytes(length);
        if (nal) {
            m_sps.emplace_back(nal, length);
        }
    }
    const unsigned ppsCount = in.u8();
    for (unsigned i = 0; i < ppsCount && in.ok(); ++i) {
        const AP4_UI16 length = in.u16();
        const AP4_UI08* nal = in.bytes(length);
        if (nal) {
            m_pps.emplace_back(nal, length);
        }
    }
    return in.ok();
}

bool AP4_HevcSampleDescription::ParseConfiguration(const AP4_UI08* data, AP4_Size size) {
    ByteReader in(data, size);
    in.skip(21); // version, profile, tier, compatibility, constraints, level, segmentation, parallelism, formats
    m_naluLengthSize = (in.u8() & 3u) + 1;
    const unsigned arrays = in.u8();
    for (unsigned i = 0; i < arrays && in.ok(); ++i) {
        Sequence sequence;
        sequence.m_NaluType = in.u8() & 0x3Fu;
        const AP4_UI16 count = in.u16();
        for (unsigned n = 0; n < count && in.ok(); ++n) {
            const AP4_UI16 length = in.u16();
            const AP4_UI08* nal = in.bytes(length);
            if (nal) {
                sequence.m_Nalus.emplace_back(nal, length);
            }
        }
        m_sequences.push_back(std::move(sequence));
    }
    return in.ok();
}

const AP4_UI32 AP4_Mp4SamplingFrequencies[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                 22050, 16000, 12000, 11025, 8000,  7350};

AP4_Result AP4_Mp4AudioDecoderConfig::Parse(const AP4_UI08* data, AP4_Size size) {
    AP4_UI64 bits = 0;
    unsigned bitCount = 0;
    AP4_Size used = 0;
    auto take = [&](unsigned n) -> AP4_UI32 {
        while (bitCount < n && used < size) {
            bits = (bits << 8) | data[used++];
            bitCount += 8;
        }
        if (bitCount < n) {
            bitCount = 0;
            return 0xFFFFFFFF;
        }
        bitCount -= n;
        return AP4_UI32((bits >> bitCount) & ((1ull << n) - 1));
    };
    AP4_UI32 objectType = take(5);
    if (objectType == 31) {
        objectType = 32 + take(6);
    }
    const AP4_UI32 index = take(4);
    AP4_UI32 rate = 0;
    if (index == 15) {
        rate = take(24);
    } else if (index < 13) {
        rate = AP4_Mp4SamplingFrequencies[index];
    }
    const AP4_UI32 channels = take(4);
    if (objectType > 0xFF || index > 15 || channels > 15 || rate == 0 || rate == 0xFFFFFFFF) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    m_ObjectType = AP4_UI08(objectType);
    m_SamplingFrequencyIndex = AP4_UI08(index);
    m_SamplingFrequency = rate;
    m_ChannelConfiguration = AP4_UI08(channels);
    m_ChannelCount = channels == 7 ? 8 : channels;
    return AP4_SUCCESS;
}

bool AP4_MpegAudioSampleDescription::ParseEsds(const AP4_UI08* data, AP4_Size size) {
    ByteReader in(data, size);
    in.skip(4); // version and flags
    AP4_UI08 tag = 0;
    ByteReader es(nullptr, 0);
    if (!readDescriptor(in, tag, es) || tag != 0x03) {
        return false;
    }
    es.skip(2); // ES_ID
    const AP4_UI08 flags = es.u8();
    if (flags & 0x80) {
        es.skip(2);
    }
    if (flags & 0x40) {
        es.skip(es.u8());
    }
    if (flags & 0x20) {
        es.skip(2);
    }
    ByteReader config(nullptr, 0);
    if (!readDescriptor(es, tag, config) || tag != 0x04) {
        return false;
    }
    m_objectTypeId = config.u8();
    config.skip(12); // stream type, buffer size, bit rates
    ByteReader specific(nullptr, 0);
    if (config.ok() && config.remaining() >= 2 && readDescriptor(config, tag, specific) && tag == 0x05) {
        m_decoderInfo.SetData(specific.current(), AP4_Size(specific.remaining()));
    }
    return config.ok() || m_decoderInfo.GetDataSize() > 0;
}

AP4_UI08 AP4_MpegAudioSampleDescription::GetMpeg4AudioObjectType() const {
    switch (m_objectTypeId) {
    case OTI_MPEG4_AUDIO: {
        AP4_Mp4AudioDecoderConfig config;
        if (AP4_SUCCEEDED(config.Parse(m_decoderInfo.GetData(), m_decoderInfo.GetDataSize()))) {
            return config.m_ObjectType;
        }
        return 0;
    }
    case OTI_MPEG2_AAC_AUDIO_MAIN:
        return 1;
    case OTI_MPEG2_AAC_AUDIO_LC:
        return 2;
    case OTI_MPEG2_AAC_AUDIO_SSRP:
        return 3;
    default:
        return 0;
    }
}

void AP4_ProtectedSampleDescription::ParseSchemeInformation(const AP4_ContainerAtom& sinf) {
    if (AP4_Atom* schm = sinf.GetChild(AP4_FOURCC("schm"))) {
        ByteReader in(schm->GetPayload().GetData(), schm->GetPayload().GetDataSize());
        in.skip(4);
        m_schemeType = in.u32();
        m_schemeVersion = in.u32();
    }
    auto* schi = dynamic_cast<AP4_ContainerAtom*>(sinf.GetChild(AP4_FOURCC("schi")));
    if (!schi) {
        return;
    }
    static const AP4_UI08 kPiffTrackEncryption[16] = {0x89, 0x74, 0xDB, 0xCE, 0x7B, 0xE7, 0x4C, 0x51,
                                                      0x84, 0xF9, 0x71, 0x48, 0xF9, 0x88, 0x25, 0x54};
    const AP4_Atom* tenc = schi->GetChild(AP4_FOURCC("tenc"));
    for (AP4_Ordinal i = 0; !tenc; ++i) {
        const AP4_Atom* uuid = schi->GetChild(AP4_Atom::kUuid, i);
        if (!uuid) {
            break;
        }
        if (std::memcmp(uuid->GetUuid(), kPiffTrackEncryption, 16) == 0) {
            tenc = uuid;
        }
    }
    if (!tenc) {
        return;
    }
    ByteReader in(tenc->GetPayload().GetData(), tenc->GetPayload().GetDataSize());
    const AP4_UI08 version = in.u8();
    in.skip(3);
    if (tenc->GetType() == AP4_Atom::kUuid) {
        // piff: a 24-bit algorithm id, the IV size and the key id.
        m_defaultIsProtected = in.u24() != 0;
        m_defaultPerSampleIvSize = in.u8();
    } else {
        in.u8(); // reserved
        const AP4_UI08 pattern = in.u8();
        if (version > 0) {
            m_defaultCryptByteBlock = pattern >> 4;
            m_defaultSkipByteBlock = pattern & 0x0F;
        }
        m_defaultIsProtected = in.u8();
        m_defaultPerSampleIvSize = in.u8();
    }
    const AP4_UI08* kid = in.bytes(16);
    if (!kid) {
        return;
    }
    std::memcpy(m_defaultKid, kid, 16);
    if (m_defaultIsProtected == 1 && m_defaultPerSampleIvSize == 0) {
        const AP4_UI08 ivSize = in.u8();
        if (const AP4_UI08* iv = in.bytes(ivSize)) {
            m_defaultConstantIv.SetData(iv, ivSize);
        }
    }
    m_hasTenc = in.ok();
}
