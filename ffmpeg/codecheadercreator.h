#pragma once

#include <QByteArray>

#include <cstdint>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVStream;

namespace Kestrel {

/// A copy of the stream's extradata; empty when it has none.
QByteArray streamExtradata(const AVStream* stream);

/// Writes what a decoder needs between the PES header and the payload of one codec's frames (an ADTS header, a
/// stream header, start codes, set-up data) and then the payload itself. The packetizer asks for both lengths first
/// and writes only when the whole PES packet fits, so `insertHeader` and `insertData` always have room.
///
/// One creator per stream, used only by the thread that reads the stream's container.
class CodecHeaderCreator {
public:
    /// The creator for the stream's codec, initialised; null for codecs whose payload goes out unchanged.
    static CodecHeaderCreator* createInstance(const AVStream* stream);

    virtual ~CodecHeaderCreator() = default;

    /// Takes what the creator needs from the stream's parameters. Returns 0.
    virtual int initialize(const AVStream* stream);
    /// Writes the header for `packet` at `buffer` and returns its length, which equals `headerLength(packet)`.
    /// `size` is the caller's whole capacity.
    virtual int insertHeader(std::uint8_t* buffer, int size, AVPacket* packet);
    /// The header length that `insertHeader` will write for `packet`; -1 when the frame cannot get a valid header and
    /// must be dropped.
    virtual int headerLength(AVPacket* packet);
    /// Writes the payload at `buffer` and returns its length, which equals `dataLength(packet)`.
    virtual int insertData(std::uint8_t* buffer, int size, AVPacket* packet);
    /// The payload length that `insertData` will write.
    virtual int dataLength(AVPacket* packet);

    /// Asks for the full set-up header on the next frame (after a start, a seek or a change of the playing PIDs);
    /// only the creators that have one look at it.
    void prepareCriticalSections(bool on) { m_armed = on; }

    int codec() const { return m_codec; }

protected:
    bool armed() const { return m_armed; }
    void disarm() { m_armed = false; }

private:
    int m_codec = 0;
    bool m_armed = false;
};

/// ADTS headers for raw AAC frames.
class AACHeaderCreator : public CodecHeaderCreator {
public:
    static constexpr int kAdtsHeaderLength = 7;
    /// The largest frame, header included, that the 13-bit ADTS length can describe.
    static constexpr int kMaxAdtsFrameLength = 0x1FFF;

    int initialize(const AVStream* stream) override;
    int insertHeader(std::uint8_t* buffer, int size, AVPacket* packet) override;
    int headerLength(AVPacket* packet) override;

    /// The ADTS fields of a stream, from its AudioSpecificConfig when it has one (the core type and rate for SBR and
    /// PS), else from its sample rate and channel count; `valid` is false when the rate has no ADTS index.
    struct AdtsFields {
        int profile = 1;
        int rateIndex = 0;
        int channelConfiguration = 2;
        bool valid = false;
    };
    static AdtsFields adtsFields(const QByteArray& config, int sampleRate, int channels);
    /// The position of `rate` in the MPEG-4 sampling-frequency table, or -1.
    static int rateIndex(int rate);

private:
    bool m_latm = false;
    AdtsFields m_fields;
};

/// The "BCMV" frame header of Sorenson H.263.
class BCMVHeaderCreator : public CodecHeaderCreator {
public:
    static constexpr int kHeaderLength = 10;

    int insertHeader(std::uint8_t* buffer, int size, AVPacket* packet) override;
    int headerLength(AVPacket* packet) override;
};

/// The FLAC stream header ("fLaC" and STREAMINFO) in front of every frame.
class FLACHeaderCreator : public CodecHeaderCreator {
public:
    int initialize(const AVStream* stream) override;
    int insertHeader(std::uint8_t* buffer, int size, AVPacket* packet) override;
    int headerLength(AVPacket* packet) override;

private:
    QByteArray m_header;
};

/// The Vorbis stream's three header packets (identification, comments, set-up) in front of the first packet after a
/// start, a seek or a change of the playing PIDs, each after its length as four big-endian bytes: a decoder cannot
/// read Vorbis audio without them, and containers keep them out of the packets.
class VorbisHeaderCreator : public CodecHeaderCreator {
public:
    int initialize(const AVStream* stream) override;
    int insertHeader(std::uint8_t* buffer, int size, AVPacket* packet) override;
    int headerLength(AVPacket* packet) override;

