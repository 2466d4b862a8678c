/*
 * Walks through a row cell by cell and turns its codes into device calls. Codes from 0x20 up are
 * mapped to a symbol by the current mode, character set and national subset; lower ones are
 * attributes that change the modes and take up a cell themselves. The modes live in members across
 * the cells of one row and are put back at its end, so each row starts from white on black in the
 * primary set. Boxes and double height are tracked per row by the caller's flag and locals.
 */
#include "teletext/linedecoder.h"

#include "teletext/charsets.h"

namespace {

constexpr unsigned char kColumns = 40;
constexpr unsigned short kSpace = 0x20;
constexpr unsigned short kFullBlock = 0x2588;
// Mosaic codes are added to these bases, and the results never collide: contiguous ones give
// 0xE681-0xE69F and 0xE6C0-0xE6DF, separated ones fill the gaps with 0xE6A1-0xE6BF and
// 0xE6E0-0xE6FF.
constexpr unsigned short kContiguousMosaics = 0xE660;
constexpr unsigned short kSeparatedMosaics = 0xE680;

enum Attribute : unsigned short {
    AlphaBlack = 0x00,
    AlphaWhite = 0x07,
    Flash = 0x08,
    Steady = 0x09,
    EndBox = 0x0A,
    StartBox = 0x0B,
    NormalSize = 0x0C,
    DoubleHeight = 0x0D,
    DoubleWidth = 0x0E,
    DoubleSize = 0x0F,
    MosaicBlack = 0x10,
    MosaicWhite = 0x17,
    Conceal = 0x18,
    ContiguousMosaic = 0x19,
    SeparatedMosaic = 0x1A,
    Escape = 0x1B,
    BlackBackground = 0x1C,
    NewBackground = 0x1D,
    HoldMosaics = 0x1E,
    ReleaseMosaics = 0x1F,
};

bool isMosaicCode(unsigned short c) {
    return (c >= 0x21 && c <= 0x3F) || (c >= 0x60 && c <= 0x7F);
}

IPresentationDevice::ECLUT0 colour(int value) {
    return static_cast<IPresentationDevice::ECLUT0>(value & 7);
}

} // namespace

LineDecoder::LineDecoder(IPresentationDevice* device)
    : m_device(device) {}

void LineDecoder::setLanguage(EG0set g0, ELatinG0NationalSet subset) {
    // The primary set is kept apart because Escape changes only the current one, and only until
    // the row ends.
    m_primary = m_current = g0;
    m_subset = subset;
}

void LineDecoder::presentEmptyRow() {
    m_device->startLine();
    for (unsigned char i = 0; i < kColumns; ++i)
        m_device->drawSymbol(kSpace);
    m_device->endLine();
}

void LineDecoder::resetRowState() {
    m_foreground = IPresentationDevice::White;
    m_background = IPresentationDevice::Black;
    m_mosaic = false;
    m_hold = false;
    m_mosaicSet = Contiguous;
    m_held = kSpace;
    m_conceal = false;
    m_size = Size::Normal;
    m_current = m_primary;
}

void LineDecoder::space() {
    m_device->drawSymbol(kSpace);
}

void LineDecoder::drawSymbol(unsigned short c) {
    // In mosaic mode the national subset is not consulted: 0x20 and 0x40-0x5F go out as they are
    // and leave the held mosaic unchanged.
    if (m_mosaic) {
        if (isMosaicCode(c)) {
            m_held =
                static_cast<unsigned short>((m_mosaicSet == Contiguous ? kContiguousMosaics : kSeparatedMosaics) + c);
            m_device->drawSymbol(m_held);
        } else {
            m_device->drawSymbol(c);
        }
        return;
    }
    // This must come before the Cyrillic lookup, whose table has just 128 entries.
    if (c >= 0x80) {
        m_device->drawSymbol(c); // placed by the enhancement step: drawn as it is
        return;
    }
    if (m_current == EG0set_Cyrillic) {
        m_device->drawSymbol(Charsets::cyrillicG0Set[c]);
        return;
    }
    const int national = Charsets::nationalPosition(c);
    if (national >= 0 && m_subset >= 0 && m_subset < Charsets::kNationalSubsets)
        m_device->drawSymbol(Charsets::latinNationalSubsets[m_subset][national]);
    else
        m_device->drawSymbol(c == 0x7F ? kFullBlock : c);
}

