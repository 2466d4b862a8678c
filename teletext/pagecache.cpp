/*
 * Keeps finished pages in a table indexed by address and owns them. A pointer from get() is valid
 * until a page with the same address is added or the cache is cleared.
 */
#include "teletext/pagecache.h"

#include "teletext/page.h"

namespace {
constexpr int kFirstAddress = 0x100;
constexpr unsigned kCacheOverhead = 8196;
} // namespace

PageCache::~PageCache() {
    clear();
}

bool PageCache::add(const Page* constPage) {
    if (!constPage || constPage->isSubtitle())
        return false;
    Page* page = const_cast<Page*>(constPage); // the cache owns what it takes
    // Magazine 1, page 0x00 gives slot 0; magazine 8, page 0xFF gives 2047.
    const int key = int(page->getAddr()) - kFirstAddress;
    if (key < 0 || key >= kSlots)
        return false;
    Page*& slot = m_pages[key];
    // Rows must be taken over before the old version is deleted.
    if (slot && !page->isErase())
        page->complement(slot);
    delete slot;
    slot = page;
    return true;
}

Page* PageCache::get(unsigned short address) {
    const int key = int(address) - kFirstAddress;
    return key >= 0 && key < kSlots ? m_pages[key] : nullptr;
}

void PageCache::clear() {
    for (Page*& page : m_pages) {
        delete page;
        page = nullptr;
    }
}

unsigned int PageCache::getCacheSize() {
    unsigned int size = kCacheOverhead;
    for (const Page* page : m_pages)
        size += page ? page->getPageSize() : 0;
    return size;
}
