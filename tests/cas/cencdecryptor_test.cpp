// The common-encryption decryptor of transport streams over a stream made here: PES packets of long and short access
// units, an ECM before each PES packet with every unit's offset and IV, the first packet of each PES packet clear and
// the others scrambled with AES-CTR under the unit's key (one key stream across its scrambled runs), and a key change
// half-way. The clear-key module decrypts through the Widevine manager.
#include "cas/cencdecryptor.h"
#include "cas/widevine.h"
#include "cdmtesting.h"
#include "mp4/bitwriter.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>

using namespace CdmTesting;

namespace {

constexpr int kPid = 0x100;

struct Unit {
    QByteArray bytes;
    QByteArray iv; ///< 8 bytes
};

struct Pes {
    QList<Unit> units;
    QByteArray keyId;
    QByteArray key;
};

QByteArray pesHeader(qint64 pts) {
    QByteArray h = QByteArray::fromHex("000001e0000084800a");
    h[8] = 5;
    h.append(char(0x21 | ((pts >> 29) & 0x0E)));
    h.append(char(pts >> 22));
    h.append(char(0x01 | ((pts >> 14) & 0xFE)));
    h.append(char(pts >> 7));
    h.append(char(0x01 | ((pts << 1) & 0xFE)));
    return h;
}

QByteArray ecmFor(const Pes& pes) {
    AP4_BitWriter w;
    w.Write(1, 2);
    w.Write(0, 1);
    w.Write(0, 3);
    w.Write(8, 8);
    for (char c : pes.keyId)
        w.Write(quint8(c), 8);
    w.Write(2, 2);
    w.Write(pes.units.size(), 6);
    int offset = 0;
    for (const Unit& u : pes.units) {
        w.Write(0, 1);
        w.Write(0, 3);
        w.Write(2, 4);
        w.Write(offset, 16);
        for (char c : u.iv)
            w.Write(quint8(c), 8);
        offset += u.bytes.size();
    }
    return QByteArray(reinterpret_cast<const char*>(w.GetData()), int(w.GetByteCount()));
}

/// 188-byte packets of `payload` (the first with the unit start), padded by adaptation-field stuffing; `scrambled`
/// marks each packet.
QList<QByteArray> packetise(const QByteArray& payload, const QList<bool>& scrambled) {
    QList<QByteArray> packets;
    int at = 0;
    for (int i = 0; at < payload.size(); ++i) {
        const int room = 184;
        const int take = qMin(room, payload.size() - at);
        QByteArray p(4, 0);
        p[0] = 0x47;
        p[1] = char((i == 0 ? 0x40 : 0) | (kPid >> 8));
        p[2] = char(kPid & 0xFF);
        p[3] = char((scrambled.value(i) ? 0x80 : 0) | 0x10 | (i & 0x0F));
        if (take < room) {
            p[3] = char(p[3] | 0x20);
            const int stuffing = room - take - 1;
            p.append(char(stuffing));
            if (stuffing > 0)
                p.append(QByteArray(1, 0) + QByteArray(stuffing - 1, char(0xFF)));
        }
        p += payload.mid(at, take);
        packets << p;
        at += take;
    }
    return packets;
}

/// The bytes of each PES packet scrambled as the stream carries them, with the clear PES bytes the decryptor must
/// give back.
struct Stream {
    QList<QByteArray> ecms;
    QList<QList<QByteArray>> packets;
    QByteArray clear;
};

Stream makeStream(const QList<Pes>& list) {
    Stream s;
    qint64 pts = 90000;
    for (const Pes& pes : list) {
        const QByteArray header = pesHeader(pts += 3600);
        QByteArray payload;
        for (const Unit& u : pes.units)
            payload += u.bytes;
        QByteArray whole = header + payload;
        s.clear += whole;
        const int packetCount = (whole.size() + 183) / 184;
        QList<bool> scrambled;
        for (int i = 0; i < packetCount; ++i)
            scrambled << (i > 0);
        // Each unit's bytes inside scrambled packets form one key stream under its IV.
        int unitStart = header.size();
        for (const Unit& u : pes.units) {
            QByteArray iv = u.iv + QByteArray(8, 0);
            std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr,
                               reinterpret_cast<const unsigned char*>(pes.key.constData()),
                               reinterpret_cast<const unsigned char*>(iv.constData()));
            for (int b = unitStart; b < unitStart + u.bytes.size(); ++b) {
                if (!scrambled[b / 184])
                    continue;
                int n = 0;
                unsigned char c = quint8(whole[b]);
                EVP_EncryptUpdate(ctx.get(), &c, &n, &c, 1);
                whole[b] = char(c);
            }
            unitStart += u.bytes.size();
        }
        s.ecms << ecmFor(pes);
        s.packets << packetise(whole, scrambled);
    }
    return s;
}

QByteArray bytesOf(int size, int seed) {
    QByteArray b(size, 0);
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 7 + seed * 13) & 0xFF);
    return b;
}

class Collector {
public:
    void take(const QByteArray& bytes) { out += bytes; }
    QByteArray out;
};

