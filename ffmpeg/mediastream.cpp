/*
 * Binds one container stream to the packetizer and optional filter built for it, copying the
 * stream's identity so that later queries need no FFmpeg structure.
 */
#include "ffmpeg/mediastream.h"

#include "ffmpeg/filter.h"
#include "ffmpeg/packetizer.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace Kestrel {

MediaStream::MediaStream(AVFormatContext* format, AVStream* stream)
    : m_packetizer(new Packetizer(stream))
    , m_filter(Filter::createInstance(format, stream))
    , m_index(stream->index)
    , m_pid(stream->id)
    , m_codec(stream->codecpar->codec_id)
    , m_mediaType(stream->codecpar->codec_type) {}

MediaStream::~MediaStream() {
    // The packetizer goes first, then the filter.
    m_packetizer.reset();
    m_filter.reset();
}

bool MediaStream::isVideo() const {
    return m_mediaType == AVMEDIA_TYPE_VIDEO;
}

bool MediaStream::isAudio() const {
    return m_mediaType == AVMEDIA_TYPE_AUDIO;
}

bool MediaStream::isSubtitles() const {
    return m_mediaType == AVMEDIA_TYPE_SUBTITLE;
}

void MediaStream::prepareCriticalSections(bool on) {
    // Streams without a bitstream filter have a null m_filter, hence the test; the packetizer is
    // created for each stream, so it needs none.
    if (m_filter)
        m_filter->prepareCriticalSections(on);
    m_packetizer->prepareCriticalSections(on);
}

} // namespace Kestrel
