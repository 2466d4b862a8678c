#pragma once

#include <QSharedPointer>

#include <memory>

struct AVFormatContext;
struct AVStream;

namespace Kestrel {

class Filter;
class Packetizer;

/// One elementary stream of an FFmpeg container, with what turns its packets into decoder input: an optional
/// bitstream filter, then the packetizer (PES header, codec header, payload).
///
/// Identity (index, container id, codec, media type) is taken at construction. Used only by the thread that reads
/// the container.
class MediaStream {
public:
    MediaStream(AVFormatContext* format, AVStream* stream);
    ~MediaStream();
    MediaStream(const MediaStream&) = delete;
    MediaStream& operator=(const MediaStream&) = delete;

    bool isVideo() const;
    bool isAudio() const;
    bool isSubtitles() const;

    /// Never null.
    Packetizer* packetizer() const { return m_packetizer.get(); }
    /// Null for streams that go to the decoder as the container has them.
    Filter* filter() const { return m_filter.get(); }

    /// FFmpeg's stream index, by which packets are matched to their stream.
    int index() const { return m_index; }
    /// The container's own id of the stream (the PID in MPEG-TS).
    int pid() const { return m_pid; }
    /// The FFmpeg codec id (an `AVCodecID`).
    int codecName() const { return m_codec; }
    int mediaType() const { return m_mediaType; }

    void setBest(bool best) { m_best = best; }
    bool isBest() const { return m_best; }
    void printInfo() const {}

    /// Has the filter and the codec header put the decoder's set-up data on the next packet again (`on`), or not.
    void prepareCriticalSections(bool on);

private:
    std::unique_ptr<Packetizer> m_packetizer;
    std::unique_ptr<Filter> m_filter;
    int m_index;
    int m_pid;
    int m_codec;
    int m_mediaType;
    bool m_best = false;
};

using MediaStreamShPtr = QSharedPointer<MediaStream>;

} // namespace Kestrel
