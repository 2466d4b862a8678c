#pragma once

#include "injectors/ts/psi.h"
#include "kestrel/trackinfo.h"

namespace Kestrel {

/// The tracks of one program, by kind, as the program map describes them.
struct ProgramTracks {
    TracksInfoMap video;
    TracksInfoMap audio;
    TracksInfoMap subtitles;
    TracksInfoMap teletext;

    bool isEmpty() const { return video.isEmpty() && audio.isEmpty(); }
};

/// The tracks of a program map; streams of unknown codecs are left out.
ProgramTracks tracksOfProgram(const Ts::Pmt& pmt);

} // namespace Kestrel
