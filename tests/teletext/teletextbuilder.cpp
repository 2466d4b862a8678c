/*
 * Encodes test data from the inside out: characters and nibbles become protected bytes, these form
 * 40-byte packet bodies, unit() adds the address, and pes() joins the units behind a PES header.
 * Bytes are reversed as they are encoded, so callers must not reverse them again.
 */
#include "teletextbuilder.h"

namespace TeletextBuilder {

unsigned char reverse(unsigned char b) {
    unsigned char r = 0;
    for (int i = 0; i < 8; ++i)
        r = static_cast<unsigned char>(r | (((b >> i) & 1) << (7 - i)));
    return r;
}

// Bit 7 is set when the low seven bits hold an even number of ones. A space, 0x20, has one, so it
// stays and reverses to 0x04; 'A', 0x41, has two, becomes 0xC1 and reverses to 0x83.
unsigned char oddParity(unsigned char c) {
    unsigned char b = c & 0x7F;
    if (__builtin_popcount(b) % 2 == 0)
        b |= 0x80;
    return reverse(b);
}

unsigned char hamming84(int value) {
    // The codes are stored in transmission order already, so reverse() is not applied.
    static const unsigned char codes[16] = {0xA8, 0x40, 0x92, 0x7A, 0x26, 0xCE, 0x1C, 0xF4,
                                            0x0B, 0xE3, 0x31, 0xD9, 0x85, 0x6D, 0xBF, 0x57};
    return codes[value & 0xF];
}

QByteArray hamming2418(int value) {
    // Data bits sit at positions 3, 5-7, 9-15 and 17-23; parity bits 1, 2, 4, 8 and 16 check the positions whose
    // number has that bit, and 24 checks all; every check is odd.
    static const int kDataPositions[18] = {3, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 22, 23};
    int bits[25] = {};
    for (int i = 0; i < 18; ++i)
        bits[kDataPositions[i]] = (value >> i) & 1;
    for (int parity = 1; parity <= 16; parity <<= 1) {
        int ones = 0;
        for (int position = 1; position <= 23; ++position)
            ones += (position & parity) && position != parity ? bits[position] : 0;
        bits[parity] = ones % 2 == 0;
    }
    int ones = 0;
    for (int position = 1; position <= 23; ++position)
        ones += bits[position];
    // Must come after the loop above, because this bit also covers the five parity bits. For value
    // 1, positions 3, 4, 8 and 16 are set; four is even, so bit 24 is set too and the bytes are
    // 0x31, 0x01, 0x01.
    bits[24] = ones % 2 == 0;
    QByteArray out;
    for (int byte = 0; byte < 3; ++byte) {
        unsigned char b = 0;
        for (int i = 0; i < 8; ++i)
            b = static_cast<unsigned char>(b | (bits[1 + byte * 8 + i] << i));
        out.append(char(reverse(b)));
    }
    return out;
}

QByteArray triplets(const QVector<int>& values) {
    QByteArray d;
    d.append(char(hamming84(0)));
    for (int i = 0; i < 13; ++i)
        d.append(hamming2418(i < values.size() ? values[i] : (63 | 0x1F << 6)));
    return d;
}

// Eight Hamming bytes and 32 characters make the 40. Mask 0x04 (C6) gives 0x8 in the S4 byte, and
// 1 << 7 (C11) gives 1 in the last control byte.
QByteArray header(unsigned char page, unsigned control, const QByteArray& text) {
    QByteArray d;
    d.append(char(hamming84(page & 0xF)));
    d.append(char(hamming84(page >> 4)));
    const bool c4 = control & 0x01, c5 = control & 0x02, c6 = control & 0x04;
    d.append(char(hamming84(0)));                               // S1
    d.append(char(hamming84(c4 ? 0x8 : 0)));                    // S2, C4
    d.append(char(hamming84(0)));                               // S3
    d.append(char(hamming84((c5 ? 0x4 : 0) | (c6 ? 0x8 : 0)))); // S4, C5, C6
    d.append(char(hamming84(int(control >> 3) & 0xF)));         // C7-C10
    d.append(char(hamming84(int(control >> 7) & 0xF)));         // C11-C14
    QByteArray t = text.leftJustified(32, ' ', true);
    for (char c : t)
        d.append(char(oddParity(static_cast<unsigned char>(c))));
    return d;
}

QByteArray row(const QByteArray& text) {
    QByteArray d;
    for (char c : text.leftJustified(40, ' ', true))
        d.append(char(oddParity(static_cast<unsigned char>(c))));
    return d;
}

QByteArray unit(int magazine, int packet, const QByteArray& data) {
    QByteArray u;
    u.append(char(0x02));
    u.append(char(0x2C));
    u.append(char(0xC0)); // field parity and line offset: not read
    u.append(char(0xE4));
    // Magazine 8 is sent as 0. Packet 27 of magazine 1 gives 0xD9, sent low nibble first.
    const int address = (magazine & 7) | (packet << 3);
    u.append(char(hamming84(address & 0xF)));
    u.append(char(hamming84(address >> 4)));
    u.append(data.left(40).leftJustified(40, '\0', true));
    return u;
}

QByteArray pes(const QVector<QByteArray>& units, long long pts) {
    QByteArray p(45, '\xFF');
    p[0] = 0;
    p[1] = 0;
    p[2] = 1;
    p[3] = char(0xBD);
    p[6] = char(0x80);
    p[7] = char(0x80);
    // 36 more header bytes: the five PTS bytes, then 0xFF stuffing up to offset 45, where the data
    // identifier goes.
    p[8] = 0x24;
    p[9] = char(0x21 | ((pts >> 29) & 0x0E));
    p[10] = char(pts >> 22);
    p[11] = char(((pts >> 14) & 0xFE) | 1);
    p[12] = char(pts >> 7);
    p[13] = char(((pts << 1) & 0xFE) | 1);
    p.append(char(0x10));
    for (const QByteArray& u : units)
        p.append(u);
    // The length field leaves out the first six bytes: one unit makes 92 bytes in all and a length
    // of 86.
    const int length = p.size() - 6;
    p[4] = char(length >> 8);
    p[5] = char(length);
    return p;
}

} // namespace TeletextBuilder
