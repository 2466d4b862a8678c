#pragma once
// A common-encryption program in a transport stream file: PAT, a PMT whose video entry carries the CA descriptor of
// common encryption, the protection-system box on its PID, then each PES packet after its ECM.
#include "cencstream.h"
#include "core/crc32.h"

#include <QByteArray>
#include <QFile>
#include <QString>

namespace CencTesting {

constexpr int kPmtPid = 0x1000;

/// One table section in a packet of its own, with its pointer field and CRC.
QByteArray sectionPacket(int pid, const QByteArray& sectionWithoutCrc, int& counter) {
    QByteArray section = sectionWithoutCrc;
    const std::uint32_t crc =
        Kestrel::crc32Mpeg2(reinterpret_cast<const std::uint8_t*>(section.constData()), std::size_t(section.size()));
    for (int shift = 24; shift >= 0; shift -= 8)
        section.append(char(crc >> shift));
    QByteArray p(4, 0);
    p[0] = 0x47;
    p[1] = char(0x40 | (pid >> 8));
    p[2] = char(pid & 0xFF);
    p[3] = char(0x10 | (counter++ & 0x0F));
    p += QByteArray(1, 0) + section;
    return p + QByteArray(188 - p.size(), char(0xFF));
}

QByteArray tableHeader(int tableId, int extension, int sectionLength) {
    QByteArray h;
    h.append(char(tableId));
    h.append(char(0xB0 | ((sectionLength >> 8) & 0x0F)));
    h.append(char(sectionLength & 0xFF));
    h.append(char(extension >> 8));
    h.append(char(extension & 0xFF));
    h.append(char(0xC1));
    h.append(char(0));
    h.append(char(0));
    return h;
}

QByteArray pat(int& counter) {
    const QByteArray programs =
        QByteArray::fromHex("0001") + QByteArray(1, char(0xE0 | (kPmtPid >> 8))) + QByteArray(1, char(kPmtPid & 0xFF));
    return sectionPacket(0, tableHeader(0, 1, 5 + programs.size() + 4) + programs, counter);
}

QByteArray pmt(int& counter) {
    const QByteArray ca = QByteArray(1, 0x09) + QByteArray(1, char(descriptorBody().size())) + descriptorBody();
    QByteArray body;
    body.append(char(0xE0 | (kPid >> 8)));
    body.append(char(kPid & 0xFF));
    body.append(char(0xF0));
    body.append(char(0));
    body.append(char(0x02)); // MPEG-2 video
    body.append(char(0xE0 | (kPid >> 8)));
    body.append(char(kPid & 0xFF));
    body.append(char(0xF0 | (ca.size() >> 8)));
    body.append(char(ca.size() & 0xFF));
    body += ca;
    return sectionPacket(kPmtPid, tableHeader(2, 1, 5 + body.size() + 4) + body, counter);
}

/// A payload of its own in one packet (no pointer field), stuffed by the adaptation field.
QByteArray payloadPacket(int pid, const QByteArray& payload, int& counter) {
    int c = counter;
    const QList<QByteArray> packets = packetise(payload, {false}, c, pid);
    counter = c;
    return packets.first();
}

/// The whole program of `s`, the box `pssh` first; written to `path` when given.
inline QByteArray cencProgram(const Stream& s, const QByteArray& pssh) {
    int patCounter = 0, pmtCounter = 0, ecmCounter = 0, psshCounter = 0;
    QByteArray file = pat(patCounter) + pmt(pmtCounter) + payloadPacket(0x102, pssh, psshCounter);
    for (int i = 0; i < s.packets.size(); ++i) {
        file += payloadPacket(0x101, s.ecms[i], ecmCounter);
        for (const QByteArray& packet : s.packets[i])
            file += packet;
    }
    return file;
}

/// `count` PES packets of a long unit and three short ones each, the first `firstKeyCount` under kKeyId, the others
/// under kOtherKeyId.
inline QList<Pes> pesList(int count, int firstKeyCount, const QByteArray& keyId, const QByteArray& key,
                          const QByteArray& otherKeyId, const QByteArray& otherKey) {
    QList<Pes> list;
    for (int p = 0; p < count; ++p) {
        Pes pes{{}, p < firstKeyCount ? keyId : otherKeyId, p < firstKeyCount ? key : otherKey};
        pes.units << Unit{bytesOf(600 + p, p), QByteArray(7, char(0x10 + p)) + QByteArray(1, 1)};
        for (int u = 0; u < 3; ++u)
            pes.units << Unit{bytesOf(25 + u, p * 5 + u), QByteArray(7, char(0x60 + u)) + QByteArray(1, char(p))};
        list << pes;
    }
    return list;
}

} // namespace CencTesting
