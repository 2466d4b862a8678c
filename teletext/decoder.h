#pragma once

#include <cstddef>

class ByteDecoder;
class IPresentationDevice;
class LineDecoder;
class PageCache;
class PageExtractor;
class PresentationManager;

/// The teletext decoder: PES packets in, pages drawn on the device. Owns its parts; used by one thread.
class Decoder {
public:
    explicit Decoder(IPresentationDevice* device);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    bool setPageNumber(unsigned char magazine, unsigned char page);
    bool enableSearchPage(bool enable);
    /// One complete PES packet of `size` bytes.
    bool addPESPacket(const unsigned char* pes, std::size_t size);
    unsigned int getCacheSize() const;
    void clearCache();
    /// Chooses the character set from a lower-case ISO 639-2 code; false (and Latin English) for one it does not
    /// know.
    bool setLanguage(const char* code);

private:
    PageCache* m_cache;
    ByteDecoder* m_bytes;
    LineDecoder* m_lineDecoder;
    PresentationManager* m_presentation;
    PageExtractor* m_extractor;
};
