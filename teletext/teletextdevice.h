#pragma once

#include "kestrel/teletextpage.h"
#include "teletext/presentationdevice.h"

#include <QSharedPointer>

#include <atomic>

namespace Kestrel {

/// Where finished teletext pages go, and the decoder's clock that subtitle pages wait for.
class ITeletextCache {
public:
    virtual void cachePage(unsigned char magazine, unsigned char pageNumber, unsigned long long pts,
                           QSharedPointer<Kestrel::TeletextPage> page) = 0;
    /// The time stamp the player's decoder has reached (90 kHz), 0 or less when there is none.
    virtual long long lastPTS() const = 0;

protected:
    ~ITeletextCache() = default;
};

/// Draws the decoder's pages into TeletextPage values and hands each finished page to the cache. A subtitle page
/// with a time stamp is held back until the decoder's clock reaches it. Used by the teletext thread only, except
/// setPageIndex, which may come from the companion's thread.
class PresentationDevice : public IPresentationDevice {
public:
    /// A subtitle page further ahead of the decoder's clock than this is shown at once: its stamp is wrong.
    static constexpr long long kMaxWaitAheadTicks = 60LL * 90000;

    explicit PresentationDevice(ITeletextCache* cache);
    virtual ~PresentationDevice();

    void init();
    /// The numbers given to every following page; a change also ends a subtitle page's wait.
    void setPageIndex(unsigned char magazine, unsigned char page);

    void startPage(const long long& pts, bool boxedOnly) override;
    void endPage() override;
    void startLine() override;
    void endLine() override;
    void setDrawMode(EDrawMode mode) override;
    void drawSymbol(unsigned short unicode) override;
    void setForegroundColor(ECLUT0 colour) override;
    void setBackgroundColor(ECLUT0 colour) override;
    void setFlashMode() override {}
    void resetFlashMode() override {}
    void setBoxMode() override { m_box = true; }
    void resetBoxMode() override { m_box = false; }
    void linkPageNumber(unsigned char index, unsigned char magazine, unsigned char page) override;

    virtual void drawSpace();
    virtual void setConcealMode() { m_conceal = true; }
    virtual void resetConcealMode() { m_conceal = false; }

    static int ttxColorToQtGlobalColor(ECLUT0 colour);

private:
    void waitForDecoder(long long pts);

    ITeletextCache* m_cache;
    std::atomic<unsigned> m_pageIndex{0}; // magazine << 8 | page
    std::atomic<unsigned> m_pageIndexChanges{0};
    QSharedPointer<TeletextPage> m_page;
    int m_row = 0;
    int m_column = 0;
    TeletextChar::Size m_size = TeletextChar::Normal;
    int m_foreground = Qt::white;
    int m_background = Qt::black;
    bool m_box = false;
    bool m_conceal = false;
};

} // namespace Kestrel
