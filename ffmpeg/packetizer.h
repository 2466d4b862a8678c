#pragma once

extern "C" {
#include <libavutil/rational.h>
}

#include <cstdint>
#include <memory>

struct AVPacket;
struct AVStream;

namespace Kestrel {

class CodecHeaderCreator;

/// Writes the PES header of one packet of a stream: stream id by media type, time stamps in 90 kHz.
class PESHeaderCreator {
public:
    static constexpr int kMaxHeaderLength = 19;

    explicit PESHeaderCreator(const AVStream* stream);

    /// Composes the PES header of `packet` and writes it at `buffer` when it fits in `size` bytes; returns its
    /// length (9, 14 or 19) either way. PES_packet_length counts the header, `codecHeaderLength` and `dataLength`.
    /// A video key frame without PTS takes its DTS, in the packet too. The last PTS follows every timed header.
    int insertHeader(std::uint8_t* buffer, int size, int codecHeaderLength, int dataLength, AVPacket* packet);

    /// An offset (90 kHz) added to every time stamp; `AV_NOPTS_VALUE` for none, the default.
    void setStartPTS(long long pts) { m_startPts = pts; }
    /// The PTS (90 kHz) of the last header that had one; `AV_NOPTS_VALUE` before the first.
    std::int64_t lastPTS() const { return m_lastPts; }

    /// The PES stream id of an FFmpeg media type: 0xE0 video, 0xC0 audio, 0xBD subtitles, 0x00 for the rest.
    static std::uint8_t streamIdFor(int mediaType);
    /// The same for a stream of `codec`: Dolby Digital (Plus) and DTS sound travel in private stream 1, as in
    /// transport streams, which is where the audio decoder's input looks for them.
    static std::uint8_t streamIdFor(int mediaType, int codec);

private:
    std::int64_t to90kHz(std::int64_t timestamp) const;

    int m_mediaType;
    std::uint8_t m_streamId;
    AVRational m_timeBase;
    std::int64_t m_startPts;
    std::int64_t m_lastPts;
};

/// Turns one FFmpeg packet of a stream into one PES packet: PES header, codec header, payload.
///
/// Owned by the stream's `MediaStream`; used only by the thread that reads the stream's container.
class Packetizer {
public:
    explicit Packetizer(const AVStream* stream);
    ~Packetizer();
    Packetizer(const Packetizer&) = delete;
    Packetizer& operator=(const Packetizer&) = delete;

    /// Writes the PES packet of `packet` at the start of `buffer` and returns its length; -1, with nothing written,
    /// when it does not fit in `size` bytes or the frame cannot get the header its decoder needs.
    int pack(std::uint8_t* buffer, int size, AVPacket* packet);

    /// The PTS (90 kHz) of the last PES header with one, dropped packets included; `AV_NOPTS_VALUE` before it.
    std::int64_t lastPTS() const;
    void setStartPTS(long long pts);
    /// Asks the codec header for its set-up data on the next packet.
    void prepareCriticalSections(bool on);

    int codec() const { return m_codec; }
    int mediaType() const { return m_mediaType; }

private:
    int m_codec;
    int m_mediaType;
    std::unique_ptr<CodecHeaderCreator> m_codecHeader;
    std::unique_ptr<PESHeaderCreator> m_pesHeader;
};

} // namespace Kestrel
