#pragma once

class Page;

/// Cached teletext pages, one version per magazine and page number.
class IPageCache {
public:
    virtual ~IPageCache() = default;
    /// Takes ownership when it returns true.
    virtual bool add(const Page* page) = 0;
    /// The page at magazine x 256 + page, or null.
    virtual Page* get(unsigned short address) = 0;
    virtual void clear() = 0;
    /// An estimate of the bytes held.
    virtual unsigned int getCacheSize() = 0;
};

class PageCache : public IPageCache {
public:
    static constexpr int kSlots = 2048; // magazines 1-8 x 256 page numbers

    PageCache() = default;
    ~PageCache() override;
    PageCache(const PageCache&) = delete;
    PageCache& operator=(const PageCache&) = delete;

    /// Refuses null and subtitle pages. Without "erase page" the new version keeps the rows of the cached one that
    /// it did not retransmit.
    bool add(const Page* page) override;
    Page* get(unsigned short address) override;
    void clear() override;
    unsigned int getCacheSize() override;

private:
    Page* m_pages[kSlots] = {};
};
