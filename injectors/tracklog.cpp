#include "injectors/tracklog.h"

namespace Kestrel {

LogMessage operator<<(LogMessage message, const TrackInfo& track) {
    message.nospace() << "pid 0x" << QString::number(track.pid, 16) << " codec " << codecTypeToString(track.codecType)
                      << " lang " << track.language;
    if (track.isSubtitles() && track.subtitlesKind == TrackInfo::SubtitlesHearingImpaired)
        message << " (hearing impaired)";
    for (const TrackInfo::TeletextPOI& page : track.teletextPages) {
        message << " page " << page.language << "/" << page.type << "/" << int(page.magazine) << "."
                << QString::number(page.page, 16);
    }
    if (track.isExternalResource())
        message << " from " << track.externalResource;
    message.space();
    return message;
}

LogMessage operator<<(LogMessage message, CodecType type) {
    message << codecTypeToString(type);
    message.nospace() << "(0x" << QString::number(int(type), 16) << ")";
    message.space();
    return message;
}

LogMessage operator<<(LogMessage message, const TracksInfoMap& tracks) {
    message << "tracks(";
    for (const TrackInfo& track : tracks)
        message = message << track;
    message << ")";
    return message;
}

} // namespace Kestrel
