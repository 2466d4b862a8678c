/*
 * Builds a table that gives each sample of a movie fragment its initialization vector and its
 * split into clear and encrypted bytes. The Create that takes a sample description settles the IV
 * size and key id, then decodes a 'senc' box if there is one; otherwise it hands over to the
 * Create that follows 'saio' offsets and 'saiz' sizes into a stream. The subsample pairs of all
 * samples lie in two flat arrays, found through a start and a length per sample. Serialize
 * flattens the table, and the Create over bytes reads that layout back.
 */
#include "mp4/cencsampleinfotable.h"

#include "core/log.h"
#include "mp4/moviefragment.h"

#include <algorithm>
#include <cstring>
#include <memory>

using Kestrel::ByteReader;

namespace {

const AP4_UI08 kPiffSampleEncryption[16] = {0xA2, 0x39, 0x4F, 0x52, 0x5A, 0x9B, 0x4F, 0x14,
                                            0xA2, 0x44, 0x6C, 0x42, 0x7C, 0x64, 0x8D, 0xF4};
constexpr AP4_UI32 kOverrideTrackEncryption = 0x1;
constexpr AP4_UI32 kSencSubsamples = 0x2;
constexpr AP4_UI32 kCencVersion1 = 0x00010000;
// Each record is a 16-bit clear count followed by a 32-bit encrypted count.
constexpr AP4_Size kSubsampleRecordSize = 6;
/// A 'seig' entry: reserved, pattern, protected flag, IV size and the key id.
constexpr AP4_Size kSeigEntrySize = 20;

// A 'senc' box wins over the older 'uuid' form, wherever the two stand in the fragment. The loop
// ends when the fragment has no further 'uuid' child.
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

/// Key id and IV size of the fragment's 'seig' group description, when it has a whole entry.
bool readSeig(const AP4_ContainerAtom& traf, AP4_DataBuffer& kid, AP4_UI08& ivSize) {
    for (AP4_Ordinal i = 0;; ++i) {
        const AP4_Atom* sgpd = traf.GetChild(AP4_FOURCC("sgpd"), i);
        if (!sgpd) {
            return false;
        }
        ByteReader in = AP4_PayloadReader(sgpd);
        const AP4_UI08 version = in.u8();
        in.u24();
        if (in.u32() != AP4_FOURCC("seig")) {
            continue; // 'roll' and other groupings say nothing about keys
        }
        AP4_UI32 length = version == 1 ? in.u32() : 0;
        if (version >= 2) {
            in.u32();
        }
        const AP4_UI32 entries = in.u32();
        // A default length of 0 in version 1 means that each entry carries its own length in
        // front, so the first entry's length is read here.
        if (version == 1 && length == 0) {
            length = in.u32();
        } else if (version == 0) {
            // Version 0 states no length, so whatever remains is taken as the upper limit.
            length = AP4_UI32(in.remaining());
        }
        // Both outputs are assigned only after this test, so a false result leaves the caller's
        // defaults in place.
        if (!in.ok() || entries == 0 || length < kSeigEntrySize || in.remaining() < kSeigEntrySize) {
            return false;
        }
        // Only the first entry is used. The 3 bytes skipped, the IV size and the 16-byte key id
        // make up the 20 bytes checked above.
        in.skip(3);
        ivSize = in.u8();
        kid.SetData(in.bytes(16), 16);
        return true;
    }
}

/// The 'saiz' sizes of one fragment: a default size, or one byte per sample.
struct AuxSizes {
    AP4_UI08 defaultSize = 0;
    AP4_UI32 count = 0;
    // Points into the payload of the 'saiz' box, so that box must outlive this object.
    const AP4_UI08* sizes = nullptr;

