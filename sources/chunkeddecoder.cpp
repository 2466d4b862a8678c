#include "sources/chunkeddecoder.h"

#include <algorithm>
#include <cstring>

namespace Kestrel {

namespace {

// A chunk size above this many hex digits (2^60 bytes) is not a size anyone sends.
constexpr int kMaxSizeDigits = 15;

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::int64_t ChunkedDecoder::decodeInPlace(unsigned char* data, std::int64_t size) {
    std::int64_t in = 0;
    std::int64_t out = 0;
    while (in < size && m_state != State::Finished && m_state != State::Failed) {
        const unsigned char c = data[in];
        switch (m_state) {
        case State::Size: {
            const int digit = hexValue(c);
            if (digit >= 0 && m_sizeDigits < kMaxSizeDigits) {
                m_remaining = m_remaining * 16 + std::uint64_t(digit);
                ++m_sizeDigits;
            } else if (m_sizeDigits > 0 && (c == ';' || c == ' ' || c == '\t')) {
                m_state = State::Extension;
            } else if (m_sizeDigits > 0 && c == '\r') {
                m_state = State::SizeLf;
            } else if (m_sizeDigits > 0 && c == '\n') {
                m_state = m_remaining ? State::Data : State::TrailerStart;
            } else {
                m_state = State::Failed;
            }
            ++in;
            break;
        }
        case State::Extension:
            if (c == '\n')
                m_state = m_remaining ? State::Data : State::TrailerStart;
            ++in;
            break;
        case State::SizeLf:
            m_state = c == '\n' ? (m_remaining ? State::Data : State::TrailerStart) : State::Failed;
            ++in;
            break;
        case State::Data: {
            const std::int64_t n = std::int64_t(std::min<std::uint64_t>(m_remaining, std::uint64_t(size - in)));
            memmove(data + out, data + in, size_t(n));
            in += n;
            out += n;
            m_remaining -= std::uint64_t(n);
            if (m_remaining == 0)
                m_state = State::DataCr;
            break;
        }
        case State::DataCr:
            // The CR is optional: some servers end chunk lines with a bare LF.
            m_state = c == '\r' ? State::DataLf : (c == '\n' ? State::Size : State::Failed);
            m_sizeDigits = 0;
            ++in;
            break;
        case State::DataLf:
            m_state = c == '\n' ? State::Size : State::Failed;
            ++in;
            break;
        case State::TrailerStart:
            m_state = c == '\r' ? State::TrailerLf : (c == '\n' ? State::Finished : State::TrailerLine);
            ++in;
            break;
        case State::TrailerLine:
            if (c == '\n')
                m_state = State::TrailerStart;
            ++in;
            break;
        case State::TrailerLf:
            m_state = c == '\n' ? State::Finished : State::Failed;
            ++in;
            break;
        case State::Finished:
        case State::Failed:
            break;
        }
    }
    return out;
}

} // namespace Kestrel
