#pragma once
// A common-encryption transport stream made for the tests: PES packets of access units, an ECM before each PES packet
// with every unit's offset and IV, the first packet of each PES packet clear and the others scrambled with AES-CTR
// under the unit's key (one key stream across its scrambled runs).
#include "mp4/bitwriter.h"

#include <QByteArray>
#include <QList>

#include <openssl/evp.h>

#include <memory>

namespace CencTesting {

inline constexpr int kPid = 0x100;

struct Unit {
    QByteArray bytes;
    QByteArray iv; ///< 8 bytes
};

struct Pes {
    QList<Unit> units;
    QByteArray keyId;
    QByteArray key;
};

inline QByteArray pesHeader(qint64 pts) {
    QByteArray h = QByteArray::fromHex("000001e0000084800a");
    h[8] = 5;
    h.append(char(0x21 | ((pts >> 29) & 0x0E)));
    h.append(char(pts >> 22));
    h.append(char(0x01 | ((pts >> 14) & 0xFE)));
    h.append(char(pts >> 7));
    h.append(char(0x01 | ((pts << 1) & 0xFE)));
    return h;
}

inline QByteArray ecmFor(const Pes& pes) {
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
inline QList<QByteArray> packetise(const QByteArray& payload, const QList<bool>& scrambled, int& counter,
                                   int pid = kPid) {
    QList<QByteArray> packets;
    int at = 0;
    for (int i = 0; at < payload.size(); ++i) {
        const int room = 184;
        const int take = qMin(room, payload.size() - at);
        QByteArray p(4, 0);
        p[0] = 0x47;
        p[1] = char((i == 0 ? 0x40 : 0) | (pid >> 8));
        p[2] = char(pid & 0xFF);
        p[3] = char((scrambled.value(i) ? 0x80 : 0) | 0x10 | (counter++ & 0x0F));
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

inline Stream makeStream(const QList<Pes>& list) {
    Stream s;
    int counter = 0;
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
        s.packets << packetise(whole, scrambled, counter);
    }
    return s;
}

inline QByteArray bytesOf(int size, int seed) {
    QByteArray b(size, 0);
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 7 + seed * 13) & 0xFF);
    return b;
}

/// A CA descriptor body of common encryption: ECMs on `ecmPid`, one DRM system with boxes on `psshPid`.
inline QByteArray descriptorBody(int ecmPid = 0x101, int psshPid = 0x102) {
    AP4_BitWriter w;
    w.Write(0x63, 8);
    w.Write(0x65, 8);
    w.Write(7, 3);
    w.Write(ecmPid, 13);
    w.Write(0x63656E63, 32);
    w.Write(0x10000, 32);
    w.Write(1, 8);
    w.Write(1, 24);
    for (int i = 0; i < 16; ++i)
        w.Write(0xED, 8);
    w.Write(psshPid, 13);
    w.Write(7, 3);
    return QByteArray(reinterpret_cast<const char*>(w.GetData()), int(w.GetByteCount()));
}

} // namespace CencTesting
