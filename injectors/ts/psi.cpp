/*
 * Turns whole PAT and PMT sections into Pat and Pmt values that own copies of what they keep. Each
 * parser checks size and table id, reads the fixed fields and then walks a loop that stops before
 * the CRC, which it does not check itself. Descriptors pass through walkDescriptors, which bounds
 * them before parseCa or parseStreamDescriptor reads a body. The parsers ignore the current/next
 * bit, so a caller has to ask isCurrentSection first.
 */
#include "injectors/ts/psi.h"

namespace Kestrel {
namespace Ts {

namespace {

constexpr std::size_t kLongHeaderSize = 8; // table_id .. last_section_number
constexpr std::size_t kCrcSize = 4;

std::uint16_t read16(const std::uint8_t* p) {
    return std::uint16_t((p[0] << 8) | p[1]);
}

// The mask drops the three reserved bits above a PID: E1 00 reads as 0x0100.
std::uint16_t read13(const std::uint8_t* p) {
    return std::uint16_t(((p[0] & 0x1F) << 8) | p[1]);
}

std::uint16_t read12(const std::uint8_t* p) {
    return std::uint16_t(((p[0] & 0x0F) << 8) | p[1]);
}

// Needs three readable bytes at p, which the callers check. A code of blanks or NULs alone comes
// out empty, and that lets parsePmt fall back to another descriptor's language.
QByteArray languageCode(const std::uint8_t* p) {
    QByteArray code(reinterpret_cast<const char*>(p), 3);
    // Broadcasters pad with blanks or NULs; keep only a real code.
    while (!code.isEmpty() && (code.endsWith(' ') || code.endsWith('\0')))
        code.chop(1);
    return code;
}

void parseCa(const std::uint8_t* body, std::size_t length, QVector<CaDescriptor>& out) {
    if (length < 4)
        return;
    CaDescriptor ca;
    ca.systemId = read16(body);
    ca.pid = read13(body + 2);
    ca.body = QByteArray(reinterpret_cast<const char*>(body), int(length));
    out.append(ca);
}

void parseStreamDescriptor(std::uint8_t tag, const std::uint8_t* body, std::size_t length, ElementaryStream& es) {
    switch (tag) {
    case Descriptor_Registration:
        if (length >= 4)
            es.registration = (std::uint32_t(body[0]) << 24) | (body[1] << 16) | (body[2] << 8) | body[3];
        break;
    case Descriptor_Ca:
        parseCa(body, length, es.ca);
        break;
    case Descriptor_Iso639Language:
        // Only the first entry is read, three letters and the audio type; later ones in the same
        // descriptor are passed over.
        if (length >= 4) {
            es.language = languageCode(body);
            es.audioType = body[3];
        }
        break;
    case Descriptor_Teletext:
    case Descriptor_VbiTeletext:
        es.teletext = true;
        // Entries are 5 bytes long and an incomplete one at the end is left out: a length of 12
        // gives entries at 0 and 5.
        for (std::size_t i = 0; i + 5 <= length; i += 5) {
            TeletextEntry page;
            page.language = languageCode(body + i);
            page.type = body[i + 3] >> 3;
            const std::uint8_t magazine = body[i + 3] & 0x07;
            // Three bits cannot hold 8, so magazine 8 is sent as 0: a byte of 0x10 is type 2,
            // magazine 8.
            page.magazine = magazine == 0 ? 8 : magazine;
            page.page = body[i + 4];
            es.teletextPages.append(page);
        }
        break;
    case Descriptor_Subtitling:
        es.subtitling = true;
        for (std::size_t i = 0; i + 8 <= length; i += 8) {
            SubtitlingEntry entry;
            entry.language = languageCode(body + i);
            entry.type = body[i + 3];
            entry.compositionPage = read16(body + i + 4);
            entry.ancillaryPage = read16(body + i + 6);
            es.subtitlingEntries.append(entry);
        }
        break;
    case Descriptor_Ac3:
        es.ac3 = true;
        break;
    case Descriptor_EnhancedAc3:
        es.enhancedAc3 = true;
        break;
    case Descriptor_Dts:
        es.dts = true;
        break;
    case Descriptor_Aac:
        es.aac = true;
        break;
    default:
        break;
    }
}

template <typename Visit>
void walkDescriptors(const std::uint8_t* loop, std::size_t length, Visit visit) {
    std::size_t at = 0;
    while (at + 2 <= length) {
        const std::uint8_t tag = loop[at];
        const std::size_t size = loop[at + 1];
        // A descriptor that overruns the loop ends the walk unvisited, so a visitor can rely on
        // `size` readable bytes. Those before it have been visited already.
        if (at + 2 + size > length)
            return;
        visit(tag, loop + at + 2, size);
        at += 2 + size;
    }
}

} // namespace

bool isCurrentSection(const std::uint8_t* section, std::size_t size) {
    return size >= kLongHeaderSize && (section[5] & 0x01);
}

bool parsePat(const std::uint8_t* s, std::size_t size, Pat& pat) {
    // At least 12 bytes are needed, which also keeps the subtraction of the CRC size below from
    // wrapping.
    if (size < kLongHeaderSize + kCrcSize || s[0] != TableId_Pat)
        return false;
    pat.transportStreamId = read16(s + 3);
    pat.version = (s[5] >> 1) & 0x1F;
    pat.programs.clear();
    const std::size_t end = size - kCrcSize;
    for (std::size_t at = kLongHeaderSize; at + 4 <= end; at += 4) {
        PatEntry entry;
        entry.programNumber = read16(s + at);
        entry.pmtPid = read13(s + at + 2);
        if (entry.programNumber != 0)
            pat.programs.append(entry);
    }
    return true;
}

bool parsePmt(const std::uint8_t* s, std::size_t size, Pmt& pmt) {
    if (size < kLongHeaderSize + 4 + kCrcSize || s[0] != TableId_Pmt)
        return false;
    pmt.programNumber = read16(s + 3);
    pmt.version = (s[5] >> 1) & 0x1F;
    pmt.pcrPid = read13(s + 8);
    pmt.ca.clear();
    pmt.streams.clear();
    const std::size_t end = size - kCrcSize;
    const std::size_t programInfoLength = read12(s + 10);
    std::size_t at = kLongHeaderSize + 4;
    // The number, version and PCR PID are already set and both lists emptied here, so a false
    // leaves pmt changed.
    if (at + programInfoLength > end)
        return false;
    walkDescriptors(s + at, programInfoLength, [&](std::uint8_t tag, const std::uint8_t* body, std::size_t length) {
        if (tag == Descriptor_Ca)
            parseCa(body, length, pmt.ca);
    });
    at += programInfoLength;
    while (at + 5 <= end) {
        ElementaryStream es;
        es.streamType = s[at];
        es.pid = read13(s + at + 1);
        std::size_t infoLength = read12(s + at + 3);
        at += 5;
        if (at + infoLength > end)
            infoLength = end - at; // a loop that overruns the section: keep what is there
        // Copied after the clamp above, so the raw loop never reaches into the CRC.
        es.descriptors = QByteArray(reinterpret_cast<const char*>(s + at), int(infoLength));
        walkDescriptors(s + at, infoLength, [&es](std::uint8_t tag, const std::uint8_t* body, std::size_t length) {
            parseStreamDescriptor(tag, body, length, es);
        });
        // An ISO 639 code wins, then the first teletext page; the subtitling entry counts only
        // when both left the language empty.
        if (es.language.isEmpty() && !es.teletextPages.isEmpty())
            es.language = es.teletextPages.first().language;
        if (es.language.isEmpty() && !es.subtitlingEntries.isEmpty())
            es.language = es.subtitlingEntries.first().language;
        pmt.streams.append(es);
        // A clamped loop lands exactly on `end`, which makes this stream the last one.
        at += infoLength;
    }
    return true;
}

} // namespace Ts
} // namespace Kestrel