    bool parse(const AP4_Atom& saiz) {
        ByteReader in = AP4_PayloadReader(&saiz);
        in.u8();
        // Flag bit 0 says that an auxiliary type and its parameter, 4 bytes each, come before the
        // sizes.
        if (in.u24() & 1) {
            in.skip(8);
        }
        defaultSize = in.u8();
        count = in.u32();
        // The size list exists only when there is no common size, and a list shorter than the
        // count makes parse fail.
        if (defaultSize == 0) {
            sizes = in.bytes(count);
        }
        return in.ok();
    }
    // The range test also covers the default-size case, so samples beyond the box's count have no
    // size at all.
    bool sizeOf(AP4_Ordinal sample, AP4_UI08& size) const {
        if (sample >= count) {
            return false;
        }
        size = defaultSize ? defaultSize : sizes[sample];
        return true;
    }
};

bool readOffsets(const AP4_Atom& saio, std::vector<AP4_UI64>& offsets) {
    ByteReader in = AP4_PayloadReader(&saio);
    const AP4_UI08 version = in.u8();
    if (in.u24() & 1) {
        in.skip(8);
    }
    const AP4_UI32 count = in.u32();
    // Entries are 4 bytes in version 0 and 8 in later versions. Dividing keeps a huge count from
    // overflowing, and an empty list is refused because the first run needs an offset.
    if (!in.ok() || count == 0 || in.remaining() / (version == 0 ? 4 : 8) < count) {
        return false;
    }
    for (AP4_UI32 i = 0; i < count; ++i) {
        offsets.push_back(version == 0 ? in.u32() : in.u64());
    }
    return in.ok();
}

/// The auxiliary-information type of a 'saio' or 'saiz' box: 0 when it names none.
AP4_UI32 auxInfoType(const AP4_Atom& atom) {
    ByteReader in = AP4_PayloadReader(&atom);
    in.u8();
    // The type field is present only when flag bit 0 is set.
    return (in.u24() & 1) ? in.u32() : 0;
}

/// Restores a stream's position when it goes out of scope.
class PositionKeeper {
public:
    // Keeps a plain reference without adding to the stream's count, so the stream must outlive
    // this object.
    explicit PositionKeeper(AP4_ByteStream& stream)
        : m_stream(stream) {
        m_stream.Tell(m_position);
    }
    ~PositionKeeper() { m_stream.Seek(m_position); }

private:
    AP4_ByteStream& m_stream;
    AP4_Position m_position = 0;
};

} // namespace

AP4_CencSampleInfoTable::AP4_CencSampleInfoTable(AP4_Cardinal sampleCount, AP4_UI08 ivSize)
    : m_sampleCount(sampleCount)
    , m_ivSize(ivSize) {
    // All IVs share one block, with sample i at i * ivSize. The block is zeroed, so an IV that was
    // not set reads as zeros.
    m_ivData.SetDataSize(AP4_Size(AP4_UI64(sampleCount) * ivSize));
    if (m_ivData.GetDataSize()) {
        std::memset(m_ivData.UseData(), 0, m_ivData.GetDataSize());
    }
}

// The caller must supply as many bytes as the table's IV size. With a size of 0 nothing is copied
// and the pointer is not read.
AP4_Result AP4_CencSampleInfoTable::SetIv(AP4_Ordinal sample, const AP4_UI08* iv) {
    if (sample >= m_sampleCount) {
        return AP4_ERROR_OUT_OF_RANGE;
    }
    if (m_ivSize) {
        std::memcpy(m_ivData.UseData() + AP4_Size(sample) * m_ivSize, iv, m_ivSize);
    }
    return AP4_SUCCESS;
}

// Null means that the sample is out of range or the table holds no IVs. The pointer refers to the
// table's own storage.
const AP4_UI08* AP4_CencSampleInfoTable::GetIv(AP4_Ordinal sample) const {
    if (sample >= m_sampleCount || m_ivData.GetDataSize() == 0) {
        return nullptr;
    }
    return m_ivData.GetData() + AP4_Size(sample) * m_ivSize;
}

