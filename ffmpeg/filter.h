#pragma once

#include <cstdint>

struct AVBSFContext;
struct AVFormatContext;
struct AVPacket;
struct AVStream;

namespace Kestrel {

/// A bitstream filter that rewrites a stream's packets in place before they are packetized. The base leaves them
/// as they are.
class Filter {
public:
    /// The filter a stream needs, initialised, or null when it needs none: only H.264 and HEVC from containers that
    /// carry them length-prefixed ("flv", "matroska,webm", "mov,mp4,m4a,3gp,3g2,mj2"; the whole name must match).
    static Filter* createInstance(const AVFormatContext* format, const AVStream* stream);

    Filter() = default;
    virtual ~Filter();
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    /// Opens what the filter needs for `stream`. Returns 0.
    virtual int initialize(const AVStream* stream);
    /// Rewrites `packet`; 0 on success, -1 when the packet cannot be filtered and must be dropped.
    virtual int apply(AVPacket* packet);

    /// Arms (or disarms) the filter: the next packet carries the decoder's set-up data again.
    virtual void prepareCriticalSections(bool on);
    bool isArmed() const { return m_armed; }

protected:
    /// Opens FFmpeg's bitstream filter `name` for `stream`; without it packets go out unfiltered. Returns 0.
    int openBitstreamFilter(const char* name, const AVStream* stream);
    /// Runs the packet through the open filter, in place; 0 on success (also without a filter), -1 on failure.
    int filterPacket(AVPacket* packet);

    AVBSFContext* m_context = nullptr; ///< owned
    bool m_armed = false;
};

/// Turns length-prefixed H.264 into start-code form and, when armed, makes sure the next packet carries the
/// parameter sets.
class H264Filter : public Filter {
public:
    int initialize(const AVStream* stream) override;
    int apply(AVPacket* packet) override;

    /// The payload that an armed, filtered packet should have instead of `data`: the parameter-set block in front
    /// of a packet without a sequence parameter set, or a packet without a duplicated block. `*outData` (allocated
    /// with `av_malloc`, owned by the caller) stays null when the packet should stay as it is.
    void parameterSetParse(std::uint8_t** outData, int* outSize, const std::uint8_t* data, int size) const;
    /// The same against a given parameter-set block (start-code form).
    static void parameterSetParse(std::uint8_t** outData, int* outSize, const std::uint8_t* data, int size,
                                  const std::uint8_t* block, int blockSize);

    /// The number of NAL units of `type` that follow a 00 00 01 start code in `data`.
    static int countNalUnits(const std::uint8_t* data, int size, int type);
};

/// Turns length-prefixed HEVC into start-code form; FFmpeg's filter puts the parameter sets in front of each
/// random-access picture, so arming asks nothing more.
class HEVCFilter : public Filter {
public:
    int initialize(const AVStream* stream) override;
    int apply(AVPacket* packet) override;
};

} // namespace Kestrel
