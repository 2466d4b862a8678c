// The MP4 layer under the demuxer's track layer on arbitrary bytes: an initialization segment and media segments
// one after another, read as a video and as an audio track in normal and in trick play. Nothing may be read or
// written outside the bytes, and reading must end.
#include "dash/mp4pesdemuxer_p.h"

#include <QByteArray>

#include <cstdlib>

namespace {

using Priv = Kestrel::Mp4PESDemuxer::Mp4PESDemuxerPriv;

void readAs(const std::uint8_t* data, std::size_t size, AP4_Track::Type type, int trickMode) {
    Priv priv(nullptr);
    priv.trickMode = trickMode;
    Priv::Track& track = type == AP4_Track::TYPE_VIDEO ? priv.video : priv.audio;
    track.type = type;
    track.stream = new Kestrel::AP4_DashByteStream(new AP4_MemoryByteStream(data, AP4_Size(size)));
    if (!priv.openTrack(&track)) {
        return;
    }
    priv.seekTrack(&track, 40, 1000);
    QByteArray buffer(256 * 1024, '\0');
    // A sample or a failure per call: the number of calls is bounded by the input.
    for (std::size_t calls = 0; calls < size + 16; ++calls) {
        const int n = priv.readTrack(&track, buffer.data(), buffer.size());
        if (n > buffer.size()) {
            std::abort();
        }
        if (n < 0 && track.eof) {
            return;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    readAs(data, size, AP4_Track::TYPE_VIDEO, Priv::Normal);
    readAs(data, size, AP4_Track::TYPE_AUDIO, Priv::Normal);
    readAs(data, size, AP4_Track::TYPE_VIDEO, Priv::FastForward);
    return 0;
}
