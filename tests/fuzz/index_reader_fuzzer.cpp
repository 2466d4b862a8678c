// Reads arbitrary bytes as a recording index that grows in pieces (sized by the input's first byte), refreshing after
// each piece, and checks what the reader answers against what it has read.
#include "recorder/mpegtsindex.h"

#include <QDir>
#include <QFile>
#include <QTemporaryFile>

#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t piece = 1 + data[0] % 40;
    QTemporaryFile file(QDir::tempPath() + QStringLiteral("/index_fuzz_XXXXXX.idx"));
    if (!file.open())
        return 0;
    Kestrel::MpegTSIndexReader reader;
    bool opened = false;
    for (std::size_t at = 1; at < size; at += piece) {
        file.write(reinterpret_cast<const char*>(data + at), qint64(std::min(piece, size - at)));
        file.flush();
        if (!opened || reader.shouldRetryOpen())
            opened = reader.open(file.fileName(), data[0] & 0x80);
        reader.updateIndex();
    }
    for (auto it = reader.indexBegin(); it != reader.indexEnd(); ++it) {
        if (it->time > reader.duration() || it->byteOffset > reader.lastIndexedByteOffset())
            __builtin_trap();
    }
    for (double asked : {-1.0, 0.0, 0.5, 1e9}) {
        double time = asked;
        const qint64 offset = reader.byteOffsetFromTimeOffset(&time);
        if (offset > reader.lastIndexedByteOffset() || time > reader.duration())
            __builtin_trap();
    }
    return 0;
}