void LineDecoder::presentRow(bool boxedOnly, const unsigned short* row, unsigned char count, bool& doubleHeight) {
    doubleHeight = false;
    bool doubleHeightRow = false;
    // The whole row is searched first, since characters ahead of the double height code must
    // already be drawn for a double height row.
    for (unsigned char i = 0; i < count; ++i)
        doubleHeightRow = doubleHeightRow || row[i] == DoubleHeight || row[i] == DoubleSize;
    m_device->startLine();
    if (doubleHeightRow)
        m_device->setDrawMode(IPresentationDevice::NormalInDoubleHeightRow);
    bool insideBox = false;
    bool skip = false;
    for (unsigned char i = 0; i < count; ++i) {
        const unsigned short c = row[i];
        // Each wide character uses up two codes. With DoubleWidth in column 5, column 6 is drawn,
        // 7 is passed over, 8 is drawn and so on; a code passed over has no effect, even if it is
        // an attribute.
        if (m_size == Size::DoubleWidth || m_size == Size::DoubleSize) {
            if (skip) {
                skip = false; // covered by the wide character before it
                continue;
            }
            skip = true;
            // The last column has no room for a wide character, so it gets a space of single
            // width.
            if (i == count - 1) {
                m_device->setDrawMode(m_size == Size::DoubleWidth ? IPresentationDevice::Normal
                                                                  : IPresentationDevice::NormalInDoubleHeightRow);
                space();
                continue;
            }
        }
        const bool outside = boxedOnly && !insideBox;
        if (c >= kSpace) {
            if (outside || m_conceal)
                space();
            else
                drawSymbol(c);
            continue;
        }
        attribute(c, outside, doubleHeightRow, insideBox, doubleHeight);
    }
    // Resetting here, not at the start, relies on the members' initial values for the very first
    // row.
    resetRowState();
    m_device->endLine();
}

void LineDecoder::attribute(unsigned short c, bool outside, bool doubleHeightRow, bool& insideBox, bool& doubleHeight) {
    // Taken before the colour codes below clear m_conceal; those and Escape are the codes that
    // still act in concealed text.
    const bool concealed = m_conceal;
    if (c <= AlphaWhite) {
        m_mosaic = false;
        m_foreground = c;
        m_held = kSpace;
        m_conceal = false;
        // The order of drawing and device call decides where an attribute begins: drawn first, its
        // own cell keeps the old look, as here; called first, as for the backgrounds, its own cell
        // already has the new one.
        space();
        if (!outside)
            m_device->setForegroundColor(colour(c));
        return;
    }
    if (c >= MosaicBlack && c <= MosaicWhite) {
        if (outside) {
            space();
            return;
        }
        m_foreground = c - MosaicBlack;
        m_conceal = false;
        // The first mosaic colour after text takes effect from the next cell, so nothing held is
        // shown in its own.
        if (!m_mosaic) {
            space();
            m_mosaic = true;
        } else {
            m_device->drawSymbol(m_hold ? m_held : kSpace);
        }
        m_device->setForegroundColor(colour(m_foreground));
        return;
    }
    if (c == Escape) {
        m_current = m_current == EG0set_Latin ? EG0set_Cyrillic : EG0set_Latin;
        space();
        return;
    }
    const bool stoppedWhenOutside =
        c == Flash || c == Steady || c == Conceal || c == HoldMosaics || c == ReleaseMosaics;
    // Sizes, backgrounds and mosaic sets are still followed outside a box, so that they are right
    // when one opens.
    if (concealed || (outside && stoppedWhenOutside)) {
        space();
        return;
    }
    switch (c) {
    case Flash:
        space();
        m_device->setFlashMode();
        break;
    case Steady:
        m_device->resetFlashMode();
        space();
        break;
    case EndBox:
        space();
        m_device->resetBoxMode();
        insideBox = false;
        break;
    case StartBox:
        if (!insideBox) {
            space();
            insideBox = true;
        } else {
            // The first StartBox only opens the box here; the second one switches the device.
            // Colours met outside were stored but not sent, so they are sent now, ahead of the
            // cell.
            m_device->setForegroundColor(colour(m_foreground));
            m_device->setBackgroundColor(colour(m_background));
            space();
            m_device->setBoxMode();
        }
        break;
    case NormalSize:
        m_size = Size::Normal;
        m_device->setDrawMode(doubleHeightRow ? IPresentationDevice::NormalInDoubleHeightRow
                                              : IPresentationDevice::Normal);
        space();
        break;
    case DoubleHeight:
        m_size = Size::DoubleHeight;
        doubleHeight = true;
        space();
        m_device->setDrawMode(IPresentationDevice::DoubleHeight);
        break;
    case DoubleWidth:
        m_size = Size::DoubleWidth;
        space();
        m_device->setDrawMode(IPresentationDevice::DoubleWidth);
        break;
    case DoubleSize:
        m_size = Size::DoubleSize;
        doubleHeight = true;
        space();
        m_device->setDrawMode(IPresentationDevice::DoubleSize);
        break;
    case Conceal:
        m_conceal = true;
        space();
        break;
    case ContiguousMosaic:
        space();
        m_mosaicSet = Contiguous;
        break;
    case SeparatedMosaic:
        space();
        m_mosaicSet = Separated;
        break;
    case BlackBackground:
        m_background = IPresentationDevice::Black;
        if (!outside)
            m_device->setBackgroundColor(IPresentationDevice::Black);
        space();
        break;
    case NewBackground:
        m_background = m_foreground;
        if (!outside)
            m_device->setBackgroundColor(colour(m_foreground));
        space();
        break;
    case HoldMosaics:
        // Hold counts from its own cell, so it is set before drawing; release counts from the next
        // one, so it is cleared after drawing.
        m_hold = true;
        m_device->drawSymbol(m_mosaic ? m_held : kSpace);
        break;
    case ReleaseMosaics:
        m_device->drawSymbol(m_mosaic && m_hold ? m_held : kSpace);
        m_hold = false;
        break;
    default:
        space();
        break;
    }
}
