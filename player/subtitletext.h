#pragma once

#include <QByteArray>
#include <QString>

namespace Kestrel {

/// The fields before the text of an event in the full format of an SSA/ASS decoder's output.
constexpr int kSsaFieldsBeforeText = 8;

/// The dialogue text of one SSA/ASS event as the decoder hands it over: the fields "ReadOrder, Layer, Style, Name,
/// MarginL, MarginR, MarginV, Effect" and then the text, which is everything after the eighth comma (the ninth
/// when the line still starts with "Dialogue: "), commas inside the text kept; a script of fewer fields gives
/// their number as `fieldsBeforeText`. The text is cleaned of its
/// formatting: override blocks in braces and HTML-like tags removed, each line break (a line feed, a carriage
/// return, '|', "\N", "\n") and each hard space ("\h") one blank, remaining backslashes dropped, blanks trimmed at
/// both ends. Empty for a line with fewer fields.
QString getSSASubtitleText(const QString& line, int fieldsBeforeText = kSsaFieldsBeforeText);

/// The fields before the text in the events that the SSA/ASS decoder hands over for a script with `header`: its
/// "[Events]" "Format:" line less Start and End, plus ReadOrder. A script may leave fields out ("Format: Layer,
/// Start, End, Style, Name, Text" gives 4). `kSsaFieldsBeforeText` without a format line.
int ssaFieldsBeforeText(const QByteArray& header);

} // namespace Kestrel
