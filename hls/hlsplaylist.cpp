/*
 * Frees and copies playlist records and checks which links a playlist may name.
 */
#include "hls/hlsplaylist.h"

namespace Kestrel {

HlsPlaylist::~HlsPlaylist() {
    freeChunks();
}

void HlsPlaylist::freeChunks() {
    qDeleteAll(chunks);
    chunks.clear();
}

// The chunks stay behind because each record deletes its own: sharing the pointers would delete
// them twice.
void HlsPlaylist::copyAttributes(const HlsPlaylist& other) {
    url = other.url;
    programId = other.programId;
    bandwidth = other.bandwidth;
    resolution = other.resolution;
    codecs = other.codecs;
    live = other.live;
    iframesOnly = other.iframesOnly;
    targetDuration = other.targetDuration;
    programDateTime = other.programDateTime;
    audioGroup = other.audioGroup;
    videoGroup = other.videoGroup;
    subtitlesGroup = other.subtitlesGroup;
    name = other.name;
    language = other.language;
}

namespace {
bool isHttp(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}
} // namespace

bool isLinkAllowed(const QUrl& playlistUrl, const QUrl& link) {
    // An http playlist linking to a file: URL gives false || false and is refused. The link must
    // already be absolute, since a relative one has an empty scheme.
    return !isHttp(playlistUrl) || isHttp(link);
}

} // namespace Kestrel
