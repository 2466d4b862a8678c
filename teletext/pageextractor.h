#pragma once

#include <cstddef>

class IByteDecoder;
class IPageCache;
class IPresentationManager;
class Page;

/// Takes complete DVB teletext PES packets, collects the packets of each magazine into pages, files closed pages in
/// the cache and presents the wanted one (or a search or empty page while it is missing). Runs on one thread.
class PageExtractor {
public:
    static constexpr unsigned char kMagazines = 8;

    PageExtractor(IByteDecoder* decoder, IPageCache* cache, IPresentationManager* presentation);
    ~PageExtractor();
    PageExtractor(const PageExtractor&) = delete;
    PageExtractor& operator=(const PageExtractor&) = delete;

    /// Processes one complete PES packet of `size` bytes; false when it is refused. Nothing is read outside it.
    bool parsePesPacket(const unsigned char* pes, std::size_t size);
    /// The page the user wants; false unless the magazine is 1-8.
    bool setPageNumber(unsigned char magazine, unsigned char page);
    bool enableSearchPage(bool enable);
    unsigned int getCacheSize() const;
    void clearCache();

private:
    int parseTeletextPacket(const unsigned char* unit, std::size_t available);
    void collectPage(unsigned char magazineIndex, unsigned char packet, const unsigned char* data, unsigned size);
    void collectHeader(unsigned char magazineIndex, const unsigned char* data);
    void parse_Y27(unsigned char magazineIndex, const unsigned char* data);
    void closePageInMagazine(unsigned char magazineIndex);
    void present(Page* page);

    IByteDecoder* m_decoder;
    IPageCache* m_cache;
    IPresentationManager* m_presentation;
    Page* m_collecting[kMagazines] = {}; // by magazine field of the packet address; index 0 is magazine 8
    unsigned char m_wantedMagazine = 1;
    unsigned char m_wantedPage = 0x00;
    bool m_searchPage = true;
    signed char m_lastMagazine = -1; // 0xFF: nothing presented since the wanted page was set
    signed char m_lastPage = -1;
    long long m_pts = -1;
    bool m_ptsValid = false;
    bool m_skip = false;
    unsigned char m_lastHeaderMagazine = 0xFF;
};
