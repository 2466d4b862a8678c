/*
 * Cuts PES packets into data units, sorts their packets by magazine and builds pages from them.
 * Each magazine has one page under collection in m_collecting; a header packet starts it, and it
 * is finished only when a later header closes it. A finished subtitle page is shown at once if it
 * is the wanted one and then freed, while other pages move into the cache, from which the wanted
 * page is drawn. The time stamp and the skip flag carry over from one call to the next.
 */
#include "teletext/pageextractor.h"

#include "teletext/bytedecoder.h"
#include "teletext/page.h"
#include "teletext/pagecache.h"
#include "teletext/presentationmanager.h"

#include <cstdio>

namespace {

constexpr unsigned char kPrivateStream1 = 0xBD;
constexpr unsigned char kTeletextHeaderLength = 0x24;
constexpr std::size_t kDataIdentifierOffset = 45;
constexpr std::size_t kFirstUnitOffset = 46;
constexpr unsigned char kUnitTeletext = 0x02;
constexpr unsigned char kUnitTeletextSubtitles = 0x03;
constexpr unsigned char kUnitLength = 0x2C;
constexpr unsigned char kFramingCode = 0xE4;
constexpr unsigned char kTimeFillingPage = 0xFF;
constexpr unsigned char kHeaderAddressBytes = 8;
constexpr unsigned char kHeaderCharacters = 32;
constexpr signed char kSubstituteMagazine = 9;
constexpr signed char kSubstitutePage = 0x63;
constexpr int kEmptyLinkPage = 0xFF;
constexpr int kEmptyLinkSubcode = 0x3F7F;

// Messages go to standard output as plain text, like the rest of the library's output there.
void report(const char* text) {
    std::printf("%s\n", text);
}

} // namespace

PageExtractor::PageExtractor(IByteDecoder* decoder, IPageCache* cache, IPresentationManager* presentation)
    : m_decoder(decoder)
    , m_cache(cache)
    , m_presentation(presentation) {}

PageExtractor::~PageExtractor() {
    for (Page*& page : m_collecting) {
        delete page;
        page = nullptr;
    }
}

// A refused number leaves the earlier choice in force. Nothing is drawn here: resetting the last
// page lets the next closed page bring up the new choice or its substitute.
bool PageExtractor::setPageNumber(unsigned char magazine, unsigned char page) {
    if (magazine < 1 || magazine > 8)
        return false;
    m_wantedMagazine = magazine;
    m_wantedPage = page;
    m_lastMagazine = m_lastPage = -1;
    return true;
}

bool PageExtractor::enableSearchPage(bool enable) {
    m_searchPage = enable;
    return true;
}

unsigned int PageExtractor::getCacheSize() const {
    return m_cache ? m_cache->getCacheSize() : 0;
}

// Pages still being collected are not in the cache and stay.
void PageExtractor::clearCache() {
    if (m_cache)
        m_cache->clear();
}

bool PageExtractor::parsePesPacket(const unsigned char* pes, std::size_t size) {
    // This makes every fixed offset read below, up to 45, lie within the packet.
    if (!pes || size < kFirstUnitOffset)
        return false;
    if (pes[3] != kPrivateStream1) {
        std::printf("error: Packet is not TTX. Stream id is 0x%x. Ignore it.\n", pes[3]);
        return false;
    }
    if ((pes[6] & 0xC0) != 0x80) {
        report("error: Packet with invalid header marker bits. Ignore it.");
        return false;
    }
    m_ptsValid = pes[7] & 0x80;
    if (m_ptsValid) {
        // Joins the 33 bits of the time stamp and drops the marker bits between them. Example: 21
        // 00 05 BF 21 (hex) gives 65536 + 24448 + 16 = 90000, one second at 90 kHz.
        m_pts = ((long long)(pes[9] & 0x0E) << 29) | ((long long)pes[10] << 22) | ((long long)(pes[11] & 0xFE) << 14) |
                ((long long)pes[12] << 7) | (pes[13] >> 1);
    }
    // A header of 9 + 36 bytes is what puts the data identifier at offset 45.
    if (pes[8] != kTeletextHeaderLength) {
        std::printf("error: Packet with invalid data length. Must be 0x%x. Ignore it.\n", kTeletextHeaderLength);
        return false;
    }
    if (pes[kDataIdentifierOffset] < 0x10 || pes[kDataIdentifierOffset] > 0x1F) {
        report("error: Packet with invalid data identificator. Ignore it.");
        return false;
    }
    // The packet ends where its length says, or where the bytes handed over end if that comes first.
    const std::size_t declaredEnd = std::size_t((pes[4] << 8) | pes[5]) + 6;
    const std::size_t end = declaredEnd < size ? declaredEnd : size;
    std::size_t at = kFirstUnitOffset;
    // Two bytes must remain, because the unit's id and length are read before its size is known.
    while (at + 2 <= end) {
        const int consumed = parseTeletextPacket(pes + at, end - at);
        if (consumed <= 0)
            break;
        at += std::size_t(consumed);
    }
    return true;
}

