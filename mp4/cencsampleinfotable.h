#pragma once

#include "mp4/atom.h"
#include "mp4/sampledescription.h"

#include <vector>

/// The common-encryption information of one movie fragment's samples: each sample's initialisation vector and its
/// map of clear and encrypted byte runs, from the track fragment's 'senc' (or its piff 'uuid' form), else from the
/// auxiliary information that 'saiz' and 'saio' point at.
class AP4_CencSampleInfoTable {
public:
    enum CipherType {
        CIPHER_AES_128_CTR = 0, ///< 'cenc', 'cens'
        CIPHER_AES_128_CBC = 1, ///< 'cbcs', 'cbc1'
    };

    struct SampleInfo {
        AP4_DataBuffer m_Iv;
        /// Pairs of clear and encrypted byte counts; empty when the whole sample is encrypted.
        std::vector<std::pair<AP4_UI16, AP4_UI32>> m_Subsamples;
    };

    /// Builds the table of `traf` (may be null: then nothing is built) for a track described by `pdesc`; the
    /// auxiliary information is read from `auxStream`, its offsets counted from `moofOffset`. AP4_ERROR_INVALID_FORMAT
    /// for information that is malformed or larger than its boxes.
    static AP4_Result Create(AP4_ProtectedSampleDescription* pdesc, const AP4_ContainerAtom* traf, AP4_UI32& cipherType,
                             AP4_ByteStream& auxStream, AP4_Position moofOffset, AP4_CencSampleInfoTable*& table);

    AP4_Cardinal GetSampleCount() const { return AP4_Cardinal(m_samples.size()); }
    /// Null past the end.
    const SampleInfo* GetSampleInfo(AP4_Ordinal index) const {
        return index < m_samples.size() ? &m_samples[index] : nullptr;
    }
    AP4_UI08 GetIvSize() const { return m_ivSize; }
    const AP4_UI08* GetKid() const { return m_kid; }

private:
    bool parseEntries(Kestrel::ByteReader& in, AP4_UI32 count, bool subsamples);

    std::vector<SampleInfo> m_samples;
    AP4_UI08 m_ivSize = 0;
    AP4_UI08 m_kid[16] = {};
};
