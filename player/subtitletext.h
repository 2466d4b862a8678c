#pragma once

#include <QString>

namespace Kestrel {

/// The dialogue text of one SSA/ASS event as the decoder hands it over: the fields "ReadOrder, Layer, Style, Name,
/// MarginL, MarginR, MarginV, Effect" and then the text, which is everything after the eighth comma (the ninth
/// when the line still starts with "Dialogue: "), commas inside the text kept. The text is cleaned of its
/// formatting: override blocks in braces and HTML-like tags removed, each line break (a line feed, a carriage
/// return, '|', "\N", "\n") and each hard space ("\h") one blank, remaining backslashes dropped, blanks trimmed at
/// both ends. Empty for a line with fewer fields.
QString getSSASubtitleText(const QString& line);

} // namespace Kestrel
