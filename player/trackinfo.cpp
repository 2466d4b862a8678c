/*
 * Classifies tracks by their codec, compares them field by field, and finds unused PIDs and known
 * external resources in the map of tracks.
 */
#include "kestrel/trackinfo.h"

namespace Kestrel {

bool TrackInfo::TeletextPOI::operator==(const TeletextPOI& other) const {
    return language == other.language && type == other.type && magazine == other.magazine && page == other.page;
}

bool TrackInfo::isAudio() const {
    return codecClass() == CodecClass_Audio;
}

bool TrackInfo::isVideo() const {
    return codecClass() == CodecClass_Video;
}

bool TrackInfo::isSubtitles() const {
    return codecClass() == CodecClass_Subtitles;
}

// Tests the codec type itself, not its class as the three checks above do.
bool TrackInfo::isTeletext() const {
    return codecType == CodecType_Teletext_DVB;
}

CodecClass TrackInfo::codecClass() const {
    // The qualification is needed: inside the class the plain name finds this member, not the free
    // function.
    return Kestrel::codecClass(codecType);
}

bool TrackInfo::isExternalResource() const {
    return !externalResource.isEmpty();
}

bool TrackInfo::isIndexed() const {
    return indexed;
}

QByteArray TrackInfo::extradata() const {
    return codecExtradata;
}

// The fields are listed by hand, so a new one takes part in comparisons only once it is added
// here. A change of state such as `chosen` or `skip` also makes two tracks unequal.
bool TrackInfo::operator==(const TrackInfo& other) const {
    return pid == other.pid && codecType == other.codecType && subCodecType == other.subCodecType &&
           language == other.language && name == other.name && bitrate == other.bitrate && channels == other.channels &&
           sampleRate == other.sampleRate && channelLayout == other.channelLayout &&
           sampleFormat == other.sampleFormat && width == other.width && height == other.height &&
           subtitlesKind == other.subtitlesKind && teletextPages == other.teletextPages &&
           codecExtradata == other.codecExtradata && externalResource == other.externalResource &&
           external == other.external && chosen == other.chosen && skip == other.skip && indexed == other.indexed &&
           streamIndex == other.streamIndex && streamId == other.streamId && codecId == other.codecId;
}

// Relies on the map's keys being sorted. It reserves nothing: until a track is inserted under the
// result, another call returns the same PID.
quint16 TracksInfoMap::generateUniquePID() const {
    if (isEmpty())
        return 0;
    const quint16 highest = lastKey();
    // Stops at 0xFFFE, so 0xFFFF is not given out here and the addition cannot wrap round to 0.
    if (highest < 0xFFFE)
        return highest + 1;
    const quint16 lowest = firstKey();
    // With keys from 0x0100 to 0xFFFF this gives 0x00FF.
    if (lowest > 0)
        return lowest - 1;
    // Both ends are taken: the first gap between them. A map cannot hold all 65536 keys and a real PID.
    quint16 candidate = 0;
    // Walks the keys alongside a counter from 0; the first mismatch is a gap. Keys 0, 1, 3 and
    // 0xFFFF give 2.
    for (auto it = constBegin(); it != constEnd(); ++it, ++candidate) {
        if (it.key() != candidate)
            return candidate;
    }
    return candidate;
}

bool TracksInfoMap::containsExternalResource(const QString& resource) const {
    // An empty name would otherwise match the first track that has no external resource.
    if (resource.isEmpty())
        return false;
    for (const TrackInfo& track : *this) {
        if (track.externalResource == resource)
            return true;
    }
    return false;
}

} // namespace Kestrel
