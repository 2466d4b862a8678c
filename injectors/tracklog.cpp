/*
 * Formats tracks and codecs for the log; each operator takes the message by value and returns it,
 * so calls can be chained.
 */
#include "injectors/tracklog.h"

namespace Kestrel {

LogMessage operator<<(LogMessage message, const TrackInfo& track) {
    // Spacing goes off so that the parts join as written; space() at the end turns it on again for
    // what the caller appends.
    message.nospace() << "pid 0x" << QByteArray::number(track.pid, 16).constData() << " codec "
                      << codecTypeToString(track.codecType) << " lang " << track.language.toLatin1().constData();
    if (track.isSubtitles() && track.subtitlesKind == TrackInfo::SubtitlesHearingImpaired)
        message << " (hearing impaired)";
    for (const TrackInfo::TeletextPOI& page : track.teletextPages) {
        // The page is written in hexadecimal: a value of 0x88 reads 88, where decimal would give
        // 136.
        message << " page " << page.language.toLatin1().constData() << "/" << page.type << "/" << int(page.magazine)
                << "." << QByteArray::number(page.page, 16).constData();
    }
    if (track.isExternalResource())
        message << " from " << track.externalResource;
    message.space();
    return message;
}

LogMessage operator<<(LogMessage message, CodecType type) {
    message << codecTypeToString(type);
    message.nospace() << "(0x" << QByteArray::number(int(type), 16).constData() << ")";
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
