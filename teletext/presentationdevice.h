#pragma once

// The drawing target of the row decoder: one call per attribute change and per cell.
class IPresentationDevice {
public:
    /// Colour table 0.
    enum ECLUT0 {
        Black = 0,
        Red = 1,
        Green = 2,
        Yellow = 3,
        Blue = 4,
        Magenta = 5,
        Cyan = 6,
        White = 7,
    };

    enum EDrawMode {
        Normal = 0,
        NormalInDoubleHeightRow = 1,
        DoubleHeight = 2,
        DoubleWidth = 3,
        DoubleSize = 4,
    };

    virtual void startPage(const long long& pts, bool boxedOnly) = 0;
    virtual void endPage() = 0;
    /// A row begins: white on black, normal size, box and conceal off.
    virtual void startLine() = 0;
    virtual void endLine() = 0;
    virtual void setDrawMode(EDrawMode mode) = 0;
    /// One cell with this code point and the current attributes.
    virtual void drawSymbol(unsigned short unicode) = 0;
    virtual void setForegroundColor(ECLUT0 colour) = 0;
    virtual void setBackgroundColor(ECLUT0 colour) = 0;
    virtual void setFlashMode() = 0;
    virtual void resetFlashMode() = 0;
    virtual void setBoxMode() = 0;
    virtual void resetBoxMode() = 0;
    virtual void linkPageNumber(unsigned char index, unsigned char magazine, unsigned char page) = 0;

protected:
    ~IPresentationDevice() = default;
};
