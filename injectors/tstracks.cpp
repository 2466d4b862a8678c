#include "injectors/tstracks.h"

#include "injectors/ts/streamtypes.h"

namespace Kestrel {

ProgramTracks tracksOfProgram(const Ts::Pmt& pmt) {
    ProgramTracks tracks;
    for (const Ts::ElementaryStream& stream : pmt.streams) {
        TrackInfo track;
        track.pid = stream.pid;
        track.codecType = Ts::codecForStream(stream);
        track.language = QString::fromLatin1(stream.language).toLower();
        switch (track.codecClass()) {
        case CodecClass_Video:
            tracks.video.insert(track.pid, track);
            break;
        case CodecClass_Audio:
            tracks.audio.insert(track.pid, track);
            break;
        case CodecClass_Subtitles:
            for (const Ts::SubtitlingEntry& entry : stream.subtitlingEntries) {
                // Types 0x20-0x24 are subtitles for the hard of hearing.
                if (entry.type >= 0x20 && entry.type <= 0x24)
                    track.subtitlesKind = TrackInfo::SubtitlesHearingImpaired;
            }
            tracks.subtitles.insert(track.pid, track);
            break;
        default:
            if (track.isTeletext()) {
                for (const Ts::TeletextEntry& entry : stream.teletextPages) {
                    TrackInfo::TeletextPOI page;
                    page.language = QString::fromLatin1(entry.language).toLower();
                    page.type = entry.type;
                    page.magazine = entry.magazine == 0 ? 8 : entry.magazine;
                    page.page = entry.page;
                    track.teletextPages.append(page);
                }
                tracks.teletext.insert(track.pid, track);
            }
            break;
        }
    }
    return tracks;
}

} // namespace Kestrel
