/*
 * Turns service-information text into a QString. convertToUnicode asks tableOf which character
 * table the leading bytes select and how many of them to skip, then hands the rest to Qt's codec
 * of that name. Null or empty input, a selector cut short and a codec Qt does not have all end in
 * a null string.
 */
#include "dvb/dvbcontrol.h"

#include <QTextCodec>

namespace Kestrel {

namespace {

// The character table a service-information text selects with its first bytes, and how many bytes select it.
struct Table {
    const char* codec;
    unsigned int selectorBytes;
};

// The first byte is read unchecked, so length must be at least 1; convertToUnicode makes sure of
// it.
Table tableOf(const unsigned char* text, unsigned int length) {
    const unsigned char first = text[0];
    if (first >= 0x20)
        return {"ISO 8859-1", 0};
    switch (first) {
    case 0x01:
        return {"ISO 8859-5", 1};
    case 0x02:
        return {"ISO 8859-6", 1};
    case 0x03:
        return {"ISO 8859-7", 1};
    case 0x04:
        return {"ISO 8859-8", 1};
    case 0x05:
        return {"ISO 8859-9", 1};
    case 0x06:
        return {"ISO 8859-10", 1};
    case 0x09:
        return {"ISO 8859-13", 1};
    case 0x0A:
        return {"ISO 8859-14", 1};
    case 0x0B:
        return {"ISO 8859-15", 1};
    case 0x15:
        return {"UTF-8", 1};
    case 0x10: {
        static const char* const kParts[] = {nullptr,      "ISO 8859-1",  "ISO 8859-2",  "ISO 8859-3",
                                             "ISO 8859-4", "ISO 8859-5",  "ISO 8859-6",  "ISO 8859-7",
                                             "ISO 8859-8", "ISO 8859-9",  "ISO 8859-10", nullptr,
                                             nullptr,      "ISO 8859-13", "ISO 8859-14", "ISO 8859-15"};
        // The table number is the third byte; a text too short to carry it has no text after its selector.
        if (length < 3)
            return {nullptr, length};
        // The bytes 10 00 02 give part 2, hence "ISO 8859-2" with 3 bytes skipped. The empty
        // entries 0, 11 and 12 and values from 16 up fall back to ISO 8859-1.
        const unsigned char part = text[2];
        return {part < 16 && kParts[part] ? kParts[part] : "ISO 8859-1", 3};
    }
    default:
        return {"ISO 8859-1", 1};
    }
}

} // namespace

DVBControl::~DVBControl() = default;

QString DVBControl::convertToUnicode(const unsigned char* text, unsigned int length) {
    if (!text || length == 0)
        return QString();
    const Table table = tableOf(text, length);
    if (!table.codec)
        return QString();
    QTextCodec* codec = QTextCodec::codecForName(table.codec);
    if (!codec)
        return QString();
    // The subtraction cannot wrap: 3 selector bytes are returned only for a length of at least 3.
    return codec->toUnicode(reinterpret_cast<const char*>(text + table.selectorBytes),
                            int(length - table.selectorBytes));
}

} // namespace Kestrel
