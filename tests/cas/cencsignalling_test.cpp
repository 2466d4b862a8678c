// The transport-stream signalling of common encryption: the bit reader, the CA descriptor, the ECM and the 'pssh'
// box, built here bit by bit as a packager lays them out.
#include "cas/bitstreamreader.h"
#include "cas/cencsignalling.h"
#include "mp4/bitwriter.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <vector>

using Kestrel::BitStreamException;
using Kestrel::BitStreamReader;

namespace {

std::vector<quint8> bytesOf(const AP4_BitWriter& w) {
    return std::vector<quint8>(w.GetData(), w.GetData() + w.GetByteCount());
}

void writeBytes(AP4_BitWriter& w, quint8 value, int count) {
    for (int i = 0; i < count; ++i)
        w.Write(value, 8);
}

/// A descriptor body with `systems` entries (pssh PIDs 0x100 + i) of which `written` are present.
std::vector<quint8> descriptor(quint8 first, quint8 second, int systems, int written) {
    AP4_BitWriter w;
    w.Write(first, 8);
    w.Write(second, 8);
    w.Write(7, 3);
    w.Write(0x1234, 13);
    w.Write(0x63656E63, 32); // 'cenc'
    w.Write(0x00010000, 32);
    w.Write(systems, 8);
    w.Write(1, 24);
    for (int i = 0; i < written; ++i) {
        writeBytes(w, quint8(0xA0 + i), 16);
        w.Write(0x100 + i, 13);
        w.Write(7, 3);
    }
    return bytesOf(w);
}

struct EcmEntry {
    bool keyId;
    int offsetSize;
    quint64 offset;
};

/// An ECM of one state (scrambling control 2) holding `entries`, IVs of `ivSize` bytes 0x11.., and optionally the
/// next key id.
std::vector<quint8> ecm(int ivSize, const std::vector<EcmEntry>& entries, bool nextKey = false) {
    AP4_BitWriter w;
    w.Write(entries.empty() ? 0 : 1, 2);
    w.Write(nextKey, 1);
    w.Write(0, 3);
    w.Write(ivSize, 8);
    writeBytes(w, 0xDD, 16);
    if (!entries.empty()) {
        w.Write(2, 2);
        w.Write(unsigned(entries.size()), 6);
        for (const EcmEntry& e : entries) {
            w.Write(e.keyId, 1);
            w.Write(0, 3);
            w.Write(e.offsetSize, 4);
            if (e.keyId)
                writeBytes(w, 0xEE, 16);
            w.Write64(e.offset, 8 * qMin(e.offsetSize, 8));
            for (int i = 0; i < ivSize; ++i)
                w.Write(0x11 + i, 8);
        }
    }
    if (nextKey) {
        w.Write(3, 4);
        w.Write(0, 4);
        writeBytes(w, 0x77, 16);
    }
    return bytesOf(w);
}

QByteArray psshBox(int version, const QByteArray& keyIds, const QByteArray& data, quint8 systemByte = 0xED) {
    AP4_BitWriter w;
    const int size = 32 + (version == 1 ? 4 + keyIds.size() : 0) + data.size();
    w.Write(size, 32);
    w.Write(0x70737368, 32);
    w.Write(version, 8);
    w.Write(0, 24);
    writeBytes(w, systemByte, 16);
    if (version == 1) {
        w.Write(keyIds.size() / 16, 32);
        for (char c : keyIds)
            w.Write(quint8(c), 8);
    }
    w.Write(data.size(), 32);
    for (char c : data)
        w.Write(quint8(c), 8);
    return QByteArray(reinterpret_cast<const char*>(w.GetData()), int(w.GetByteCount()));
}

template <typename Parse>
std::string stderrOf(Parse parse) {
    testing::internal::CaptureStderr();
    parse();
    return testing::internal::GetCapturedStderr();
}

} // namespace

