/*
 * Holds the cells and links of one teletext page and can print it to a terminal for debugging. The
 * dump writes one character per cell between two column rulers, turning Qt colours into ANSI
 * escapes and codes outside ASCII into rough substitutes.
 */
#include "kestrel/teletextpage.h"

#include <QDebug>

#include <cstdio>

namespace Kestrel {

namespace {

// ANSI colour digits by Qt::GlobalColor, for the colours a page uses.
int ansiColour(int colour, int fallback) {
    // The Qt values do not follow the ANSI order, so each colour is mapped by hand; Qt::yellow,
    // for example, becomes 3.
    switch (colour) {
    case Qt::black:
        return 0;
    case Qt::red:
        return 1;
    case Qt::green:
        return 2;
    case Qt::yellow:
        return 3;
    case Qt::blue:
        return 4;
    case Qt::magenta:
        return 5;
    case Qt::cyan:
        return 6;
    case Qt::white:
        return 7;
    default:
        return fallback;
    }
}

// Yields exactly one char per code, which keeps the cells aligned with the rulers. Codes below
// 0x20 become '?' because a terminal would act on them instead of showing them.
char printable(int unicode) {
    switch (unicode) {
    case 0xE681:
    case 0xE694:
        return '\'';
    case 0xE682:
    case 0xE695:
        return '`';
    case 0xE683:
        return '^';
    case 0xE684:
    case 0xE6D4:
    case 0xE6DD:
        return '\\';
    case 0xE688:
    case 0xE6D8:
    case 0xE6DE:
        return '/';
    case 0xE68C:
        return '-';
    case 0xE68F:
    case 0xE6DF:
        return '#';
    default:
        break;
    }
    if (unicode == 0)
        return ' ';
    if (unicode < 0x20)
        return '?';
    return unicode < 0x80 ? char(unicode) : '.';
}

void printRulers(bool digitsFirst) {
    // The three leading places match the row label, two digits and a space, so the 1 stands above
    // column 10.
    const char* tens = "             1         2         3         \n";
    const char* digits = "   0123456789012345678901234567890123456789\n";
    std::fputs(digitsFirst ? digits : tens, stdout);
    std::fputs(digitsFirst ? tens : digits, stdout);
}

} // namespace

TeletextPage::TeletextPage(int magazineNumber, int pageNumber, bool onlyBoxed)
    : uuid(QUuid::createUuid())
    , magazine(magazineNumber)
    , page(pageNumber)
    , boxedOnly(onlyBoxed) {
    // -1 marks a link that is not set, as packed page numbers are not negative.
    for (int& link : links)
        link = -1;
}

// Resets the cells only; the links, numbers and uuid stay.
void TeletextPage::clear() {
    for (auto& row : m_cells) {
        for (TeletextChar& cell : row)
            cell = TeletextChar(0x20);
    }
}

void TeletextPage::dump() const {
    qDebug() << "void Kestrel::TeletextPage::dump() const"
             << "M" << magazine << "N" << page;
    // Page numbers hold a decimal digit in each half byte, so hexadecimal output shows page 0x23
    // of magazine 1 as 123.
    std::printf("Teletext Page %x%x\n", unsigned(magazine), unsigned(page));
    printRulers(false);
    const int white = ansiColour(Qt::white, 7), black = ansiColour(Qt::black, 0);
    for (int row = 0; row < kRows; ++row) {
        std::printf("\x1b[0m%2d \x1b[3%dm\x1b[4%dm", row, white, black);
        // Tracks what the terminal currently shows, so an escape is sent only when a colour
        // changes. It must match the colours set at the start of the row.
        int shownForeground = white, shownBackground = black;
        for (const TeletextChar& cell : m_cells[row]) {
            const int fg = ansiColour(cell.foreground, white);
            const int bg = ansiColour(cell.background, black);
            if (fg != shownForeground)
                std::printf("\x1b[3%dm", shownForeground = fg);
            if (bg != shownBackground)
                std::printf("\x1b[4%dm", shownBackground = bg);
            std::putchar(printable(cell.unicode()));
        }
        std::putchar('\n');
    }
    // Restores the terminal's own colours before the closing ruler and later output.
    std::fputs("\x1b[0m", stdout);
    printRulers(true);
}

} // namespace Kestrel
