// The common-encryption sample table of a fragment: built from 'senc', from the auxiliary information that 'saio'
// and 'saiz' locate, and from its own serialised form, with key id and IV size from 'seig' before 'tenc'.
#include "mp4/bytestream.h"
#include "mp4/cencsampleinfotable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

using Bytes = std::string;

Bytes u8(unsigned v) {
    return Bytes(1, char(v));
}
Bytes u16(unsigned v) {
    return u8(v >> 8) + u8(v);
}
Bytes u32(AP4_UI32 v) {
    return u16(v >> 16) + u16(v & 0xFFFF);
}
Bytes box(const char* type, const Bytes& payload) {
    return u32(AP4_UI32(8 + payload.size())) + Bytes(type, 4) + payload;
}
Bytes fullBox(const char* type, unsigned version, AP4_UI32 flags, const Bytes& payload) {
    return box(type, u8(version) + u8(flags >> 16) + u16(flags & 0xFFFF) + payload);
}
Bytes trun(AP4_UI32 samples) {
    return fullBox("trun", 0, 0, u32(samples));
}
Bytes saiz(const Bytes& sizes) {
    return fullBox("saiz", 0, 0, u8(0) + u32(AP4_UI32(sizes.size())) + sizes);
}
Bytes saio(std::initializer_list<AP4_UI32> offsets) {
    Bytes list;
    for (AP4_UI32 o : offsets)
        list += u32(o);
    return fullBox("saio", 0, 0, u32(AP4_UI32(offsets.size())) + list);
}
Bytes iv8(unsigned sample) {
    return Bytes(7, '\0') + u8(sample);
}
Bytes subsamples(std::initializer_list<std::pair<unsigned, AP4_UI32>> records) {
    Bytes out = u16(unsigned(records.size()));
    for (auto r : records)
        out += u16(r.first) + u32(r.second);
    return out;
}

template <typename T>
std::unique_ptr<T> parse(const Bytes& bytes) {
    auto* stream = new AP4_MemoryByteStream(reinterpret_cast<const AP4_UI08*>(bytes.data()), AP4_Size(bytes.size()));
    AP4_Atom* atom = nullptr;
    EXPECT_EQ(AP4_DefaultAtomFactory::Instance.CreateAtomFromStream(*stream, atom), AP4_SUCCESS);
    stream->Release();
    return std::unique_ptr<T>(dynamic_cast<T*>(atom));
}

/// An 'encv' description of `scheme` whose 'tenc' has IV size 16 and key id 0x77..
std::unique_ptr<AP4_ProtectedSampleDescription> description(const char* scheme = "cenc", AP4_UI32 version = 0x10000) {
    const Bytes sinf =
        box("sinf", box("frma", "avc1") + fullBox("schm", 0, 0, Bytes(scheme, 4) + u32(version)) +
                        box("schi", fullBox("tenc", 0, 0, u8(0) + u8(0) + u8(1) + u8(16) + Bytes(16, 0x77))));
    auto atom = parse<AP4_ContainerAtom>(sinf);
    auto desc = std::make_unique<AP4_ProtectedSampleDescription>(AP4_FOURCC("encv"), nullptr, AP4_FOURCC("avc1"));
    desc->ParseSchemeInformation(*atom);
    return desc;
}

struct Built {
    AP4_Result result;
    std::unique_ptr<AP4_CencSampleInfoTable> table;
};

/// Builds the table of `traf` for `desc`, with the auxiliary bytes `aux` at offset 0 of the stream.
Built build(AP4_ProtectedSampleDescription& desc, const Bytes& traf, const Bytes& aux = {}) {
    auto trafAtom = parse<AP4_ContainerAtom>(box("traf", traf));
    auto* stream = new AP4_MemoryByteStream(reinterpret_cast<const AP4_UI08*>(aux.data()), AP4_Size(aux.size()));
    AP4_CencSampleInfoTable* table = nullptr;
    AP4_UI32 cipher = 99;
    const AP4_Result result = AP4_CencSampleInfoTable::Create(&desc, trafAtom.get(), cipher, *stream, 0, table);
    AP4_Position at = 1;
    stream->Tell(at);
    EXPECT_EQ(at, 0u) << "stream position restored";
    stream->Release();
    return {result, std::unique_ptr<AP4_CencSampleInfoTable>(table)};
}

} // namespace