TEST(CencBitStreamReader, ReadsFieldsAcrossWordsFromAnyAlignment) {
    const quint8 pattern[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x0F, 0xED, 0xCB};
    alignas(4) quint8 storage[sizeof(pattern) + 3];
    for (int shift = 0; shift < 4; ++shift) {
        std::copy(std::begin(pattern), std::end(pattern), storage + shift);
        BitStreamReader reader(storage + shift, sizeof(pattern));
        EXPECT_EQ(reader.getBits(0), 0u) << shift;
        EXPECT_EQ(reader.getBits(4), 0x1u) << shift;
        EXPECT_EQ(reader.getBits(13), 0x0468u) << shift;
        EXPECT_EQ(reader.getBits(32), 0xACF13579u) << shift;
        EXPECT_EQ(reader.getBits(32), 0xBDE01FDBu) << shift;
        EXPECT_EQ(reader.getBits(7), 0x4Bu) << shift;
        EXPECT_EQ(reader.unreadBits(), 0u);
        EXPECT_THROW(reader.getBits(1), BitStreamException);
    }
}

TEST(CencBitStreamReader, RefusesOverlongReadsWithoutMoving) {
    const quint8 three[] = {0xAB, 0xCD, 0xEF};
    BitStreamReader reader(three, 3);
    EXPECT_THROW(reader.getBits(33), BitStreamException);
    EXPECT_THROW(reader.getBits(32), BitStreamException);
    EXPECT_EQ(reader.getBits(24), 0xABCDEFu);
}

TEST(CencDescriptor, ParsesSystemsAndRefusesOtherIdentifiersOrShortBodies) {
    const std::vector<quint8> good = descriptor(0x63, 0x65, 2, 2);
    Cenc::Descriptor d;
    ASSERT_TRUE(d.deserialize(good.data(), int(good.size())));
    EXPECT_EQ(d.CA_PID, 0x1234);
    EXPECT_EQ(d.scheme_type, 0x63656E63u);
    EXPECT_EQ(d.scheme_version, 0x00010000u);
    EXPECT_EQ(d.encryption_algorithm, 1u);
    ASSERT_EQ(d.systems.size(), 2);
    EXPECT_EQ(d.systems[1].system_id[0], 0xA1);
    EXPECT_EQ(d.systems[1].pssh_pid, 0x101);

    for (auto id : {std::pair<quint8, quint8>{0x63, 0x00}, {0x00, 0x65}}) {
        const std::vector<quint8> wrong = descriptor(id.first, id.second, 1, 1);
        Cenc::Descriptor other;
        EXPECT_NE(stderrOf([&] {
                      EXPECT_FALSE(other.deserialize(wrong.data(), int(wrong.size())));
                  }).find("Wrong CA_SystemID"),
                  std::string::npos);
    }

    const std::vector<quint8> cut = descriptor(0x63, 0x65, 2, 1);
    Cenc::Descriptor partial;
    EXPECT_NE(stderrOf([&] {
                  EXPECT_FALSE(partial.deserialize(cut.data(), int(cut.size())));
              }).find("Invalid data while parsing Descriptor message"),
              std::string::npos);
    EXPECT_EQ(partial.systems.size(), 1);
    EXPECT_FALSE(Cenc::Descriptor().deserialize(good.data(), 0));
}

TEST(CencEcm, ReadsUnalignedEntriesOffsetsAndIvs) {
    const std::vector<quint8> bytes = ecm(8, {{false, 2, 0x0100}, {true, 8, 0x100000000ull}, {false, 0, 0}}, true);
    Cenc::ECM e;
    ASSERT_TRUE(e.deserialize(bytes.data(), int(bytes.size())));
    ASSERT_EQ(e.access_units.size(), 3);
    EXPECT_EQ(e.defaultKeyId[15], 0xDD);
    EXPECT_EQ(e.access_units[0]->au_byte_offset, 256u);
    EXPECT_EQ(e.access_units[0]->transport_scrambling_control, 2);
    EXPECT_EQ(e.access_units[1]->au_byte_offset, 4294967296ull);
    EXPECT_EQ(e.access_units[1]->key_id[0], 0xEE);
    EXPECT_EQ(e.access_units[2]->au_byte_offset, 0u);
    const quint8 iv[16] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
    EXPECT_TRUE(std::equal(iv, iv + 16, e.access_units[0]->initialization_vector.get()));
    EXPECT_EQ(e.countdown, 3);
    EXPECT_EQ(e.next_key_id[0], 0x77);
}

