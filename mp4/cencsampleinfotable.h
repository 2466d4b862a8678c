#pragma once

#include "mp4/atom.h"
#include "mp4/sampledescription.h"

#include <vector>

/// The common-encryption information of one movie fragment's samples: each sample's initialisation vector, the
/// optional map of clear and encrypted byte runs of each sample, and the key id of the whole fragment. Built from the
/// track fragment's 'senc' (or its piff 'uuid' form), else from the auxiliary information that 'saiz' and 'saio'
/// point at; key id and IV size come from a 'seig' sample group before the track's 'tenc' defaults.
///
/// Once any sample carries subsample records, every sample has a map entry (length 0: encrypted whole), so that
/// look-ups by sample number always find that sample's own map.
class AP4_CencSampleInfoTable {
public:
    enum CipherType {
        CIPHER_AES_128_CTR = 0, ///< 'cenc', 'piff'
    };
    static constexpr AP4_UI08 kMaxIvSize = 16;
    static constexpr AP4_UI08 kMaxKidSize = 16;

    AP4_CencSampleInfoTable(AP4_Cardinal sampleCount, AP4_UI08 ivSize);

    /// Builds the table of `traf` for a track described by `pdesc`; the auxiliary information is read from
    /// `auxStream`, its offsets counted from `moofOffset`. AP4_ERROR_NOT_SUPPORTED for a scheme other than 'piff' or
    /// 'cenc' 1.0, AP4_ERROR_INVALID_FORMAT for information that is malformed, larger than its boxes or without a
    /// usable IV size. `table` is null on failure.
    static AP4_Result Create(AP4_ProtectedSampleDescription* pdesc, const AP4_ContainerAtom* traf, AP4_UI32& cipherType,
                             AP4_ByteStream& auxStream, AP4_Position moofOffset, AP4_CencSampleInfoTable*& table);
    /// Builds a table from the auxiliary information that `saio` and `saiz` locate for the 'trun' boxes of `traf`. The
    /// stream position is restored on every exit. A sample whose subsample records are cut short ends the table
    /// before it, with success.
    static AP4_Result Create(const AP4_ContainerAtom& traf, const AP4_Atom& saio, const AP4_Atom& saiz,
                             AP4_ByteStream& auxStream, AP4_Position moofOffset, AP4_CencSampleInfoTable*& table,
                             const AP4_DataBuffer& kid, AP4_UI08 ivSize);
    /// Builds a table from the form that `Serialize` writes (its key id empty).
    static AP4_Result Create(const AP4_UI08* serialized, AP4_Size size, AP4_CencSampleInfoTable*& table);
    /// Writes the table (without its key id); AP4_ERROR_INTERNAL, writing nothing, when it is inconsistent.
    AP4_Result Serialize(AP4_DataBuffer& buffer) const;

    /// Copies IV-size bytes into the sample's IV; AP4_ERROR_OUT_OF_RANGE past the last sample.
    AP4_Result SetIv(AP4_Ordinal sample, const AP4_UI08* iv);
    /// The sample's IV (IV-size bytes); null past the last sample or with an IV size of 0.
    const AP4_UI08* GetIv(AP4_Ordinal sample) const;
    /// AP4_ERROR_INVALID_PARAMETERS, key id unchanged, for no bytes or more than 16.
    AP4_Result SetKId(const AP4_UI08* kid, AP4_UI08 size);
    /// Appends the next sample's map entry: `count` records of a 16-bit clear and a 32-bit encrypted size.
    AP4_Result AddSubSampleData(AP4_Cardinal count, const AP4_UI08* data);
    /// The sample's subsamples: 0 and null pointers without a map; AP4_ERROR_OUT_OF_RANGE for a sample without one.
    AP4_Result GetSampleInfo(AP4_Ordinal sample, AP4_Cardinal& count, const AP4_UI16*& clear,
                             const AP4_UI32*& encrypted) const;
    AP4_Result GetSubsampleInfo(AP4_Ordinal sample, AP4_Ordinal subsample, AP4_UI16& clear, AP4_UI32& encrypted) const;

    AP4_Cardinal GetSampleCount() const { return m_sampleCount; }
    AP4_UI08 GetIvSize() const { return m_ivSize; }
    const AP4_DataBuffer& GetKid() const { return m_kid; }
    bool HasSubsampleMap() const { return !m_mapStarts.empty(); }

private:
    AP4_Cardinal m_sampleCount;
    AP4_DataBuffer m_kid;
    AP4_UI08 m_ivSize;
    AP4_DataBuffer m_ivData;
    std::vector<AP4_UI16> m_clear;
    std::vector<AP4_UI32> m_encrypted;
    std::vector<AP4_UI32> m_mapStarts;
    std::vector<AP4_UI32> m_mapLengths;
};
