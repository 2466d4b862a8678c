// The common-encryption decryptor of transport streams over a stream made here: PES packets of long and short access
// units, an ECM before each PES packet with every unit's offset and IV, the first packet of each PES packet clear and
// the others scrambled with AES-CTR under the unit's key (one key stream across its scrambled runs), and a key change
// half-way. The clear-key module decrypts through the Widevine manager.
#include "cas/cencdecryptor.h"
#include "cas/widevine.h"
#include "cdmtesting.h"
#include "cencstream.h"
#include "mp4/bitwriter.h"

#include <gtest/gtest.h>

using namespace CdmTesting;
using namespace CencTesting;

namespace {

class Collector {
public:
    void take(const QByteArray& bytes) {
        out += bytes;
        ++calls;
    }
    QByteArray out;
    int calls = 0;
};

QSharedPointer<Cenc::Decryptor> decryptorFor(Collector& collector) {
    const QByteArray body = descriptorBody();
    auto decryptor =
        Cenc::Decryptor::createFromDescriptor(reinterpret_cast<const quint8*>(body.constData()), body.size());
    if (decryptor)
        decryptor->sampleDecrypted.insert(&collector, Kestrel::function::create(&collector, &Collector::take));
    return decryptor;
}

/// The manager holding the keys of `pssh`, fetched from a test licence server; false when that fails.
bool keysFetched(const QByteArray& pssh) {
    Kestrel::Widevine* manager = Kestrel::Widevine::instance();
    manager->setDelegate(new LicenceDelegate);
    return manager->init({}) &&
           manager->requestKeys("video/mp4", reinterpret_cast<const unsigned char*>(pssh.constData()), pssh.size()) ==
               0;
}

/// A PES packet of a unit across packets and a short one, under the test key.
Pes longAndShortUnit() {
    return Pes{{Unit{bytesOf(400, 1), QByteArray(8, 1)}, Unit{bytesOf(20, 2), QByteArray(8, 2)}}, kKeyId, kKey};
}

void feed(Cenc::Decryptor& decryptor, const Stream& s, int from = 0) {
    for (int i = from; i < s.packets.size(); ++i) {
        decryptor.setECM(reinterpret_cast<const quint8*>(s.ecms[i].constData()), s.ecms[i].size());
        for (const QByteArray& p : s.packets[i])
            decryptor.decrypt(reinterpret_cast<const unsigned char*>(p.constData()), p.size());
    }
}

} // namespace

class CencDecryptor : public NewKeyManager {};

TEST_F(CencDecryptor, ShortUnitsAndAKeyChangeComeOutAsTheClearPesStream) {
    useClearKeyModule();
    const QByteArray pssh = psshFor({kKeyId, kOtherKeyId});
    ASSERT_TRUE(keysFetched(pssh));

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

TEST_F(CencDecryptor, RefusesDescriptorsWithoutSystemOrAesCtrAndDropsLyingPackets) {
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

    const QByteArray pssh = psshFor({kKeyId});
    ASSERT_TRUE(keysFetched(pssh));
    const Pes pes = longAndShortUnit();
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

TEST_F(CencDecryptor, AUnitTheModuleRefusesTwiceIsHandedOutAsNothing) {
    useClearKeyModule();
    const QByteArray pssh = psshFor({kKeyId});
    ASSERT_TRUE(keysFetched(pssh));
    const Pes pes = longAndShortUnit();
    const Stream s = makeStream({pes, pes, pes});
    Collector collector;
    auto decryptor = decryptorFor(collector);
    ASSERT_TRUE(decryptor);
    decryptor->setPSSH("video/mp4", pssh);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(decryptor->setECM(reinterpret_cast<const quint8*>(s.ecms[i].constData()), s.ecms[i].size()));
        for (const QByteArray& p : s.packets[i])
            EXPECT_TRUE(decryptor->decrypt(reinterpret_cast<const unsigned char*>(p.constData()), p.size()));
    }
    const int handedOut = collector.calls;
    ASSERT_GT(handedOut, 0);

    // The module goes (a new licence server) after the ECM was accepted: the unit fails, the request for new keys
    // finds no module, and the second attempt fails too. Neither a bare PES header nor an empty unit goes out.
    ASSERT_TRUE(decryptor->setECM(reinterpret_cast<const quint8*>(s.ecms[2].constData()), s.ecms[2].size()));
    Kestrel::Widevine::instance()->setLicenseServer(QUrl("http://elsewhere.invalid/licence"));
    bool anyFailed = false;
    for (const QByteArray& p : s.packets[2])
        anyFailed |= !decryptor->decrypt(reinterpret_cast<const unsigned char*>(p.constData()), p.size());
    EXPECT_TRUE(anyFailed);
    EXPECT_EQ(collector.calls, handedOut);
}