TEST(CencEcm, RefusesWhatItCannotHold) {
    struct Case {
        const char* name;
        std::vector<quint8> bytes;
        const char* message;
    };
    std::vector<quint8> emptyEcm = ecm(0, {});
    ASSERT_EQ(emptyEcm.size(), 18u);
    std::vector<quint8> nextKeyCut = ecm(16, {{false, 1, 5}}, true);
    nextKeyCut.resize(nextKeyCut.size() - 1);
    const Case cases[] = {
        {"cut header", std::vector<quint8>(emptyEcm.begin(), emptyEcm.end() - 1),
         "Invalid data while parsing ECM message"},
        {"offset of 9 bytes", ecm(16, {{false, 9, 0}}), "More than 8 byte long au_byte_offset_size"},
        {"iv of 17 bytes", ecm(17, {{false, 1, 0}}), "Invalid data while parsing ECM message"},
        {"next key id cut", nextKeyCut, "Invalid data while parsing ECM message"},
    };
    Cenc::ECM empty;
    EXPECT_TRUE(empty.deserialize(emptyEcm.data(), int(emptyEcm.size())));
    EXPECT_TRUE(empty.access_units.isEmpty());
    for (const Case& c : cases) {
        Cenc::ECM e;
        const std::string log =
            stderrOf([&] { EXPECT_FALSE(e.deserialize(c.bytes.data(), int(c.bytes.size()))) << c.name; });
        EXPECT_NE(log.find(c.message), std::string::npos) << c.name;
    }
}

TEST(CencPssh, WaitsForTheWholeBoxAndComparesWhatTellsKeysApart) {
    const QByteArray box = psshBox(0, {}, "payload");
    const auto* raw = reinterpret_cast<const quint8*>(box.constData());
    Cenc::PSSH partial;
    EXPECT_TRUE(stderrOf([&] { EXPECT_FALSE(partial.deserialize(raw, box.size() - 1)); }).empty());
    auto whole = QSharedPointer<Cenc::PSSH>::create();
    ASSERT_TRUE(whole->deserialize(raw, box.size()));
    EXPECT_EQ(whole->data, QByteArray("payload"));

    auto parsed = [](const QByteArray& bytes) {
        auto p = QSharedPointer<Cenc::PSSH>::create();
        EXPECT_TRUE(p->deserialize(reinterpret_cast<const quint8*>(bytes.constData()), bytes.size()));
        return p;
    };
    EXPECT_TRUE(whole->isEqual(parsed(psshBox(0, {}, "payload", 0x11))));
    EXPECT_FALSE(whole->isEqual(parsed(psshBox(0, {}, "payloaD"))));

    const QByteArray keyA(16, 'a'), keyB(16, 'b');
    const auto v1a = parsed(psshBox(1, keyA, "d"));
    EXPECT_EQ(v1a->key_ids, keyA);
    EXPECT_EQ(v1a->data, QByteArray("d"));
    EXPECT_TRUE(v1a->isEqual(parsed(psshBox(1, keyA, "d", 0x22))));
    EXPECT_FALSE(v1a->isEqual(parsed(psshBox(1, keyB, "d"))));

    QByteArray other = box;
    other[4] = 'm';
    EXPECT_FALSE(Cenc::PSSH().deserialize(reinterpret_cast<const quint8*>(other.constData()), other.size()));
    QByteArray lying = box;
    lying[31] = char(0x7F); // data size beyond the box
    EXPECT_NE(stderrOf([&] {
                  EXPECT_FALSE(
                      Cenc::PSSH().deserialize(reinterpret_cast<const quint8*>(lying.constData()), lying.size()));
              }).find("Invalid data while parsing PSSH message"),
              std::string::npos);
}