int PageExtractor::parseTeletextPacket(const unsigned char* unit, std::size_t available) {
    // The length byte does not count itself or the id. A teletext unit takes 0x2C + 2 = 46 bytes,
    // which covers the 40 data bytes from offset 6.
    const int length = unit[1] + 2;
    if (std::size_t(length) > available)
        return 0; // would run past the packet
    // Returning the length for units that are not used or are damaged lets the caller go on with
    // the next one.
    if (unit[0] != kUnitTeletext && unit[0] != kUnitTeletextSubtitles)
        return length;
    if (unit[1] != kUnitLength) {
        report("error: data unit len is invalid. ignore ttx line.");
        return length;
    }
    if (unit[3] != kFramingCode) {
        report("error: framing code is invalid. ignore ttx line.");
        return length;
    }
    const int a = m_decoder->decodeHamming84(unit + 4);
    const int b = m_decoder->decodeHamming84(unit + 5);
    if (a < 0 || b < 0) {
        report("error: Hamming error in packet address. Ignore packet !!!");
        return length;
    }
    // The low three bits are the magazine, the other five the packet number: a = 9 and b = 2 give
    // magazine 1 and (32 + 9) >> 3 = packet 5.
    collectPage(static_cast<unsigned char>(a & 7), static_cast<unsigned char>((b * 16 + a) >> 3), unit + 6,
                Page::kPacketSize);
    return length;
}

void PageExtractor::collectPage(unsigned char magazineIndex, unsigned char packet, const unsigned char* data,
                                unsigned size) {
    if (!data || size != Page::kPacketSize || packet >= 28 || packet == 25)
        return;
    if (packet == 0) {
        collectHeader(magazineIndex, data);
        return;
    }
    Page* page = m_collecting[magazineIndex];
    // One flag serves all magazines: after a damaged header, packets are dropped until the next
    // intact header, whichever magazine it belongs to.
    if (m_skip || !page)
        return;
    if (packet <= 24)
        page->addDisplayPacket(packet, data, Page::kPacketSize);
    else if (packet == 26)
        page->addY26Packet(data, Page::kPacketSize);
    else
        parse_Y27(magazineIndex, data);
}

void PageExtractor::collectHeader(unsigned char magazineIndex, const unsigned char* data) {
    int values[8];
    for (int i = 0; i < 8; ++i)
        values[i] = m_decoder->decodeHamming84(data + i);
    const bool pageNumberBad = values[0] < 0 || values[1] < 0;
    bool controlsBad = false;
    for (int i = 2; i < 8; ++i)
        controlsBad = controlsBad || values[i] < 0;
    if (pageNumberBad || controlsBad) {
        report(pageNumberBad ? "error: Hamming error in packet 0 page number. Ignore packet 0 !!!"
                             : "error: Hamming error in packet 0 controls bits. Ignore packet 0 !!!");
        // The page being collected in this magazine ends here: its rows must not run into the next one.
        if (m_collecting[magazineIndex])
            closePageInMagazine(magazineIndex);
        m_skip = true;
        return;
    }
    m_skip = false;
    const bool serial = values[7] & 0x1; // C11
    // In serial transmission a header ends the page of whichever magazine sent the last one; in
    // parallel transmission it ends only the page of its own magazine.
    if (serial && m_lastHeaderMagazine < kMagazines && m_collecting[m_lastHeaderMagazine])
        closePageInMagazine(m_lastHeaderMagazine);
    else if (!serial && m_collecting[magazineIndex])
        closePageInMagazine(magazineIndex);
    if (m_collecting[magazineIndex])
        return;
    // The digits are kept as hexadecimal, so 8 and 8 give 0x88, not 88.
    const unsigned char pageNumber = static_cast<unsigned char>(values[1] * 16 + values[0]);
    // A time-filling header has already closed the page before it, but starts none, so rows after
    // it find no page to go to.
    if (pageNumber == kTimeFillingPage)
        return;
    m_lastHeaderMagazine = magazineIndex;
    // The parts hold 4, 3, 4 and 2 bits, because the spare bits of the second and fourth carry C4
    // to C6. Bit 7 stays clear, and the largest subcode is 0x3F7F.
    const unsigned short subcode =
        static_cast<unsigned short>(values[2] + (values[3] & 7) * 16 + values[4] * 256 + (values[5] & 3) * 4096);
    const bool c4 = values[3] & 0x8;
    const bool c5 = values[5] & 0x4;
    const bool c6 = values[5] & 0x8;
    // The shift puts the four bits C7 to C10 on 0x08 to 0x40, matching Page::ControlBit.
    const unsigned char control = static_cast<unsigned char>((c4 ? Page::ErasePage : 0) | (c5 ? Page::Newsflash : 0) |
                                                             (c6 ? Page::Subtitle : 0) | ((values[6] & 0xF) << 3));
    // Only subtitles carry a time; -1 stands for none.
    const long long pts = c6 && m_ptsValid ? m_pts : -1;
    Page* page = new Page(magazineIndex == 0 ? 8 : magazineIndex, pageNumber, subcode, pts, control);
    page->addDisplayPacket(0, data + kHeaderAddressBytes, kHeaderCharacters);
    m_collecting[magazineIndex] = page;
}

