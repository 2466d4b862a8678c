#include "mp4/cencsampleinfotable.h"

#include "mp4/moviefragment.h"

#include <algorithm>
#include <cstring>

using Kestrel::ByteReader;

namespace {

const AP4_UI08 kPiffSampleEncryption[16] = {0xA2, 0x39, 0x4F, 0x52, 0x5A, 0x9B, 0x4F, 0x14,
                                            0xA2, 0x44, 0x6C, 0x42, 0x7C, 0x64, 0x8D, 0xF4};
constexpr AP4_UI32 kSencSubsamples = 0x2;
constexpr AP4_UI32 kPiffOverride = 0x1;

const AP4_Atom* findSenc(const AP4_ContainerAtom& traf) {
    if (const AP4_Atom* senc = traf.GetChild(AP4_FOURCC("senc"))) {
        return senc;
    }
    for (AP4_Ordinal i = 0;; ++i) {
        const AP4_Atom* uuid = traf.GetChild(AP4_Atom::kUuid, i);
        if (!uuid) {
            return nullptr;
        }
        if (std::memcmp(uuid->GetUuid(), kPiffSampleEncryption, 16) == 0) {
            return uuid;
        }
    }
}

} // namespace

bool AP4_CencSampleInfoTable::parseEntries(ByteReader& in, AP4_UI32 count, bool subsamples) {
    // Each entry takes at least its vector: a count beyond the bytes is refused before anything is made.
    if (count > AP4_MovieFragment::kMaxFragmentSamples || (m_ivSize && in.remaining() / m_ivSize < count)) {
        return false;
    }
    m_samples.reserve(std::min<AP4_UI64>(count, in.remaining()));
    for (AP4_UI32 i = 0; i < count; ++i) {
        SampleInfo info;
        if (m_ivSize) {
            const AP4_UI08* iv = in.bytes(m_ivSize);
            if (!iv) {
                return false;
            }
            info.m_Iv.SetData(iv, m_ivSize);
        }
        if (subsamples) {
            const AP4_UI16 pairs = in.u16();
            if (!in.ok() || in.remaining() / 6 < pairs) {
                return false;
            }
            for (AP4_UI16 p = 0; p < pairs; ++p) {
                const AP4_UI16 clear = in.u16();
                info.m_Subsamples.emplace_back(clear, in.u32());
            }
        }
        m_samples.push_back(std::move(info));
    }
    return in.ok();
}

AP4_Result AP4_CencSampleInfoTable::Create(AP4_ProtectedSampleDescription* pdesc, const AP4_ContainerAtom* traf,
                                           AP4_UI32& cipherType, AP4_ByteStream& auxStream, AP4_Position moofOffset,
                                           AP4_CencSampleInfoTable*& table) {
    table = nullptr;
    if (!pdesc || !traf) {
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    const AP4_UI32 scheme = pdesc->GetSchemeType();
    cipherType = scheme == AP4_FOURCC("cbcs") || scheme == AP4_FOURCC("cbc1") ? CIPHER_AES_128_CBC : CIPHER_AES_128_CTR;
    auto made = std::make_unique<AP4_CencSampleInfoTable>();
    made->m_ivSize = pdesc->GetDefaultPerSampleIvSize();
    std::memcpy(made->m_kid, pdesc->GetDefaultKid(), 16);
    if (made->m_ivSize != 0 && made->m_ivSize != 8 && made->m_ivSize != 16) {
        return AP4_ERROR_INVALID_FORMAT;
    }

    if (const AP4_Atom* senc = findSenc(*traf)) {
        ByteReader in = AP4_PayloadReader(senc);
        in.u8();
        const AP4_UI32 flags = in.u24();
        if (senc->GetType() == AP4_Atom::kUuid && (flags & kPiffOverride)) {
            in.u24(); // algorithm
            made->m_ivSize = in.u8();
            if (const AP4_UI08* kid = in.bytes(16)) {
                std::memcpy(made->m_kid, kid, 16);
            }
        }
        const AP4_UI32 count = in.u32();
        if (!in.ok() || !made->parseEntries(in, count, (flags & kSencSubsamples) != 0)) {
            return AP4_ERROR_INVALID_FORMAT;
        }
        table = made.release();
        return AP4_SUCCESS;
    }

    // Auxiliary information: sizes from 'saiz', one offset from 'saio', the bytes in the stream.
    ByteReader saiz = AP4_PayloadReader(traf->GetChild(AP4_FOURCC("saiz")));
    ByteReader saio = AP4_PayloadReader(traf->GetChild(AP4_FOURCC("saio")));
    saiz.u8();
    const AP4_UI32 saizFlags = saiz.u24();
    if (saizFlags & 1) {
        saiz.skip(8);
    }
    const AP4_UI08 defaultSize = saiz.u8();
    const AP4_UI32 count = saiz.u32();
    const AP4_UI08 saioVersion = saio.u8();
    const AP4_UI32 saioFlags = saio.u24();
    if (saioFlags & 1) {
        saio.skip(8);
    }
    const AP4_UI32 offsetCount = saio.u32();
    const AP4_UI64 offset = saioVersion == 0 ? saio.u32() : saio.u64();
    if (!saiz.ok() || !saio.ok() || offsetCount != 1 || count > AP4_MovieFragment::kMaxFragmentSamples ||
        (defaultSize == 0 && saiz.remaining() < count)) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    AP4_UI64 total = 0;
    std::vector<AP4_UI08> sizes(count, defaultSize);
    for (AP4_UI32 i = 0; i < count && defaultSize == 0; ++i) {
        sizes[i] = saiz.u8();
    }
    for (AP4_UI08 size : sizes) {
        total += size;
    }
    if (total > AP4_AtomFactory::kMaxBufferedBoxSize) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    AP4_DataBuffer aux;
    aux.SetDataSize(AP4_Size(total));
    AP4_Position resume = 0;
    auxStream.Tell(resume);
    AP4_Result result = auxStream.Seek(moofOffset + offset);
    if (AP4_SUCCEEDED(result)) {
        result = auxStream.Read(aux.UseData(), AP4_Size(total));
    }
    auxStream.Seek(resume);
    if (AP4_FAILED(result)) {
        return result;
    }
    ByteReader in(aux.GetData(), aux.GetDataSize());
    for (AP4_UI08 size : sizes) {
        ByteReader entry = in.sub(size);
        const bool subsamples = size > made->m_ivSize;
        if (!made->parseEntries(entry, 1, subsamples)) {
            return AP4_ERROR_INVALID_FORMAT;
        }
    }
    table = made.release();
    return AP4_SUCCESS;
}
