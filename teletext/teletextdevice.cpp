/*
 * Draws one page at a time into a TeletextPage and hands it to the cache when it ends. startPage
 * resets the position and attributes, waits if the page has a time stamp, and creates the page;
 * the drawing calls then fill cells from left to right with the current attributes, and endLine
 * moves to the next row. endPage passes the page on and drops it, so cells and links are stored
 * only between the two calls. The wanted page index is atomic because another thread may set it,
 * and its change counter cuts a wait short.
 */
#include "teletext/teletextdevice.h"

#include "core/log.h"
#include "core/timestamp33.h"

#include <QDebug>
#include <QMutex>
#include <QWaitCondition>

namespace Kestrel {

namespace {
constexpr unsigned long kDecoderPollMs = 100;
constexpr unsigned short kDelCode = 0x7F;
constexpr int kShownDel = 0x2395;
} // namespace

PresentationDevice::PresentationDevice(ITeletextCache* cache)
    : m_cache(cache) {
    init();
}

PresentationDevice::~PresentationDevice() = default;

void PresentationDevice::init() {
    m_foreground = Qt::white;
    m_background = Qt::black;
    m_row = m_column = 0;
    m_size = TeletextChar::Normal;
    m_box = m_conceal = false;
}

void PresentationDevice::setPageIndex(unsigned char magazine, unsigned char page) {
    // Magazine 1, page 0x23 is packed as 0x123. The counter is raised after the store, so a thread
    // that sees the new count also reads the new index.
    m_pageIndex.store(unsigned(magazine) << 8 | page);
    m_pageIndexChanges.fetch_add(1);
}

int PresentationDevice::ttxColorToQtGlobalColor(ECLUT0 colour) {
    switch (colour) {
    case Red:
        return Qt::red;
    case Green:
        return Qt::green;
    case Yellow:
        return Qt::yellow;
    case Blue:
        return Qt::blue;
    case Magenta:
        return Qt::magenta;
    case Cyan:
        return Qt::cyan;
    case White:
        return Qt::white;
    default:
        return Qt::black;
    }
}

// Blocks the calling thread, polling until the clock reaches the stamp. With a stamp of 900000 and
// a clock at 810000 the page is one second early, which takes about ten polls. Without a cache or
// a running clock it returns at once.
void PresentationDevice::waitForDecoder(long long pts) {
    const unsigned indexAtStart = m_pageIndexChanges.load();
    QMutex mutex;
    // Nothing signals this condition; it serves as a timed sleep, so a new page index is noticed
    // after at most about one poll interval.
    QWaitCondition neverWoken;
    QMutexLocker guard(&mutex);
    for (;;) {
        const long long reached = m_cache ? m_cache->lastPTS() : 0;
        if (reached <= 0 || !Timestamp33::isBefore(reached, pts))
            return;
        // Checked on every pass, so a clock that jumps far back during the wait also ends it.
        if (Timestamp33::difference(pts, reached) > kMaxWaitAheadTicks)
            return; // a stamp this far ahead is wrong; waiting would stop teletext
        if (m_pageIndexChanges.load() != indexAtStart)
            return; // another page is wanted now
        neverWoken.wait(&mutex, kDecoderPollMs);
    }
}

void PresentationDevice::startPage(const long long& pts, bool boxedOnly) {
    const unsigned index = m_pageIndex.load();
    qDebug() << "virtual void Kestrel::PresentationDevice::startPage(const int64_t&, bool)"
             << "M" << (index >> 8) << "N" << (index & 0xFF) << "pts" << pts;
    init();
    // Search and empty pages come with -1 and skip the wait.
    if (pts > 0)
        waitForDecoder(pts);
    m_page = QSharedPointer<TeletextPage>::create(int(index >> 8), int(index & 0xFF), boxedOnly);
}

void PresentationDevice::endPage() {
    qDebug() << "virtual void Kestrel::PresentationDevice::endPage()";
    const unsigned index = m_pageIndex.load();
    if (m_cache && m_page)
        m_cache->cachePage(static_cast<unsigned char>(index >> 8), static_cast<unsigned char>(index & 0xFF), 0, m_page);
    m_page.reset();
}

void PresentationDevice::startLine() {
    // The position is left alone here: endLine advances it, and init sets it to the top left for a
    // new page.
    m_foreground = Qt::white;
    m_background = Qt::black;
    m_size = TeletextChar::Normal;
    m_box = m_conceal = false;
}

void PresentationDevice::endLine() {
    ++m_row;
    m_column = 0;
}

void PresentationDevice::setDrawMode(EDrawMode mode) {
    switch (mode) {
    case Normal:
    // A normal-size cell is stored the same way whether or not its row also holds double-height
    // text.
    case NormalInDoubleHeightRow:
        m_size = TeletextChar::Normal;
        break;
    case DoubleHeight:
        m_size = TeletextChar::DoubleHeight;
        break;
    case DoubleWidth:
        m_size = TeletextChar::DoubleWidth;
        break;
    case DoubleSize:
        m_size = TeletextChar::DoubleSize;
        break;
    default:
        break;
    }
}

void PresentationDevice::drawSymbol(unsigned short unicode) {
    if (m_page && m_column < TeletextPage::kColumns && m_row < TeletextPage::kRows) {
        // Code 0x7F is stored as U+2395, a visible box, since DEL has no glyph of its own.
        TeletextChar cell(unicode == kDelCode ? kShownDel : unicode);
        cell.setSize(m_size);
        cell.foreground = m_foreground;
        cell.background = m_background;
        cell.boxed = m_box;
        cell.concealed = m_conceal;
        m_page->at(m_row, m_column) = cell;
    } else {
        KLOG(Critical, Teletext) << "teletext symbol position out of range" << m_row << m_column;
    }
    // Advances even when the cell was refused, so the column keeps counting the symbols received
    // until endLine resets it.
    ++m_column;
}

void PresentationDevice::drawSpace() {
    drawSymbol(0x20);
}

void PresentationDevice::setForegroundColor(ECLUT0 colour) {
    m_foreground = ttxColorToQtGlobalColor(colour);
}

void PresentationDevice::setBackgroundColor(ECLUT0 colour) {
    m_background = ttxColorToQtGlobalColor(colour);
}

void PresentationDevice::linkPageNumber(unsigned char index, unsigned char magazine, unsigned char page) {
    if (index < TeletextPage::kLinks && m_page)
        m_page->links[index] = (magazine & 15) * 256 + page;
}

} // namespace Kestrel