    /// The header packets of Xiph-laced set-up data (a count less one, the sizes of all but the last packet, then
    /// the packets), each after its length as four big-endian bytes; empty when the data is not of that shape.
    static QByteArray framedHeaders(const QByteArray& extradata);

private:
    QByteArray m_header;
};

/// The 11-byte linear PCM descriptor: rate, sample size, channels and sample format. Samples the decoder does not
/// take as they stand (floating point, the framing of DVD and Blu-ray PCM) go out as signed little-endian integers;
/// `headerLength` converts each such packet, the other operations use what it made.
class PCMHeaderCreator : public CodecHeaderCreator {
public:
    static constexpr int kHeaderLength = 11;

    PCMHeaderCreator();
    ~PCMHeaderCreator() override;

    int initialize(const AVStream* stream) override;
    int insertHeader(std::uint8_t* buffer, int size, AVPacket* packet) override;
    int headerLength(AVPacket* packet) override;
    int insertData(std::uint8_t* buffer, int size, AVPacket* packet) override;
    int dataLength(AVPacket* packet) override;

private:
    enum Conversion { Conversion_None, Conversion_FloatToS32, Conversion_Decode };
    /// Fills the converted samples of `packet`; false when it cannot be converted.
    bool convert(const AVPacket* packet);
    bool decode(const AVPacket* packet);

    int m_sampleRate = 0;
    int m_channels = 0;
    int m_bitsPerSample = 0;
    int m_formatFlags = -1; ///< -1 for a codec that is not linear PCM
    Conversion m_conversion = Conversion_None;
    AVCodecContext* m_decoder = nullptr; ///< owned; for the framed formats
    AVFrame* m_frame = nullptr;          ///< owned
    QByteArray m_converted;              ///< the samples of the last converted packet
};

/// VC-1 frame start codes, with the sequence header after a start or seek.
class VC1HeaderCreator : public CodecHeaderCreator {
public:
    int initialize(const AVStream* stream) override;
    int insertHeader(std::uint8_t* buffer, int size, AVPacket* packet) override;
    int headerLength(AVPacket* packet) override;

private:
    QByteArray m_extradata;
};

/// The "ASF" header of WMA frames: 4 bytes, or the 56-byte format header after a start or seek.
class WMAHeaderCreator : public CodecHeaderCreator {
public:
    static constexpr int kShortHeaderLength = 4;
    static constexpr int kFullHeaderLength = 56;

    int initialize(const AVStream* stream) override;
    int insertHeader(std::uint8_t* buffer, int size, AVPacket* packet) override;
    int headerLength(AVPacket* packet) override;

private:
    /// An extradata byte; 0 for one the extradata does not have.
    std::uint8_t extra(int index) const;

    QByteArray m_extradata;
    int m_blockAlign = 0;
    int m_bitsPerCodedSample = 0;
    int m_channels = 0;
    int m_sampleRate = 0;
    std::int64_t m_bitRate = 0;
};

/// The PES data-field framing of DVB subtitles: data identifier and stream id in front, end marker behind.
class DVBHeaderCreator : public CodecHeaderCreator {
public:
    int insertHeader(std::uint8_t* buffer, int size, AVPacket* packet) override;
    int headerLength(AVPacket* packet) override;
    int insertData(std::uint8_t* buffer, int size, AVPacket* packet) override;
    int dataLength(AVPacket* packet) override;
};

/// The MPEG-4 part 2 decoder configuration in front of every frame.
class MPEG4HeaderCreator : public CodecHeaderCreator {
public:
    int initialize(const AVStream* stream) override;
    int insertHeader(std::uint8_t* buffer, int size, AVPacket* packet) override;
    int headerLength(AVPacket* packet) override;

private:
    QByteArray m_extradata;
};

/// The still-picture marker of Motion JPEG frames. The factory does not make it: the decoder plays no MJPEG.
class MJPEGHeaderCreator : public CodecHeaderCreator {
public:
    static constexpr int kHeaderLength = 10;

    int insertHeader(std::uint8_t* buffer, int size, AVPacket* packet) override;
    int headerLength(AVPacket* packet) override;
};

} // namespace Kestrel
