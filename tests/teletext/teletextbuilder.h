#pragma once

#include <QByteArray>
#include <QVector>

// Writes teletext packets and DVB teletext PES packets the way a broadcaster does, for the decoder's tests.
namespace TeletextBuilder {

unsigned char reverse(unsigned char b);
/// A 7-bit character with odd parity, in transmission order.
unsigned char oddParity(unsigned char c);
/// The Hamming 8/4 byte of a 4-bit value, in transmission order.
unsigned char hamming84(int value);

/// The three bytes of an 18-bit value in Hamming 24/18, in transmission order.
QByteArray hamming2418(int value);
/// The 40 data bytes of an enhancement packet (X/26, X/28): designation code 0 and up to 13 triplets (18-bit values:
/// address, mode << 6, data << 11); the rest are termination triplets.
QByteArray triplets(const QVector<int>& values);

/// The 40 data bytes of a page header: page number, subcode 0, control bits C4-C14 as a mask (bit 0 = C4), text.
QByteArray header(unsigned char page, unsigned control, const QByteArray& text);
/// The 40 data bytes of a display row.
QByteArray row(const QByteArray& text);
/// One data unit (id 0x02) carrying packet `packet` of `magazine` (1-8) with 40 data bytes.
QByteArray unit(int magazine, int packet, const QByteArray& data);
/// A PES packet of stream 0xBD with a PTS, data identifier 0x10 and the given units (stuffed to whole units).
QByteArray pes(const QVector<QByteArray>& units, long long pts = 90000);

} // namespace TeletextBuilder
