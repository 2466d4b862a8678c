#pragma once

#include <QByteArray>

#include <cstdint>

// The test scrambling shared by the test daemon and the tests: payloads of scrambled packets are AES-128-ECB over
// their whole 16-byte blocks (the rest stays clear, so lengths are kept), and a control packet names the key by
// number. It proves the library's side of the daemon protocol only.
namespace TestScrambling {

constexpr std::uint16_t kCaSystemId = 0x5601;
/// A control packet's payload starts with this, then the key number.
constexpr char kControlMagic[] = "KTESTCTL";
constexpr int kControlMagicSize = 8;

/// Whether the 188-byte packet is a control packet; `keyNumber` receives the number it names.
bool isControlPacket(const std::uint8_t* packet, int* keyNumber = nullptr);
/// A control packet on `pid` naming `keyNumber`.
QByteArray controlPacket(std::uint16_t pid, int keyNumber, std::uint8_t continuity);
/// Scrambles (or descrambles) the payload of one packet with the 16-byte key and sets (clears) the scrambling bits.
void scramblePacket(std::uint8_t* packet, const QByteArray& key, bool encrypt);
/// The whole transport stream scrambled: a CA descriptor for `caPid` in every PMT on `pmtPid`, a control packet
/// after each, and every elementary-stream packet with a payload scrambled.
QByteArray scrambleStream(const QByteArray& clear, std::uint16_t pmtPid, std::uint16_t caPid, int keyNumber,
                          const QByteArray& key);

} // namespace TestScrambling
