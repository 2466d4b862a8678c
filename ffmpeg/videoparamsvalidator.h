#pragma once

#include "kestrel/codectype.h"

#include <QList>
#include <QSharedPointer>

struct AVStream;

namespace Kestrel {

/// Decides whether a video stream lies within what the box's video decoder plays: a supported codec and, for
/// MPEG-2, MPEG-4 part 2, H.264 and VC-1, a profile, level, frame rate and picture size within the decoder's
/// limits. Every problem found is explained in the log.
///
/// Advisory: no playback decision depends on it. Used on one thread.
class VideoParamsValidator {
public:
    VideoParamsValidator();
    virtual ~VideoParamsValidator() = default;

    /// Clears the findings of the previous check. Returns true.
    bool reset();
    /// Whether the stream can be played as it is; false for a null stream.
    virtual bool check(const AVStream* stream);

    void setSupportedCodecs(const QList<CodecType>& codecs) { m_supportedCodecs = codecs; }
    QList<CodecType> supportedCodecs() const { return m_supportedCodecs; }

    // The limits of the last check, for diagnostics.
    int maximumWidth() const { return m_maxWidth; }
    int maximumHeight() const { return m_maxHeight; }
    /// Whole frames per second, or -1 when the stream gives no rate.
    double frameRate() const { return m_frameRate; }

protected:
    void checkMPEG2(const AVStream* stream);
    void checkMPEG4(const AVStream* stream);
    void checkH264(const AVStream* stream);
    void checkVC1(const AVStream* stream);

private:
    /// Frame rate up to `maxRate`: the given picture size; above it the rate is unsupported.
    void limitFor(double maxRate, int width, int height);
    /// Standard definition: 720 wide, 576 lines up to 25 frames a second, 480 up to 30.
    void width720Rule();
    void logFindings() const;

    QList<CodecType> m_supportedCodecs;
    bool m_profileNotDetected = false;
    bool m_levelNotDetected = false;
    bool m_profileSupported = true;
    bool m_levelSupported = true;
    bool m_frameRateSupported = true;
    bool m_resolutionSupported = true;
    int m_maxWidth = 0;
    int m_maxHeight = 0;
    double m_frameRate = -1.0;
};

class VideoParamsValidatorFactory {
public:
    /// A validator that knows the video decoder's codecs.
    static QSharedPointer<VideoParamsValidator> create();
};

} // namespace Kestrel
