#pragma once

#include <QByteArray>
#include <QVector>

#include <cstddef>
#include <cstdint>

namespace Kestrel {
namespace Ts {

enum TableId : std::uint8_t {
    TableId_Pat = 0x00,
    TableId_Cat = 0x01,
    TableId_Pmt = 0x02,
};

enum DescriptorTag : std::uint8_t {
    Descriptor_Registration = 0x05,
    Descriptor_Ca = 0x09,
    Descriptor_Iso639Language = 0x0A,
    Descriptor_VbiTeletext = 0x46,
    Descriptor_Teletext = 0x56,
    Descriptor_Subtitling = 0x59,
    Descriptor_Ac3 = 0x6A,
    Descriptor_EnhancedAc3 = 0x7A,
    Descriptor_Dts = 0x7B,
    Descriptor_Aac = 0x7C,
};

struct PatEntry {
    std::uint16_t programNumber = 0;
    std::uint16_t pmtPid = 0;
};

/// A program association table: program 0 (the network PID) is kept out of `programs`.
struct Pat {
    std::uint16_t transportStreamId = 0;
    std::uint8_t version = 0;
    QVector<PatEntry> programs;
};

struct CaDescriptor {
    std::uint16_t systemId = 0;
    std::uint16_t pid = 0;
    QByteArray body; ///< the descriptor's bytes after tag and length
};

/// One page of a teletext descriptor.
struct TeletextEntry {
    QByteArray language;       ///< ISO 639 code, three letters
    std::uint8_t type = 0;     ///< 1 initial page, 2 subtitle page, ...
    std::uint8_t magazine = 0; ///< 1 to 8
    std::uint8_t page = 0;     ///< BCD page number within the magazine
};

struct SubtitlingEntry {
    QByteArray language;
    std::uint8_t type = 0;
    std::uint16_t compositionPage = 0;
    std::uint16_t ancillaryPage = 0;
};

/// One entry of a PMT's stream loop with the descriptors the library acts on.
struct ElementaryStream {
    std::uint8_t streamType = 0;
    std::uint16_t pid = 0;
    QByteArray language;        ///< from the ISO 639 descriptor, or the first teletext/subtitling entry; may be empty
    std::uint8_t audioType = 0; ///< ISO 639 audio_type (0 undefined, 3 visual impaired commentary, ...)
    std::uint32_t registration = 0; ///< format_identifier of a registration descriptor, 0 without
    bool ac3 = false;
    bool enhancedAc3 = false;
    bool dts = false;
    bool aac = false;
    bool teletext = false; ///< a teletext or VBI teletext descriptor, possibly without pages
    bool subtitling = false;
    QVector<CaDescriptor> ca;
    QVector<TeletextEntry> teletextPages;
    QVector<SubtitlingEntry> subtitlingEntries;
    QByteArray descriptors; ///< the raw descriptor loop
};

struct Pmt {
    std::uint16_t programNumber = 0;
    std::uint8_t version = 0;
    std::uint16_t pcrPid = 0x1FFF;
    QVector<CaDescriptor> ca; ///< program-level CA descriptors
    QVector<ElementaryStream> streams;
};

/// Parses a whole, CRC-checked PAT section. False for another table or a malformed one.
bool parsePat(const std::uint8_t* section, std::size_t size, Pat& pat);

/// Parses a whole, CRC-checked PMT section. False for another table or a malformed one; descriptors that run past
/// their loop end the loop without failing the section.
bool parsePmt(const std::uint8_t* section, std::size_t size, Pmt& pmt);

/// Whether the section is the current (not the next) version of its table.
bool isCurrentSection(const std::uint8_t* section, std::size_t size);

} // namespace Ts
} // namespace Kestrel