void PageExtractor::parse_Y27(unsigned char magazineIndex, const unsigned char* data) {
    Page* page = m_collecting[magazineIndex];
    if (!page)
        return;
    // Only designation code 0 carries the editorial links.
    if (m_decoder->decodeHamming84(data) != 0)
        return;
    // Byte 0 is the designation code and bytes 1-36 hold six links of six bytes, so the link
    // control follows at 37.
    const int linkControl = m_decoder->decodeHamming84(data + 37);
    if (linkControl >= 0 && !(linkControl & 0x8))
        page->suppressY24();
    for (unsigned char i = 0; i < Page::kLinks; ++i) {
        int h[6];
        bool bad = false;
        for (int k = 0; k < 6; ++k) {
            h[k] = m_decoder->decodeHamming84(data + 1 + 6 * i + k);
            bad = bad || h[k] < 0;
        }
        if (bad)
            continue; // a damaged link points nowhere
        const int pageNumber = (h[1] * 16 + h[0]) & 0xFF;
        const int subcode = h[2] + (h[3] & 7) * 16 + h[4] * 256 + (h[5] & 3) * 4096;
        if (pageNumber == kEmptyLinkPage && subcode == kEmptyLinkSubcode)
            continue;
        // The magazine of a link is given relative to that of the page. Example: h[3] = 8 and h[5]
        // = 4 give 2 + 1 = 3, and from magazine 1 that leads to 3 ^ 1 = 2. A result of 0 means
        // magazine 8.
        const int magazineBits = ((h[5] >> 1) & 6) + (h[3] >> 3);
        const int linked = (magazineBits ^ magazineIndex) & 7;
        page->setLink(i, static_cast<unsigned char>(linked == 0 ? 8 : linked), static_cast<unsigned char>(pageNumber));
    }
}

void PageExtractor::present(Page* page) {
    page->setPresented(true);
    m_presentation->presentPage(page);
}

// The magazine must have a page under collection, since it is used without a check.
void PageExtractor::closePageInMagazine(unsigned char magazineIndex) {
    Page* page = m_collecting[magazineIndex];
    // The slot is emptied first, because from here on the page is either freed or owned by the
    // cache.
    m_collecting[magazineIndex] = nullptr;
    if (page->isSubtitle()) {
        if (page->getM() == m_wantedMagazine && page->getP() == m_wantedPage)
            m_presentation->presentPage(page);
        // The page does not outlive this call, so the pointer given to the presentation is good
        // only during presentPage().
        delete page;
        return;
    }
    if (!m_cache || !m_cache->add(page)) {
        delete page;
        report("error: Unable to add page into cache");
        return;
    }
    // The wanted page is looked up whichever page has just closed, so one that was cached before
    // it was chosen also gets drawn.
    Page* wanted = m_cache->get(static_cast<unsigned short>(m_wantedMagazine * 256 + m_wantedPage));
    if (wanted) {
        const bool sameAsLast = static_cast<signed char>(wanted->getM()) == m_lastMagazine ||
                                static_cast<signed char>(wanted->getP()) == m_lastPage;
        if (sameAsLast) {
            // A newly received version is a new Page with this flag clear; once it is drawn, later
            // closings that come through here do not draw it again.
            if (!wanted->getPresented())
                present(wanted);
        } else {
            m_lastMagazine = static_cast<signed char>(wanted->getM());
            m_lastPage = static_cast<signed char>(wanted->getP());
            present(wanted);
        }
        return;
    }
    // With a page or substitute already noted as shown, the screen is left alone while the wanted
    // page is awaited.
    if (m_lastMagazine != -1 && m_lastPage != -1)
        return;
    // No real magazine has the number 9; noting it keeps the substitute from being drawn again at
    // every closed page until setPageNumber() resets both values.
    m_lastMagazine = kSubstituteMagazine;
    m_lastPage = kSubstitutePage;
    if (m_searchPage)
        m_presentation->presentSearchPage(m_wantedMagazine, m_wantedPage);
    else
        m_presentation->presentEmptyPage();
}
