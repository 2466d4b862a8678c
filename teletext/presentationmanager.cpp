/*
 * Builds a frame of character codes and sends it row by row through the row decoder, between the
 * device's startPage and endPage. For a collected page, the bytes are parity-decoded, the page
 * number is written over the start of the header, and enhancement triplets then replace single
 * cells. The search and empty pages are drawn in the same frame, so each presentation overwrites
 * the previous one. The language set beforehand picks the letter before the number, the search
 * word and the tables for enhanced characters; a frame already built is not changed by it.
 */
#include "teletext/presentationmanager.h"

#include "teletext/bytedecoder.h"
#include "teletext/charsets.h"
#include "teletext/linedecoder.h"
#include "teletext/page.h"

namespace {

constexpr unsigned short kSpace = 0x20;
constexpr unsigned short kAlphaGreen = 0x02;
constexpr unsigned short kAlphaWhite = 0x07;
constexpr int kTripletsPerPacket = 13;
constexpr int kTerminationAddress = 63;
constexpr int kTerminationMode = 31;
constexpr int kFirstRowAddress = 40;
constexpr int kSetActivePosition = 4;
constexpr int kG2Character = 15;
constexpr int kFirstDiacriticalMode = 17;
constexpr int kLastRow = 24;

unsigned short digit(int value) {
    return static_cast<unsigned short>(0x30 + value);
}

// Returns 0 when the letter is not A-Z or a-z, which tells the caller to fall back to the plain
// character. Marks count from 1, and each letter owns a run of kDiacriticalMarks entries: 'e' with
// mark 2 reads entry 4 * kDiacriticalMarks + 1 of the lower-case table.
unsigned short withDiacritic(unsigned short letter, int mark) {
    if (letter >= 'A' && letter <= 'Z')
        return Charsets::latinDiacrUppedMap[(letter - 'A') * Charsets::kDiacriticalMarks + mark - 1];
    if (letter >= 'a' && letter <= 'z')
        return Charsets::latinDiacrLowerMap[(letter - 'a') * Charsets::kDiacriticalMarks + mark - 1];
    return 0;
}

} // namespace

PresentationManager::PresentationManager(IByteDecoder* decoder, IPresentationDevice* device, ILineDecoder* lineDecoder)
    : m_decoder(decoder)
    , m_device(device)
    , m_lineDecoder(lineDecoder) {
    // The frame array has no initializer, so this gives frame() defined values before the first
    // page.
    clearFrame();
}

void PresentationManager::setLanguage(EG0set g0, ELatinG0NationalSet subset) {
    m_g0 = g0;
    m_subset = subset;
}

void PresentationManager::clearFrameRow(unsigned char row) {
    for (unsigned short& code : m_frame[row])
        code = kSpace;
}

void PresentationManager::clearFrame() {
    for (unsigned char row = 0; row < kRows; ++row)
        clearFrameRow(row);
}

void PresentationManager::prepareFrame(const Page* page) {
    if (!page)
        return;
    for (unsigned char row = 0; row < kRows; ++row) {
        const unsigned char* bytes = page->getDisplayPacket(row);
        // Cleared before the null check, so a row the page lacks comes out as spaces instead of
        // keeping the previous page's text.
        clearFrameRow(row);
        if (!bytes)
            continue;
        for (int column = 0; column < kColumns; ++column) {
            const int code = m_decoder->decodeOddParity(bytes[column]);
            if (code < 0) {
                clearFrameRow(row); // one parity error blanks the row
                break;
            }
            m_frame[row][column] = static_cast<unsigned short>(code);
        }
    }
    // Written after the rows are decoded, so the number shows even when row 0 is missing or was
    // blanked. Magazine 1, page 0x23 gives "P123" or "S123" in green, with a space after the
    // letter; the last code returns the rest of the header to white.
    const unsigned short overlay[7] = {kAlphaGreen,
                                       static_cast<unsigned short>(m_g0 == EG0set_Cyrillic ? 'S' : 'P'),
                                       kSpace,
                                       digit(page->getM()),
                                       digit(page->getP() >> 4),
                                       digit(page->getP() & 0xF),
                                       kAlphaWhite};
    for (int column = 0; column < 7; ++column)
        m_frame[0][column] = overlay[column];
    // Has to follow the row loop, which would otherwise clear the enhanced cells again.
    apply_Y26packets(page);
}

void PresentationManager::apply_Y26packets(const Page* page) {
    if (!page)
        return;
    for (unsigned char slot = 0; slot < Page::kEnhancementSlots; ++slot) {
        unsigned char* packet = page->getY26Packet(slot);
        if (!packet)
            break;
        for (int t = 0; t < kTripletsPerPacket; ++t) {
            // Byte 0 of the packet is skipped; 13 triplets of 3 bytes fill bytes 1-39. The decoded
            // value holds 6 bits of address, 5 of mode and 7 of data: 0x129 splits into address
            // 41, mode 4, data 0, which selects row 1.
            const int value = m_decoder->decodeHamming2418(packet + 1 + 3 * t);
            const int address = value & 0x3F, mode = (value >> 6) & 0x1F, data = (value >> 11) & 0x7F;
            if (address == kTerminationAddress && mode == kTerminationMode) {
                // The break leaves this packet only. A following packet is still read, but its
                // column triplets have no effect until one of them sets a row again.
                m_activeRow = -1;
                break;
            }
            applyTriplet(address, mode, data);
        }
    }
}

