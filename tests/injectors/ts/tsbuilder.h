#pragma once

#include <QByteArray>
#include <QVector>

#include <cstdint>

// Writes small transport streams by hand, for cases ffmpeg does not make: version changes, broken sections, gaps.
namespace TsBuilder {

struct Stream {
    std::uint8_t type;
    std::uint16_t pid;
    QByteArray descriptors;
};

/// A whole PSI section with its CRC.
QByteArray section(std::uint8_t tableId, std::uint16_t idExtension, std::uint8_t version, const QByteArray& body);
QByteArray pat(const QVector<QPair<std::uint16_t, std::uint16_t>>& programs, std::uint8_t version = 0);
QByteArray pmt(std::uint16_t program, std::uint16_t pcrPid, const QVector<Stream>& streams, std::uint8_t version = 0,
               const QByteArray& programDescriptors = QByteArray());
QByteArray descriptor(std::uint8_t tag, const QByteArray& body);
QByteArray languageDescriptor(const char* code);

/// Packetizes `payload` on `pid` (pointer field first when `isSection`), continuing `continuity`.
QByteArray packets(std::uint16_t pid, const QByteArray& payload, std::uint8_t& continuity, bool isSection,
                   std::int64_t pcr = -1);
/// A PES packet with a PTS, bounded (length set) or not.
QByteArray pes(std::uint8_t streamId, std::int64_t pts, const QByteArray& payload, bool bounded);

} // namespace TsBuilder