QSharedPointer<Cenc::Decryptor> decryptorFor(Collector& collector) {
    AP4_BitWriter w;
    w.Write(0x63, 8);
    w.Write(0x65, 8);
    w.Write(7, 3);
    w.Write(0x101, 13);
    w.Write(0x63656E63, 32);
    w.Write(0x10000, 32);
    w.Write(1, 8);
    w.Write(1, 24);
    for (int i = 0; i < 16; ++i)
        w.Write(0xED, 8);
    w.Write(0x102, 13);
    w.Write(7, 3);
    auto decryptor = Cenc::Decryptor::createFromDescriptor(w.GetData(), int(w.GetByteCount()));
    if (decryptor)
        decryptor->sampleDecrypted.insert(&collector, Kestrel::function::create(&collector, &Collector::take));
    return decryptor;
}

void feed(Cenc::Decryptor& decryptor, const Stream& s, int from = 0) {
    for (int i = from; i < s.packets.size(); ++i) {
        decryptor.setECM(reinterpret_cast<const quint8*>(s.ecms[i].constData()), s.ecms[i].size());
        for (const QByteArray& p : s.packets[i])
            decryptor.decrypt(reinterpret_cast<const unsigned char*>(p.constData()), p.size());
    }
}

} // namespace

TEST(CencDecryptor, ShortUnitsAndAKeyChangeComeOutAsTheClearPesStream) {
    useClearKeyModule();
    Kestrel::Widevine* manager = Kestrel::Widevine::instance();
    manager->setDelegate(new LicenceDelegate);
    ASSERT_TRUE(manager->init({}));
    const QByteArray pssh = psshFor({kKeyId, kOtherKeyId});
    ASSERT_EQ(manager->requestKeys("video/mp4", reinterpret_cast<const unsigned char*>(pssh.constData()), pssh.size()),
              0);

    QList<Pes> list;
    for (int p = 0; p < 6; ++p) {
        Pes pes;
        pes.keyId = p < 3 ? kKeyId : kOtherKeyId;
        pes.key = p < 3 ? kKey : kOtherKey;
        // A long unit across packets, then short units several to a packet.
        pes.units << Unit{bytesOf(700 + p, p), QByteArray::fromHex("0102030405060700") + QByteArray(1, char(p))};
        for (int u = 0; u < 4; ++u)
            pes.units << Unit{bytesOf(30 + u, p * 10 + u), QByteArray(7, char(0x40 + u)) + QByteArray(1, char(p))};
        list << pes;
    }
    for (Pes& pes : list) {
        for (Unit& u : pes.units)
            u.iv = u.iv.left(8);
    }
    const Stream s = makeStream(list);

    Collector collector;
    auto decryptor = decryptorFor(collector);
    ASSERT_TRUE(decryptor);
    EXPECT_EQ(decryptor->ecmPid(), 0x101);
    EXPECT_EQ(decryptor->psshPid(), 0x102);
    decryptor->setPSSH("video/mp4", pssh);
    feed(*decryptor, s);

    // Everything but the last unit, which no later offset completes.
    const QByteArray expected = s.clear.left(s.clear.size() - list.last().units.last().bytes.size());
    ASSERT_EQ(collector.out.size(), expected.size());
    EXPECT_EQ(collector.out, expected);
}

TEST(CencDecryptor, RefusesDescriptorsWithoutSystemOrAesCtrAndDropsLyingPackets) {
    useClearKeyModule();
    AP4_BitWriter none;
    for (AP4_UI32 v : {0x63u, 0x65u})
        none.Write(v, 8);
    none.Write(0, 16);
    none.Write(0, 32);
    none.Write(0, 32);
    none.Write(0, 8);
    none.Write(1, 24);
    EXPECT_FALSE(Cenc::Decryptor::createFromDescriptor(none.GetData(), int(none.GetByteCount())));

    Kestrel::Widevine* manager = Kestrel::Widevine::instance();
    manager->setDelegate(new LicenceDelegate);
    ASSERT_TRUE(manager->init({}));
    const QByteArray pssh = psshFor({kKeyId});
    ASSERT_EQ(manager->requestKeys("video/mp4", reinterpret_cast<const unsigned char*>(pssh.constData()), pssh.size()),
              0);
    Pes pes{{Unit{bytesOf(400, 1), QByteArray(8, 1)}, Unit{bytesOf(20, 2), QByteArray(8, 2)}}, kKeyId, kKey};
    const Stream s = makeStream({pes, pes});
    Collector collector;
    auto decryptor = decryptorFor(collector);
    ASSERT_TRUE(decryptor);
    decryptor->setPSSH("video/mp4", pssh);

    // A unit start whose header length runs past the packet: dropped, and nothing is handed out until the next ECM.
    QByteArray lying = s.packets[0][0];
    lying[4 + 8] = char(200);
    decryptor->setECM(reinterpret_cast<const quint8*>(s.ecms[0].constData()), s.ecms[0].size());
    decryptor->decrypt(reinterpret_cast<const unsigned char*>(lying.constData()), lying.size());
    for (int i = 1; i < s.packets[0].size(); ++i)
        decryptor->decrypt(reinterpret_cast<const unsigned char*>(s.packets[0][i].constData()), 188);
    EXPECT_TRUE(collector.out.isEmpty());
    feed(*decryptor, s, 1);
    EXPECT_EQ(collector.out, s.clear.mid(s.clear.size() / 2, s.clear.size() / 2 - 20));
}