void PresentationManager::applyTriplet(int address, int mode, int data) {
    if (address >= kFirstRowAddress) {
        // Address 40 stands for row 24, and 41-63 for rows 1-23, so the header row cannot be
        // selected and the row index stays inside the frame.
        if (mode == kSetActivePosition)
            m_activeRow = address == kFirstRowAddress ? kLastRow : address - kFirstRowAddress;
        return;
    }
    if (m_activeRow < 0)
        return;
    // Addresses from 40 up have returned above, so the address is a valid column here.
    unsigned short& cell = m_frame[m_activeRow][address];
    if (mode == kG2Character) {
        if (data < 26)
            return;
        // Data 32-127 gives indices 0-95; data 26-31 gives 10-15, the same entries as 42-47.
        const int index = data >= 32 ? data - 32 : data - 16;
        cell = (m_g0 == EG0set_Cyrillic ? Charsets::cyrillicG2Set : Charsets::latinG2Set)[index];
        return;
    }
    if (mode >= kFirstDiacriticalMode) {
        // Modes 17-31 become marks 1-15. Without a composed character, or with a set other than
        // Latin, the cell takes the data as a plain code.
        const unsigned short composed =
            m_g0 == EG0set_Latin ? withDiacritic(static_cast<unsigned short>(data), mode - 16) : 0;
        cell = composed ? composed : static_cast<unsigned short>(data);
    }
}

bool PresentationManager::presentPage(Page* page) {
    if (!page)
        return false;
    const bool boxedOnly = page->isSubtitle() || page->isNewsflash();
    prepareFrame(page);
    m_device->startPage(page->getPTS(), boxedOnly);
    bool doubleHeight = false;
    if (page->isSuppressHeader())
        m_lineDecoder->presentEmptyRow();
    else
        m_lineDecoder->presentRow(boxedOnly, m_frame[0], kColumns, doubleHeight);
    int row = 1;
    for (; row < kLastRow; ++row) {
        m_lineDecoder->presentRow(boxedOnly, m_frame[row], kColumns, doubleHeight);
        if (doubleHeight)
            ++row; // the row under a double-height row is not presented
    }
    // The row is 24 here unless row 23 was double height: then the inner step made it 24 and the
    // loop made it 25, so row 24 is left out like any other covered row.
    if (row == kLastRow) {
        if (page->isSuppressY24())
            m_lineDecoder->presentEmptyRow();
        else
            m_lineDecoder->presentRow(boxedOnly, m_frame[kLastRow], kColumns, doubleHeight);
    }
    for (unsigned char i = 0; i < Page::kLinks; ++i) {
        unsigned char magazine = 0, number = 0;
        if (page->getLink(i, magazine, number))
            m_device->linkPageNumber(i, magazine, number);
    }
    m_device->endPage();
    return true;
}

bool PresentationManager::presentSearchPage(unsigned char magazine, unsigned char page) {
    clearFrame();
    const char* word = m_g0 == EG0set_Cyrillic ? "POISK" : "SEARCHING";
    // The longest text ends well inside the row: the number takes columns 1-5, "SEARCHING" 7-15
    // and the dots 17-19.
    int column = 1;
    unsigned short* header = m_frame[0];
    header[column++] = m_g0 == EG0set_Cyrillic ? u'S' : u'P';
    header[column++] = kSpace;
    header[column++] = digit(magazine);
    header[column++] = digit(page >> 4);
    header[column++] = digit(page & 0xF);
    header[column++] = kSpace;
    for (const char* c = word; *c; ++c)
        header[column++] = static_cast<unsigned char>(*c);
    header[column++] = kSpace;
    for (int i = 0; i < 3; ++i)
        header[column++] = '.';
    // A stamp of -1 means no presentation time, so the device draws the page without waiting for
    // the decoder's clock.
    m_device->startPage(-1, false);
    bool doubleHeight = false;
    m_lineDecoder->presentRow(false, header, kColumns, doubleHeight);
    for (int row = 1; row < kRows; ++row)
        m_lineDecoder->presentEmptyRow();
    m_device->endPage();
    return true;
}

bool PresentationManager::presentEmptyPage() {
    clearFrame();
    m_device->startPage(-1, true);
    bool doubleHeight = false;
    for (int row = 0; row < kRows; ++row)
        m_lineDecoder->presentRow(true, m_frame[row], kColumns, doubleHeight);
    m_device->endPage();
    return true;
}
