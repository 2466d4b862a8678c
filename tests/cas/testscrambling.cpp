/*
 * Turns a clear transport stream into a scrambled one and undoes it packet by packet, for the
 * tests and their daemon. scrambleStream walks the packets, adds a CA descriptor to each PMT, puts
 * a control packet behind it and scrambles the other payloads. Both directions go through
 * scramblePacket, which works out the payload's place from header bits that scrambling leaves
 * alone, so the same bytes are found again.
 */
#include "testscrambling.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace TestScrambling {

namespace {

constexpr int kPacketSize = 188;

// The PID is 13 bits: bytes 0x41 0x00 give 0x0100, the flag bits above being masked off.
std::uint16_t pidOf(const std::uint8_t* p) {
    return std::uint16_t(((p[1] & 0x1F) << 8) | p[2]);
}

// Bit 0 of the control field means a payload and bit 1 an adaptation field, whose length is in
// byte 4. A length of 7 puts the payload at 12. Without a payload the result is the packet size,
// which callers see as nothing left.
int payloadOffset(const std::uint8_t* p) {
    const int control = (p[3] >> 4) & 3;
    if (!(control & 1))
        return kPacketSize;
    return (control & 2) ? 5 + p[4] : 4;
}

// The CRC of MPEG-2 sections: highest bit first and no final inversion, so zlib's crc32 would give
// another value.
std::uint32_t crc32(const std::uint8_t* data, int size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (int i = 0; i < size; ++i) {
        crc ^= std::uint32_t(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// Adds the CA descriptor to the program info of a PMT packet that holds its whole section.
void addCaDescriptor(std::uint8_t* p, std::uint16_t caPid) {
    // The first payload byte is the pointer field, the number of bytes to skip before the section
    // starts.
    std::uint8_t* section = p + payloadOffset(p) + 1 + p[payloadOffset(p)];
    const int sectionLength = ((section[1] & 0x0F) << 8) | section[2];
    const int total = 3 + sectionLength;
    const std::uint8_t descriptor[] = {0x09,
                                       0x04,
                                       std::uint8_t(kCaSystemId >> 8),
                                       std::uint8_t(kCaSystemId),
                                       std::uint8_t(0xE0 | (caPid >> 8)),
                                       std::uint8_t(caPid)};
    const int at = 12; // after program_info_length
    // The six new bytes take the place of stuffing, so the packet keeps its size. Without room for
    // them the PMT stays as it was.
    if (section + total + 6 > p + kPacketSize)
        return;
    std::memmove(section + at + 6, section + at, std::size_t(total - at));
    std::memcpy(section + at, descriptor, 6);
    const int newLength = sectionLength + 6;
    section[1] = std::uint8_t((section[1] & 0xF0) | (newLength >> 8));
    section[2] = std::uint8_t(newLength);
    const int infoLength = (((section[10] & 0x0F) << 8) | section[11]) + 6;
    section[10] = std::uint8_t((section[10] & 0xF0) | (infoLength >> 8));
    section[11] = std::uint8_t(infoLength);
    // Must follow the length updates, as it covers them. A section length of 18 becomes 24: the
    // CRC is taken over 23 bytes and stored in bytes 23 to 26.
    const std::uint32_t crc = crc32(section, 3 + newLength - 4);
    std::uint8_t* end = section + 3 + newLength - 4;
    end[0] = std::uint8_t(crc >> 24);
    end[1] = std::uint8_t(crc >> 16);
    end[2] = std::uint8_t(crc >> 8);
    end[3] = std::uint8_t(crc);
}

} // namespace

bool isControlPacket(const std::uint8_t* packet, int* keyNumber) {
    const int offset = payloadOffset(packet);
    // The size test comes before the comparison, so that a packet with little or no payload is not
    // read past its end.
    if (packet[0] != 0x47 || offset + kControlMagicSize + 1 > kPacketSize ||
        std::memcmp(packet + offset, kControlMagic, kControlMagicSize) != 0)
        return false;
    if (keyNumber)
        *keyNumber = packet[offset + kControlMagicSize];
    return true;
}

// The packet is marked as clear and payload only, so the magic is at byte 4. The key number must
// fit in one byte.
QByteArray controlPacket(std::uint16_t pid, int keyNumber, std::uint8_t continuity) {
    QByteArray packet(kPacketSize, char(0xFF));
    auto* p = reinterpret_cast<std::uint8_t*>(packet.data());
    p[0] = 0x47;
    p[1] = std::uint8_t(0x40 | (pid >> 8));
    p[2] = std::uint8_t(pid);
    p[3] = std::uint8_t(0x10 | (continuity & 0x0F));
    std::memcpy(p + 4, kControlMagic, kControlMagicSize);
    p[4 + kControlMagicSize] = std::uint8_t(keyNumber);
    return packet;
}

void scramblePacket(std::uint8_t* packet, const QByteArray& key, bool encrypt) {
    const int offset = payloadOffset(packet);
    // A payload of 184 bytes gives 11 blocks and leaves 8 bytes clear.
    const int blocks = (kPacketSize - offset) / 16;
    if (blocks > 0 && key.size() == 16) {
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                                &EVP_CIPHER_CTX_free);
        EVP_CipherInit_ex(context.get(), EVP_aes_128_ecb(), nullptr,
                          reinterpret_cast<const unsigned char*>(key.constData()), nullptr, encrypt ? 1 : 0);
        // With padding on, deciphering would hold back the last block for a final call that is not
        // made here.
        EVP_CIPHER_CTX_set_padding(context.get(), 0);
        int written = 0;
        EVP_CipherUpdate(context.get(), packet + offset, &written, packet + offset, blocks * 16);
    }
    // Only the two scrambling bits change; the adaptation bits and the continuity counter stay.
    // The bits are set even when the payload is too short for one block.
    packet[3] = std::uint8_t(encrypt ? (packet[3] & 0x3F) | 0x80 : packet[3] & 0x3F);
}

QByteArray scrambleStream(const QByteArray& clear, std::uint16_t pmtPid, std::uint16_t caPid, int keyNumber,
                          const QByteArray& key) {
    QByteArray out;
    std::uint8_t continuity = 0;
    // A partial packet at the end is dropped.
    for (int at = 0; at + kPacketSize <= clear.size(); at += kPacketSize) {
        QByteArray packet = clear.mid(at, kPacketSize);
        auto* p = reinterpret_cast<std::uint8_t*>(packet.data());
        const std::uint16_t pid = pidOf(p);
        if (pid == pmtPid && (p[1] & 0x40)) {
            addCaDescriptor(p, caPid);
            out += packet;
            out += controlPacket(caPid, keyNumber, continuity++);
            continue;
        }
        // The PAT (0), the SDT (0x11) and null packets (0x1FFF) stay clear, so the programme can
        // be found without a key. Packets with no payload are not marked as scrambled.
        if (pid != 0 && pid != 0x1FFF && pid != 0x11 && payloadOffset(p) < kPacketSize)
            scramblePacket(p, key, true);
        out += packet;
    }
    return out;
}

} // namespace TestScrambling
