#pragma once

// One teletext page under collection or in the cache, as received: odd-parity rows in transmission form, the
// enhancement packets X/26, the links of X/27.

class Page {
public:
    static constexpr unsigned char kRows = 25;
    static constexpr unsigned char kEnhancementSlots = 16;
    static constexpr unsigned char kPacketSize = 40;
    static constexpr unsigned char kHeaderFiller = 8; // row 0 starts with 8 spaces in transmission form (0x04)
    static constexpr unsigned char kLinks = 6;
    static constexpr unsigned short kNoLink = 0xFFFF;

    enum ControlBit : unsigned char {
        ErasePage = 0x01,           // C4
        Newsflash = 0x02,           // C5
        Subtitle = 0x04,            // C6
        SuppressHeader = 0x08,      // C7
        Update = 0x10,              // C8
        InterruptedSequence = 0x20, // C9
        InhibitDisplay = 0x40,      // C10
    };

    Page(unsigned char magazine, unsigned char page, unsigned short subcode, long long pts, unsigned char controlBits);
    ~Page();
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    unsigned char getM() const { return m_magazine; }
    unsigned char getP() const { return m_page; }
    unsigned short getS() const { return m_subcode; }
    unsigned short getAddr() const { return static_cast<unsigned short>(m_magazine * 256 + m_page); }
    long long getPTS() const { return m_pts; }
    bool isErase() const { return m_control & ErasePage; }
    bool isNewsflash() const { return m_control & Newsflash; }
    bool isSubtitle() const { return m_control & Subtitle; }
    bool isSuppressHeader() const { return m_control & SuppressHeader; }
    bool isInhibitDisplay() const { return m_control & InhibitDisplay; }
    void setPresented(bool presented) { m_presented = presented; }
    bool getPresented() const { return m_presented; }
    void suppressY24() { m_suppressRow24 = true; }
    bool isSuppressY24() const { return m_suppressRow24; }

    /// Stores a row (row 0 behind the 8 filler bytes); a repeated row overwrites the earlier one.
    bool addDisplayPacket(unsigned char row, const unsigned char* data, unsigned char size);
    unsigned char* getDisplayPacket(unsigned char row) const;
    /// Forgets a row without freeing it: its buffer now belongs to someone else.
    void unlinkDisplayPacket(unsigned char row);
    bool addY26Packet(const unsigned char* data, unsigned char size);
    unsigned char* getY26Packet(unsigned char index) const;
    bool setLink(unsigned char index, unsigned char magazine, unsigned char page);
    bool getLink(unsigned char index, unsigned char& magazine, unsigned char& page) const;
    /// Takes over every row that this page lacks from `older`.
    bool complement(Page* older);
    void clear();
    /// A size estimate: 200 plus 40 for every row and enhancement packet held.
    unsigned short getPageSize() const;

private:
    unsigned char* m_rows[kRows] = {};
    unsigned char* m_enhancements[kEnhancementSlots] = {};
    unsigned short m_links[kLinks];
    unsigned char m_magazine;
    unsigned char m_page;
    unsigned short m_subcode;
    long long m_pts;
    unsigned char m_control;
    bool m_presented = false;
    bool m_suppressRow24 = false;
};
