/*
 * Builds transport stream bytes from the inside out: descriptors go into a table body, section
 * wraps that body in its header and CRC, and packets cuts the result, or a PES from pes, into
 * 188-byte packets. Nothing is kept between calls: the continuity counter belongs to the caller,
 * who passes the same one again to go on with a PID. The caller also keeps PIDs within 13 bits and
 * lengths within their fields.
 */
#include "tsbuilder.h"

#include "core/crc32.h"
#include "injectors/ts/pesheader.h"

namespace TsBuilder {

QByteArray section(std::uint8_t tableId, std::uint16_t idExtension, std::uint8_t version, const QByteArray& body) {
    QByteArray s;
    // Counts what follows the length field: five header bytes, the body and four CRC bytes. A PAT
    // with one program has a body of 4, so the field says 13 and the whole section is 16 bytes
    // long.
    const int length = 5 + body.size() + 4;
    s.append(char(tableId));
    s.append(char(0xB0 | ((length >> 8) & 0x0F)));
    s.append(char(length & 0xFF));
    s.append(char(idExtension >> 8));
    s.append(char(idExtension & 0xFF));
    // The lowest bit marks the table as current; version 1 gives 0xC3.
    s.append(char(0xC1 | ((version & 0x1F) << 1)));
    s.append(char(0));
    s.append(char(0));
    s.append(body);
    const std::uint32_t crc =
        Kestrel::crc32Mpeg2(reinterpret_cast<const std::uint8_t*>(s.constData()), std::size_t(s.size()));
    for (int shift = 24; shift >= 0; shift -= 8)
        s.append(char((crc >> shift) & 0xFF));
    return s;
}

QByteArray pat(const QVector<QPair<std::uint16_t, std::uint16_t>>& programs, std::uint8_t version) {
    QByteArray body;
    for (const auto& p : programs) {
        body.append(char(p.first >> 8)).append(char(p.first & 0xFF));
        body.append(char(0xE0 | (p.second >> 8))).append(char(p.second & 0xFF));
    }
    return section(0x00, 1, version, body);
}

QByteArray descriptor(std::uint8_t tag, const QByteArray& body) {
    return QByteArray(1, char(tag)) + QByteArray(1, char(body.size())) + body;
}

QByteArray languageDescriptor(const char* code) {
    return descriptor(0x0A, QByteArray(code, 3) + QByteArray(1, 0));
}

QByteArray pmt(std::uint16_t program, std::uint16_t pcrPid, const QVector<Stream>& streams, std::uint8_t version,
               const QByteArray& programDescriptors) {
    QByteArray body;
    body.append(char(0xE0 | (pcrPid >> 8))).append(char(pcrPid & 0xFF));
    body.append(char(0xF0 | (programDescriptors.size() >> 8))).append(char(programDescriptors.size() & 0xFF));
    body.append(programDescriptors);
    for (const Stream& s : streams) {
        body.append(char(s.type));
        body.append(char(0xE0 | (s.pid >> 8))).append(char(s.pid & 0xFF));
        body.append(char(0xF0 | (s.descriptors.size() >> 8))).append(char(s.descriptors.size() & 0xFF));
        body.append(s.descriptors);
    }
    return section(0x02, program, version, body);
}

QByteArray packets(std::uint16_t pid, const QByteArray& payload, std::uint8_t& continuity, bool isSection,
                   std::int64_t pcr) {
    // The pointer field of 0 says that the section starts right after it.
    QByteArray data = isSection ? QByteArray(1, 0) + payload : payload;
    QByteArray out;
    int at = 0;
    bool first = true;
    // An empty payload still gets one packet.
    while (at < data.size() || first) {
        QByteArray packet(188, char(0xFF));
        packet[0] = 0x47;
        packet[1] = char((first ? 0x40 : 0) | (pid >> 8));
        packet[2] = char(pid & 0xFF);
        int header = 4;
        const bool withPcr = first && pcr >= 0;
        const int room = 184 - (withPcr ? 8 : 0);
        const int take = std::min(room, int(data.size()) - at);
        // A section needs no adaptation field to fill up its last packet: the 0xFF already there
        // may follow it.
        const bool needsStuffing = !isSection && take < room;
        if (withPcr || needsStuffing) {
            // The length byte does not count itself, hence 183 and not 184. A last piece of 100
            // bytes gets a field of 83 and begins at 88; one of 183 gets a field of 0, which is a
            // single byte of stuffing.
            const int adaptationLength = 183 - take;
            packet[3] = char(0x30 | continuity);
            packet[4] = char(adaptationLength);
            if (adaptationLength > 0) {
                packet[5] = char(withPcr ? 0x10 : 0x00);
                if (withPcr) {
                    // The PCR counts 27 MHz ticks, stored as a 33-bit part at 90 kHz and a rest
                    // below 300: 1000 becomes 3 and 100.
                    const std::int64_t base = pcr / 300, ext = pcr % 300;
                    packet[6] = char(base >> 25);
                    packet[7] = char(base >> 17);
                    packet[8] = char(base >> 9);
                    packet[9] = char(base >> 1);
                    packet[10] = char(((base & 1) << 7) | 0x7E | (ext >> 8));
                    packet[11] = char(ext & 0xFF);
                }
            }
            header = 5 + adaptationLength;
        } else {
            packet[3] = char(0x10 | continuity);
        }
        packet.replace(header, take, data.mid(at, take));
        at += take;
        continuity = (continuity + 1) & 0x0F;
        out.append(packet);
        first = false;
    }
    return out;
}

QByteArray pes(std::uint8_t streamId, std::int64_t pts, const QByteArray& payload, bool bounded) {
    QByteArray p(14, 0);
    p[2] = 1;
    p[3] = char(streamId);
    // The eight bytes are two of flags, the header length and five of time stamp, so 300 bytes of
    // payload give 308. A length of 0 leaves the end open.
    const int length = bounded ? 8 + payload.size() : 0;
    p[4] = char(length >> 8);
    p[5] = char(length & 0xFF);
    p[6] = char(0x80);
    p[7] = char(0x80);
    p[8] = 5;
    Kestrel::Ts::writeTimestamp(reinterpret_cast<std::uint8_t*>(p.data()) + 9, 0x2, pts);
    return p + payload;
}

} // namespace TsBuilder
