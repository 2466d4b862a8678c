// The playlist parser fed any bytes in pieces whose size the input's first byte chooses: whatever it reads, it ends,
// hands out records whose fields hold, and leaks nothing.
#include "hls/hlsparser.h"
#include "hls/hlsplaylist.h"
#include "sources/abstractsource.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Feeds the parser from memory as a sequential device that hands out at most one piece per read,
// so a line or tag can be cut at any byte.
class BytesSource : public Kestrel::AbstractSource {
public:
    BytesSource(const std::uint8_t* data, std::size_t size, int piece)
        : m_data(data)
        , m_size(qint64(size))
        , m_piece(piece) {
        open();
    }
    bool atEnd() const override { return m_pos >= m_size; }
    qint64 bytesAvailable() const override { return m_size - m_pos; }
    qint64 size() const override { return m_size; }
    bool isSequential() const override { return true; }
    bool seek(qint64) override { return false; }
    qint64 pos() const override { return m_pos; }
    bool waitForReadyRead(int) override { return true; }
    qint64 readData(char* out, qint64 maxSize) override {
        // The smallest of the three bounds wins: with a piece of 7, room for 4096 and 100 bytes
        // left, 7 bytes go out. At the end the result is 0, not -1.
        const qint64 n = std::min({qint64(m_piece), maxSize, m_size - m_pos});
        std::memcpy(out, m_data + m_pos, size_t(n));
        m_pos += n;
        return n;
    }

private:
    const std::uint8_t* m_data;
    qint64 m_size;
    int m_piece;
    qint64 m_pos = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    // The first byte only sets the piece size, 1 to 64: 200 gives 1 + 8 = 9. A one-byte input
    // therefore parses an empty playlist.
    BytesSource source(data + 1, size - 1, 1 + data[0] % 64);
    Kestrel::HlsParser parser(QUrl("http://fuzz.example/a/b.m3u8"), nullptr);
    parser.parse(&source);
    Kestrel::HlsPlaylist media;
    parser.getPlaylistWithChunks(&media);
    for (const Kestrel::HlsChunk* chunk : media.chunks) {
        // Written as a negated comparison so that a NaN duration aborts too.
        if (!(chunk->duration > 0.0) || chunk->byteRangeLength < 0 || chunk->byteRangeOffset < 0)
            std::abort();
    }
    if (media.targetDuration < 0)
        std::abort();
    QList<Kestrel::HlsPlaylist*> variants;
    parser.getPlaylists(&variants);
    // The variant playlists handed out belong to the caller and are freed here.
    qDeleteAll(variants);
    return 0;
}
