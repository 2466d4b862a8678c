#pragma once

#include "kestrel/global.h"

#include <QUuid>

namespace Kestrel {

/// One character cell of a teletext page: a Unicode character with the attributes it was drawn with. Block
/// mosaics are Private Use Area code points: U+E660 plus the 7-bit code for contiguous ones, U+E680 plus the code
/// for separated ones.
class KESTREL_EXPORT TeletextChar {
public:
    enum Size : int {
        Normal = 0,
        DoubleWidth = 1,
        DoubleHeight = 2,
        DoubleSize = 3,
    };

    /// A cell never drawn: character 0, white on black.
    TeletextChar() = default;
    /// A cell holding `unicode`, white on black.
    explicit TeletextChar(int unicode)
        : unicode_(unicode) {}

    /// The character as a Unicode code point; 0 for a cell never drawn.
    int unicode() const { return unicode_; }
    /// Normal, double width, double height or double size.
    Size size() const { return size_; }
    /// Sets the cell's size.
    void setSize(Size size) { size_ = size; }

    int foreground = 3; ///< a Qt::GlobalColor: black, white, red, green, blue, cyan, magenta or yellow
    int background = 2; ///< a Qt::GlobalColor
    bool boxed = false;
    bool concealed = false;

private:
    Size size_ = Normal;
    int unicode_ = 0;

    friend class TeletextPage;
};

/// A decoded teletext page: 25 rows of 40 cells, row 0 the header. A row holding double-height cells stands for two
/// screen rows and the rows after it move up; double-width cells likewise cover two columns.
class KESTREL_EXPORT TeletextPage {
public:
    static constexpr int kRows = 25;
    static constexpr int kColumns = 40;
    static constexpr int kLinks = 6;

    /// A page with a new identity, every cell default, every link -1.
    TeletextPage(int magazine, int page, bool boxedOnly);

    /// The cell at `row` (0-24) and `column` (0-39); neither is checked.
    TeletextChar& at(int row, int column) { return m_cells[row][column]; }
    /// The cell at `row` (0-24) and `column` (0-39); neither is checked.
    const TeletextChar& at(int row, int column) const { return m_cells[row][column]; }
    /// 25: the header row and 24 rows of text.
    int totalRows() const { return kRows; }
    /// 40.
    int totalColumns() const { return kColumns; }
    /// Every cell becomes a white-on-black space; identity, numbers, flag and links stay.
    void clear();
    /// Prints the page for debugging: a header line through Qt's debug handler, the grid with colour escapes on
    /// standard output.
    void dump() const;

    QUuid uuid;             ///< identity of this page version; a copy keeps it
    int magazine = 0;       ///< 1-8
    int page = 0;           ///< two hexadecimal digits, 0x00-0xFF
    bool boxedOnly = false; ///< subtitle, newsflash and empty pages: only boxed cells are shown, over the picture
    int links[kLinks];      ///< magazine x 256 + page of each linked page, -1 for none

private:
    TeletextChar m_cells[kRows][kColumns];
};

} // namespace Kestrel
