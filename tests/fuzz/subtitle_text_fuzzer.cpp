// The dialogue text of SSA events on arbitrary text: whatever the line, the text is a part of it with formatting
// taken out, so it is never longer than the line.
#include "player/subtitletext.h"

#include <QString>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString line = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    const QString text = Kestrel::getSSASubtitleText(line);
    const QString whole = Kestrel::getSSASubtitleText(QStringLiteral("Dialogue: ") + line);
    if (text.size() > line.size() || whole.size() > line.size())
        std::abort();
    return 0;
}
