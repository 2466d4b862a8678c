#pragma once

#include "teletext/presentationdevice.h"
#include "teletext/presentationmanager.h"

/// Draws rows of level-1 codes.
class ILineDecoder {
public:
    virtual ~ILineDecoder() = default;
    virtual void setLanguage(EG0set g0, ELatinG0NationalSet subset) = 0;
    /// Draws `count` codes (0x00-0x7F level 1; larger values are code points drawn as they are). `doubleHeight`
    /// tells whether the row used double height, so that the row under it is not presented.
    virtual void presentRow(bool boxedOnly, const unsigned short* row, unsigned char count, bool& doubleHeight) = 0;
    virtual void presentEmptyRow() = 0;
};

/// Interprets the spacing attributes of a teletext row and maps its characters through the G0 set of the language.
class LineDecoder : public ILineDecoder {
public:
    enum EMosaicSet {
        Contiguous = 0,
        Separated = 1,
    };

    explicit LineDecoder(IPresentationDevice* device);

    void setLanguage(EG0set g0, ELatinG0NationalSet subset) override;
    void presentRow(bool boxedOnly, const unsigned short* row, unsigned char count, bool& doubleHeight) override;
    void presentEmptyRow() override;

private:
    enum class Size { Normal, DoubleHeight, DoubleWidth, DoubleSize };

    void drawSymbol(unsigned short code);
    void space();
    // Handles one spacing attribute; exactly one cell is drawn.
    void attribute(unsigned short code, bool outside, bool doubleHeightRow, bool& insideBox, bool& doubleHeight);
    void resetRowState();

    IPresentationDevice* m_device;
    int m_foreground = IPresentationDevice::White;
    int m_background = IPresentationDevice::Black;
    bool m_mosaic = false;
    bool m_hold = false;
    EMosaicSet m_mosaicSet = Contiguous;
    unsigned short m_held = 0x20;
    EG0set m_primary = EG0set_Latin;
    EG0set m_current = EG0set_Latin;
    ELatinG0NationalSet m_subset = ELatinG0NationalSet_English;
    bool m_conceal = false;
    Size m_size = Size::Normal;
};
