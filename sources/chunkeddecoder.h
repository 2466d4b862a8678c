#pragma once

#include <cstdint>

namespace Kestrel {

/// Removes the framing of a "Transfer-Encoding: chunked" body, fed in pieces of any size. The payload is never
/// longer than the framed bytes that carry it, so each piece is decoded in place.
class ChunkedDecoder {
public:
    /// Decodes `size` framed bytes at `data`; the payload is written from `data` on and its length returned. Bytes
    /// after the last chunk's trailer are ignored.
    std::int64_t decodeInPlace(unsigned char* data, std::int64_t size);

    /// The last chunk and its trailer have been read: the body is complete.
    bool isFinished() const { return m_state == State::Finished; }
    /// The framing was malformed; nothing more is decoded.
    bool hasFailed() const { return m_state == State::Failed; }
    /// Ready for a new body.
    void reset() { *this = ChunkedDecoder(); }

private:
    enum class State {
        Size,
        Extension,
        SizeLf,
        Data,
        DataCr,
        DataLf,
        TrailerStart,
        TrailerLine,
        TrailerLf,
        Finished,
        Failed
    };

    State m_state = State::Size;
    std::uint64_t m_remaining = 0;
    int m_sizeDigits = 0;
};

} // namespace Kestrel