TEST(CencSampleInfoTable, SchemesAndKeySources) {
    EXPECT_EQ(build(*description("cenc", 0x20000), trun(1) + saiz(u8(16)) + saio({0}), Bytes(16, 0)).result,
              AP4_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(build(*description("cbcs"), trun(1) + saiz(u8(16)) + saio({0}), Bytes(16, 0)).result,
              AP4_ERROR_NOT_SUPPORTED);
    Built piff = build(*description("piff", 0x12345), trun(1) + saiz(u8(16)) + saio({0}), Bytes(16, 0));
    ASSERT_EQ(piff.result, AP4_SUCCESS);
    EXPECT_EQ(piff.table->GetIvSize(), 16);
    EXPECT_EQ(piff.table->GetKid().GetData()[0], 0x77);

    // A 'roll' group (usual on audio) is no key source; a 'seig' group of 20 bytes replaces the track's values.
    const Bytes roll = fullBox("sgpd", 1, 0, Bytes("roll") + u32(2) + u32(1) + u16(0xFFFF));
    const Bytes seig =
        fullBox("sgpd", 1, 0, Bytes("seig") + u32(20) + u32(1) + u8(0) + u8(0) + u8(1) + u8(8) + Bytes(16, 0x33));
    Built rolled = build(*description(), roll + trun(1) + saiz(u8(16)) + saio({0}), Bytes(16, 0));
    ASSERT_EQ(rolled.result, AP4_SUCCESS);
    EXPECT_EQ(rolled.table->GetIvSize(), 16);
    Built grouped = build(*description(), roll + seig + trun(2) + saiz(u8(8) + u8(8)) + saio({0}), iv8(1) + iv8(2));
    ASSERT_EQ(grouped.result, AP4_SUCCESS);
    EXPECT_EQ(grouped.table->GetIvSize(), 8);
    EXPECT_EQ(grouped.table->GetKid().GetData()[0], 0x33);
    EXPECT_EQ(grouped.table->GetIv(1)[7], 2);

    // The sample-encryption box's own IV size wins over the group's; the group's key id stays.
    const Bytes overriding = fullBox(
        "senc", 0, 0x3, u8(0) + u16(1) + u8(16) + Bytes(16, 0x44) + u32(1) + Bytes(16, 0x5A) + subsamples({{5, 100}}));
    Built senc = build(*description(), seig + trun(1) + overriding);
    ASSERT_EQ(senc.result, AP4_SUCCESS);
    EXPECT_EQ(senc.table->GetIvSize(), 16);
    EXPECT_EQ(senc.table->GetKid().GetData()[0], 0x33);
    AP4_UI16 clear = 0;
    AP4_UI32 encrypted = 0;
    EXPECT_EQ(senc.table->GetSubsampleInfo(0, 0, clear, encrypted), AP4_SUCCESS);
    EXPECT_EQ(clear, 5);
    EXPECT_EQ(encrypted, 100u);
}

TEST(CencSampleInfoTable, AuxiliaryInformationAcrossRuns) {
    auto desc = description();
    // Sample 0 encrypted whole, sample 1 in two subsamples, sample 2 whole again: each keeps its own map.
    const Bytes aux = Bytes(16, 1) + Bytes(16, 2) + subsamples({{10, 20}, {3, 40}}) + Bytes(16, 3);
    Built mixed = build(*desc, trun(2) + trun(1) + saiz(u8(16) + u8(30) + u8(16)) + saio({0}), aux);
    ASSERT_EQ(mixed.result, AP4_SUCCESS);
    ASSERT_EQ(mixed.table->GetSampleCount(), 3u);
    EXPECT_EQ(mixed.table->GetIv(2)[0], 3);
    struct Expect {
        unsigned sample, count;
    };
    for (Expect e : {Expect{0, 0}, {1, 2}, {2, 0}}) {
        AP4_Cardinal count = 99;
        const AP4_UI16* clear = nullptr;
        const AP4_UI32* encrypted = nullptr;
        EXPECT_EQ(mixed.table->GetSampleInfo(e.sample, count, clear, encrypted), AP4_SUCCESS) << e.sample;
        EXPECT_EQ(count, e.count) << e.sample;
        if (e.count) {
            EXPECT_EQ(encrypted[1], 40u);
        }
    }

    // With one offset per run the second run is read where its offset points.
    const Bytes spread = Bytes(16, 1) + Bytes(16, 9) + Bytes(16, 2);
    Built seeking = build(*desc, trun(1) + trun(1) + saiz(u8(16) + u8(16)) + saio({0, 32}), spread);
    ASSERT_EQ(seeking.result, AP4_SUCCESS);
    EXPECT_EQ(seeking.table->GetIv(1)[0], 2);
    EXPECT_EQ(build(*desc, trun(1) + trun(1) + trun(1) + saiz(u8(16) + u8(16) + u8(16)) + saio({0, 16}), spread).result,
              AP4_ERROR_INVALID_FORMAT);
}

TEST(CencSampleInfoTable, CutAndLyingAuxiliaryInformation) {
    auto desc = description();
    // Sample 1 announces 3 subsamples and holds 2: the table keeps sample 0 and succeeds.
    const Bytes cut = Bytes(16, 1) + Bytes(16, 2) + u16(3) + Bytes(12, 0);
    Built short1 = build(*desc, trun(2) + saiz(u8(16) + u8(30)) + saio({0}), cut);
    ASSERT_EQ(short1.result, AP4_SUCCESS);
    EXPECT_EQ(short1.table->GetSampleCount(), 1u);
    EXPECT_EQ(short1.table->GetIv(1), nullptr);

    struct Case {
        const char* name;
        Bytes traf, aux;
    };
    const Case lies[] = {
        {"more runs than sizes", trun(3) + saiz(u8(16)) + saio({0}), Bytes(48, 0)},
        {"sizes beyond the stream", trun(1) + saiz(u8(16)) + saio({0}), Bytes(8, 0)},
        {"size below the IV", trun(1) + saiz(u8(4)) + saio({0}), Bytes(16, 0)},
        {"offset count beyond the box", trun(1) + saiz(u8(16)) + fullBox("saio", 0, 0, u32(1000000)), Bytes(16, 0)},
        {"no saio", trun(1) + saiz(u8(16)), Bytes(16, 0)},
        {"huge run", trun(0xFFFFFFFF) + saiz(u8(16)) + saio({0}), Bytes(16, 0)},
        {"senc count beyond its box", fullBox("senc", 0, 0, u32(0x10000000)), {}},
    };
    for (const Case& c : lies) {
        Built b = build(*desc, c.traf, c.aux);
        EXPECT_NE(b.result, AP4_SUCCESS) << c.name;
        EXPECT_FALSE(b.table) << c.name;
    }
}

TEST(CencSampleInfoTable, SerialisedFormRoundTripsAndIsChecked) {
    AP4_CencSampleInfoTable table(2, 8);
    const AP4_UI08 iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(table.SetIv(1, iv), AP4_SUCCESS);
    EXPECT_EQ(table.SetIv(2, iv), AP4_ERROR_OUT_OF_RANGE);
    const AP4_UI08 kid[17] = {};
    EXPECT_EQ(table.SetKId(kid, 17), AP4_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(table.SetKId(kid, 0), AP4_ERROR_INVALID_PARAMETERS);
    const Bytes first = subsamples({{1, 2}}).substr(2), second = subsamples({{3, 4}, {5, 6}}).substr(2);
    table.AddSubSampleData(1, reinterpret_cast<const AP4_UI08*>(first.data()));
    table.AddSubSampleData(2, reinterpret_cast<const AP4_UI08*>(second.data()));

    AP4_DataBuffer bytes;
    ASSERT_EQ(table.Serialize(bytes), AP4_SUCCESS);
    EXPECT_EQ(bytes.GetDataSize(), 66u);
    AP4_CencSampleInfoTable* copy = nullptr;
    ASSERT_EQ(AP4_CencSampleInfoTable::Create(bytes.GetData(), bytes.GetDataSize(), copy), AP4_SUCCESS);
    std::unique_ptr<AP4_CencSampleInfoTable> owned(copy);
    EXPECT_EQ(std::memcmp(copy->GetIv(1), iv, 8), 0);
    AP4_UI16 clear = 0;
    AP4_UI32 encrypted = 0;
    EXPECT_EQ(copy->GetSubsampleInfo(1, 1, clear, encrypted), AP4_SUCCESS);
    EXPECT_EQ(clear, 5);
    EXPECT_EQ(copy->GetSubsampleInfo(1, 2, clear, encrypted), AP4_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(copy->GetKid().GetDataSize(), 0u);

    // Every cut is refused, and so is a map entry that points past the size arrays.
    for (AP4_Size size = 0; size < bytes.GetDataSize(); ++size) {
        AP4_CencSampleInfoTable* cut = nullptr;
        EXPECT_EQ(AP4_CencSampleInfoTable::Create(bytes.GetData(), size, cut), AP4_ERROR_INVALID_FORMAT) << size;
        EXPECT_EQ(cut, nullptr);
    }
    AP4_DataBuffer lying(bytes);
    lying.UseData()[bytes.GetDataSize() - 1] = 9; // the second map length
    AP4_CencSampleInfoTable* bad = nullptr;
    EXPECT_EQ(AP4_CencSampleInfoTable::Create(lying.GetData(), lying.GetDataSize(), bad), AP4_ERROR_INVALID_FORMAT);

    // An IV size above a byte whose low byte alone would pass (0x108, 0x100): the IV data holds the whole size
    // for each sample, so the table's IVs would lie at the wrong places, or be empty where IV data is held.
    for (const char wideSize : {'\x08', '\x00'}) {
        const Bytes wide =
            Bytes("\0\0\0\1\0\0\1", 7) + wideSize + Bytes(0x100 + AP4_UI08(wideSize), '\x11') + Bytes(8, '\0');
        AP4_CencSampleInfoTable* refused = nullptr;
        EXPECT_EQ(AP4_CencSampleInfoTable::Create(reinterpret_cast<const AP4_UI08*>(wide.data()), AP4_Size(wide.size()),
                                                  refused),
                  AP4_ERROR_INVALID_FORMAT)
            << int(wideSize);
        EXPECT_EQ(refused, nullptr);
    }
}
