/*
 * Stores what was received for one page in heap buffers that the page owns, one per row or
 * enhancement packet, with null for what has not arrived. Row buffers can leave the page, through
 * complement() to a newer version or through unlinkDisplayPacket() to a caller who must then free
 * them with delete[]. Whatever is left is freed by clear().
 */
#include "teletext/page.h"

#include <cstring>

namespace {
constexpr unsigned char kSpaceInTransmission = 0x04;
}

Page::Page(unsigned char magazine, unsigned char page, unsigned short subcode, long long pts, unsigned char controlBits)
    : m_magazine(magazine)
    , m_page(page)
    , m_subcode(subcode)
    , m_pts(pts)
    , m_control(controlBits) {
    // Zero would read as a link to magazine 0, so empty links need their own mark.
    for (unsigned short& link : m_links)
        link = kNoLink;
}

Page::~Page() {
    clear();
}

bool Page::addDisplayPacket(unsigned char row, const unsigned char* data, unsigned char size) {
    if (row >= kRows || !data)
        return false;
    // The header brings 32 characters, which with 8 fillers make a full row of 40.
    const unsigned offset = row == 0 ? kHeaderFiller : 0;
    if (!m_rows[row]) {
        // The first packet fixes the buffer's size, so a repeat of the row must not be longer.
        m_rows[row] = new unsigned char[offset + size];
        std::memset(m_rows[row], kSpaceInTransmission, offset);
    }
    std::memcpy(m_rows[row] + offset, data, size);
    return true;
}

unsigned char* Page::getDisplayPacket(unsigned char row) const {
    return row < kRows ? m_rows[row] : nullptr;
}

void Page::unlinkDisplayPacket(unsigned char row) {
    if (row < kRows)
        m_rows[row] = nullptr;
}

bool Page::addY26Packet(const unsigned char* data, unsigned char size) {
    if (!data || size != kPacketSize)
        return false;
    // Packets are kept in order of arrival; a seventeenth is refused.
    for (unsigned char*& slot : m_enhancements) {
        if (!slot) {
            slot = new unsigned char[kPacketSize];
            std::memcpy(slot, data, kPacketSize);
            return true;
        }
    }
    return false;
}

unsigned char* Page::getY26Packet(unsigned char index) const {
    return index < kEnhancementSlots ? m_enhancements[index] : nullptr;
}

bool Page::setLink(unsigned char index, unsigned char magazine, unsigned char page) {
    if (index >= kLinks || magazine < 1 || magazine > 8)
        return false;
    // Magazine 8, page 0x88 gives 0x888. The highest value is 0x8FF, so no link equals kNoLink.
    m_links[index] = static_cast<unsigned short>(magazine * 256 + page);
    return true;
}

bool Page::getLink(unsigned char index, unsigned char& magazine, unsigned char& page) const {
    magazine = page = 0;
    if (index >= kLinks || m_links[index] == kNoLink)
        return false;
    magazine = static_cast<unsigned char>(m_links[index] >> 8);
    page = static_cast<unsigned char>(m_links[index] & 0xFF);
    return true;
}

bool Page::complement(Page* older) {
    if (!older)
        return false;
    for (unsigned char row = 0; row < kRows; ++row) {
        if (!m_rows[row] && older->m_rows[row]) {
            m_rows[row] = older->m_rows[row];
            // The older page must let go of the buffer, or both would free it.
            older->m_rows[row] = nullptr;
        }
    }
    return true;
}

void Page::clear() {
    for (unsigned char*& row : m_rows) {
        delete[] row;
        row = nullptr;
    }
    for (unsigned char*& packet : m_enhancements) {
        delete[] packet;
        packet = nullptr;
    }
}

unsigned short Page::getPageSize() const {
    unsigned size = 200;
    for (const unsigned char* row : m_rows)
        size += row ? kPacketSize : 0;
    for (const unsigned char* packet : m_enhancements)
        size += packet ? kPacketSize : 0;
    // The largest sum is 200 + 41 x 40 = 1840.
    return static_cast<unsigned short>(size);
}