AP4_Result AP4_CencSampleInfoTable::SetKId(const AP4_UI08* kid, AP4_UI08 size) {
    if (!kid || size == 0 || size > kMaxKidSize) {
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    m_kid.SetData(kid, size);
    return AP4_SUCCESS;
}

// The map has no sample number of its own, so this must be called once per sample, in order, with
// a count of 0 for samples without records. Counts of 2, 0 and 3 give starts 0, 2, 2 and lengths
// 2, 0, 3. The data pointer is not read when the count is 0.
AP4_Result AP4_CencSampleInfoTable::AddSubSampleData(AP4_Cardinal count, const AP4_UI08* data) {
    const AP4_UI32 start = m_mapStarts.empty() ? 0 : m_mapStarts.back() + m_mapLengths.back();
    m_mapStarts.push_back(start);
    m_mapLengths.push_back(count);
    for (AP4_Cardinal i = 0; i < count; ++i, data += kSubsampleRecordSize) {
        m_clear.push_back(AP4_BytesToUInt16BE(data));
        m_encrypted.push_back(AP4_BytesToUInt32BE(data + 2));
    }
    return AP4_SUCCESS;
}

// The returned arrays are the table's own storage, and adding more subsample data may move them.
AP4_Result AP4_CencSampleInfoTable::GetSampleInfo(AP4_Ordinal sample, AP4_Cardinal& count, const AP4_UI16*& clear,
                                                  const AP4_UI32*& encrypted) const {
    count = 0;
    clear = nullptr;
    encrypted = nullptr;
    if (sample >= m_sampleCount) {
        return AP4_ERROR_OUT_OF_RANGE;
    }
    // Without a map the call still succeeds with a count of 0, meaning that no sample is split
    // into subsamples.
    if (m_mapStarts.empty()) {
        return AP4_SUCCESS;
    }
    if (sample >= m_mapStarts.size()) {
        return AP4_ERROR_OUT_OF_RANGE;
    }
    count = m_mapLengths[sample];
    // A start may equal the array's size when the sample has no records, so the element is
    // addressed only for a nonzero count.
    if (count) {
        clear = &m_clear[m_mapStarts[sample]];
        encrypted = &m_encrypted[m_mapStarts[sample]];
    }
    return AP4_SUCCESS;
}

AP4_Result AP4_CencSampleInfoTable::GetSubsampleInfo(AP4_Ordinal sample, AP4_Ordinal subsample, AP4_UI16& clear,
                                                     AP4_UI32& encrypted) const {
    if (sample >= m_sampleCount || sample >= m_mapStarts.size() || subsample >= m_mapLengths[sample]) {
        return AP4_ERROR_OUT_OF_RANGE;
    }
    // Added in 64 bits so that a large start cannot wrap round to a valid index.
    const AP4_UI64 at = AP4_UI64(m_mapStarts[sample]) + subsample;
    if (at >= m_clear.size() || at >= m_encrypted.size()) {
        return AP4_ERROR_OUT_OF_RANGE;
    }
    clear = m_clear[at];
    encrypted = m_encrypted[at];
    return AP4_SUCCESS;
}

// Layout, all big-endian: sample count, IV size, IVs, subsample count, the 16-bit clear sizes, the
// 32-bit encrypted sizes, a map flag, then starts and lengths. Two samples with 8-byte IVs and no
// map take 4 + 4 + 16 + 4 + 4 = 32 bytes. The key id is not included, so a table read back has
// none.
AP4_Result AP4_CencSampleInfoTable::Serialize(AP4_DataBuffer& buffer) const {
    // The arrays must agree with the sample count, because the reader derives their lengths from
    // that count alone.
    if (m_ivData.GetDataSize() != AP4_UI64(m_sampleCount) * m_ivSize || m_clear.size() != m_encrypted.size() ||
        m_mapStarts.size() != m_mapLengths.size() || (!m_mapStarts.empty() && m_mapStarts.size() != m_sampleCount)) {
        return AP4_ERROR_INTERNAL;
    }
    std::vector<AP4_UI08> out;
    auto put32 = [&out](AP4_UI32 v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(AP4_UI08(v >> shift));
    };
    put32(m_sampleCount);
    put32(m_ivSize);
    out.insert(out.end(), m_ivData.GetData(), m_ivData.GetData() + m_ivData.GetDataSize());
    put32(AP4_UI32(m_clear.size()));
    for (AP4_UI16 c : m_clear) {
        out.push_back(AP4_UI08(c >> 8));
        out.push_back(AP4_UI08(c));
    }
    for (AP4_UI32 e : m_encrypted)
        put32(e);
    put32(m_mapStarts.empty() ? 0 : 1);
    for (AP4_UI32 s : m_mapStarts)
        put32(s);
    for (AP4_UI32 l : m_mapLengths)
        put32(l);
    return buffer.SetData(out.data(), AP4_Size(out.size()));
}

// Reads what Serialize writes. The result stays null unless everything checks out, and the caller
// then owns the table.
AP4_Result AP4_CencSampleInfoTable::Create(const AP4_UI08* serialized, AP4_Size size, AP4_CencSampleInfoTable*& table) {
    table = nullptr;
    ByteReader in(serialized, size);
    const AP4_UI32 sampleCount = in.u32();
    const AP4_UI32 ivSize = in.u32();
    // With an IV size of 0 the bytes left say nothing about the sample count, so the fixed limit
    // is what bounds it.
    if (!in.ok() || ivSize > kMaxIvSize || (ivSize && in.remaining() / ivSize < sampleCount) ||
        sampleCount > AP4_MovieFragment::kMaxFragmentSamples) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    auto made = std::make_unique<AP4_CencSampleInfoTable>(sampleCount, AP4_UI08(ivSize));
    // The IV data is exactly the IV-size field's bytes per sample.
    made->m_ivData.SetData(in.bytes(AP4_Size(AP4_UI64(sampleCount) * ivSize)),
                           AP4_Size(AP4_UI64(sampleCount) * ivSize));
    const AP4_UI32 subsamples = in.u32();
    // Each subsample takes 2 bytes in the first array and 4 in the second, the same 6 as one
    // record, so this one check covers both loops.
    if (!in.ok() || in.remaining() / kSubsampleRecordSize < subsamples) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    made->m_clear.resize(subsamples);
    made->m_encrypted.resize(subsamples);
    for (AP4_UI16& c : made->m_clear)
        c = in.u16();
    for (AP4_UI32& e : made->m_encrypted)
        e = in.u32();
    const AP4_UI32 mapFlag = in.u32();
    if (!in.ok()) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    if (mapFlag) {
        // The map has a 32-bit start and a 32-bit length for each sample, 8 bytes in all.
        if (in.remaining() / 8 < sampleCount) {
            return AP4_ERROR_INVALID_FORMAT;
        }
        made->m_mapStarts.resize(sampleCount);
        made->m_mapLengths.resize(sampleCount);
        for (AP4_UI32& s : made->m_mapStarts)
            s = in.u32();
        for (AP4_Ordinal i = 0; i < sampleCount; ++i) {
            made->m_mapLengths[i] = in.u32();
            // A map entry must lie within the size arrays.
            if (AP4_UI64(made->m_mapStarts[i]) + made->m_mapLengths[i] > subsamples) {
                return AP4_ERROR_INVALID_FORMAT;
            }
        }
    }
    table = made.release();
    return AP4_SUCCESS;
}

// Offsets are relative to moofOffset. A record is the IV, optionally followed by a 16-bit count
// and that many subsample records. A record that is too short for its count ends the table early
// but still gives success.
AP4_Result AP4_CencSampleInfoTable::Create(const AP4_ContainerAtom& traf, const AP4_Atom& saio, const AP4_Atom& saiz,
                                           AP4_ByteStream& auxStream, AP4_Position moofOffset,
                                           AP4_CencSampleInfoTable*& table, const AP4_DataBuffer& kid,
                                           AP4_UI08 ivSize) {
    table = nullptr;
    // Puts the stream back where it was on each return below, including the failing ones.
    PositionKeeper keeper(auxStream);
    std::vector<AP4_UI32> runs;
    // Summed in 64 bits so that several large runs cannot wrap past the limit checked below.
    AP4_UI64 sampleCount = 0;
    for (AP4_Ordinal k = 0; const AP4_Atom* trun = traf.GetChild(AP4_FOURCC("trun"), k); ++k) {
        ByteReader in = AP4_PayloadReader(trun);
        // Version and flags are passed over; the run's sample count follows them.
        in.u32();
        runs.push_back(in.u32());
        sampleCount += runs.back();
    }
    AuxSizes sizes;
    std::vector<AP4_UI64> offsets;
    if (sampleCount > AP4_MovieFragment::kMaxFragmentSamples || !sizes.parse(saiz) || !readOffsets(saio, offsets) ||
        ivSize > kMaxIvSize) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    auto made = std::make_unique<AP4_CencSampleInfoTable>(AP4_Cardinal(sampleCount), ivSize);
    // Limiting to 255 keeps the cast to 8 bits from wrapping, as 256 would become 0. An empty key
    // id is refused by SetKId, and the table then simply has none.
    made->SetKId(kid.GetData(), AP4_UI08(std::min<AP4_Size>(kid.GetDataSize(), 255)));

    bool anyRecords = false;
    AP4_Ordinal s = 0;
    std::vector<AP4_UI08> aux;
    for (size_t k = 0; k < runs.size(); ++k) {
        // A single offset covers the whole fragment, and later runs go on reading where the
        // previous one stopped. With two or more offsets each run needs its own.
        if (k == 0 || offsets.size() >= 2) {
            if (k >= offsets.size()) {
                return AP4_ERROR_INVALID_FORMAT;
            }
            const AP4_Result sought = auxStream.Seek(moofOffset + offsets[k]);
            if (AP4_FAILED(sought)) {
                return sought;
            }
        }
        // The sample number runs on across the runs, because the sizes and the table count samples
        // over the whole fragment.
        for (AP4_UI32 i = 0; i < runs[k]; ++i, ++s) {
            AP4_UI08 size = 0;
            // Fails when the size list ends before the samples do, or when a record could not even
            // hold its IV.
            if (!sizes.sizeOf(s, size) || size < ivSize) {
                return AP4_ERROR_INVALID_FORMAT;
            }
            aux.resize(size);
            const AP4_Result read = size ? auxStream.Read(aux.data(), size) : AP4_SUCCESS;
            if (AP4_FAILED(read)) {
                return read;
            }
            made->SetIv(s, aux.data());
            // A record with nothing beyond the IV and a count field holds no subsample data and
            // gets an empty map entry.
            if (size > ivSize + 2) {
                const AP4_UI16 n = AP4_BytesToUInt16BE(aux.data() + ivSize);
                // With an 8-byte IV and 2 records, at least 8 + 2 + 12 = 22 bytes are needed.
                if (size < ivSize + 2 + kSubsampleRecordSize * n) {
                    KLOG(Info, Dash) << "not enough data for subsample " << s << " subsample count:" << n;
                    // The table is cut back to the samples before this one, IVs included. If
                    // sample 5 is short, samples 0 to 4 remain.
                    made->m_sampleCount = s;
                    made->m_ivData.SetDataSize(AP4_Size(s) * ivSize);
                    break;
                }
                made->AddSubSampleData(n, aux.data() + ivSize + 2);
                anyRecords = true;
            } else {
                made->AddSubSampleData(0, nullptr);
            }
        }
        // The break above leaves only the inner loop; a reduced count stops the remaining runs as
        // well.
        if (made->m_sampleCount < sampleCount) {
            break;
        }
    }
    // When no sample had records the map is dropped, and GetSampleInfo then reports a count of 0
    // for each sample.
    if (!anyRecords) {
        made->m_mapStarts.clear();
        made->m_mapLengths.clear();
    } else if (made->m_mapStarts.size() > made->m_sampleCount) {
        made->m_mapStarts.resize(made->m_sampleCount);
        made->m_mapLengths.resize(made->m_sampleCount);
    }
    table = made.release();
    return AP4_SUCCESS;
}

// The cipher type is written only when the description has track encryption; otherwise the
// caller's value stays. A 'senc' box is decoded without touching the auxiliary stream.
AP4_Result AP4_CencSampleInfoTable::Create(AP4_ProtectedSampleDescription* pdesc, const AP4_ContainerAtom* traf,
                                           AP4_UI32& cipherType, AP4_ByteStream& auxStream, AP4_Position moofOffset,
                                           AP4_CencSampleInfoTable*& table) {
    table = nullptr;
    if (!pdesc) {
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    const AP4_UI32 scheme = pdesc->GetSchemeType();
    // The piff scheme is accepted in any version, common encryption only in the one version named
    // above.
    if (scheme != AP4_FOURCC("piff") && !(scheme == AP4_FOURCC("cenc") && pdesc->GetSchemeVersion() == kCencVersion1)) {
        return AP4_ERROR_NOT_SUPPORTED;
    }
    if (!traf) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    // The track's defaults first; a 'seig' group of the fragment replaces them.
    AP4_DataBuffer kid;
    AP4_UI08 ivSize = 0;
    if (pdesc->HasTrackEncryption()) {
        cipherType = CIPHER_AES_128_CTR;
        ivSize = pdesc->GetDefaultPerSampleIvSize();
        kid.SetData(pdesc->GetDefaultKid(), 16);
    }
    // The result can be ignored, since the track's defaults stay in place when no usable group is
    // found.
    readSeig(*traf, kid, ivSize);

    if (const AP4_Atom* senc = findSenc(*traf)) {
        ByteReader in = AP4_PayloadReader(senc);
        in.u8();
        const AP4_UI32 flags = in.u24();
        // The override is 20 bytes long: 3 for the algorithm, 1 for the IV size and 16 for the key
        // id. They have to be consumed even where unused, because the sample count follows.
        if (flags & kOverrideTrackEncryption) {
            in.u24(); // algorithm
            ivSize = in.u8();
            in.skip(16); // its key id is not used
        }
        const AP4_UI32 count = in.u32();
        // The IVs alone need count * ivSize bytes, so a count too large for the box is refused
        // before the table is allocated. A zero IV size is refused too, which also keeps the
        // division valid.
        if (!in.ok() || ivSize == 0 || ivSize > kMaxIvSize || count > AP4_MovieFragment::kMaxFragmentSamples ||
            in.remaining() / ivSize < count) {
            return AP4_ERROR_INVALID_FORMAT;
        }
        auto made = std::make_unique<AP4_CencSampleInfoTable>(count, ivSize);
        for (AP4_UI32 i = 0; i < count; ++i) {
            // The subsample records in between may have used up the bytes counted for the IVs.
            const AP4_UI08* iv = in.bytes(ivSize);
            if (!iv) {
                return AP4_ERROR_INVALID_FORMAT;
            }
            made->SetIv(i, iv);
            // With this flag each sample gets a map entry, even one with 0 pairs, which keeps the
            // map in step with the samples. Without it the table has no map.
            if (flags & kSencSubsamples) {
                const AP4_UI16 pairs = in.u16();
                const AP4_UI08* records = in.bytes(AP4_Size(pairs) * kSubsampleRecordSize);
                if (!in.ok()) {
                    return AP4_ERROR_INVALID_FORMAT;
                }
                made->AddSubSampleData(pairs, records);
            }
        }
        if (!in.ok()) {
            return AP4_ERROR_INVALID_FORMAT;
        }
        // The key id comes from the track or the 'seig' group; with neither, the table is returned
        // without one.
        if (kid.GetDataSize()) {
            made->SetKId(kid.GetData(), AP4_UI08(kid.GetDataSize()));
        }
        table = made.release();
        return AP4_SUCCESS;
    }

    // The last 'saio' and 'saiz' that describe common-encryption information win.
    const AP4_Atom* saio = nullptr;
    const AP4_Atom* saiz = nullptr;
    for (const auto& child : traf->GetChildren()) {
        const AP4_UI32 type = child->GetType();
        if (type == AP4_FOURCC("saio") || type == AP4_FOURCC("saiz")) {
            const AP4_UI32 auxType = auxInfoType(*child);
            const AP4_Atom* chosen = auxType == 0 || auxType == AP4_FOURCC("cenc") ? child.get() : nullptr;
            (type == AP4_FOURCC("saio") ? saio : saiz) = chosen;
        }
    }
    // Both boxes are needed, one for where the records lie and one for how long they are, and
    // without an IV size the records could not be split.
    if (!saio || !saiz || ivSize == 0) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    return Create(*traf, *saio, *saiz, auxStream, moofOffset, table, kid, ivSize);
}
