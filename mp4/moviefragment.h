#pragma once

#include "mp4/atom.h"
#include "mp4/movie.h"

#include <memory>
#include <vector>

/// One movie fragment: a 'moof' box and where it starts in the stream.
class AP4_MovieFragment {
public:
    /// Most samples one track's runs of one fragment may claim.
    static constexpr AP4_Cardinal kMaxFragmentSamples = 1u << 20;

    AP4_MovieFragment(std::unique_ptr<AP4_ContainerAtom> moof, AP4_Position moofOffset);

    AP4_UI32 GetSequenceNumber() const { return m_sequenceNumber; }
    const std::vector<AP4_UI32>& GetTrackIds() const { return m_trackIds; }
    /// The 'traf' of a track, or null when the fragment has none for it.
    AP4_ContainerAtom* GetTrafAtom(AP4_UI32 trackId) const;
    const AP4_ContainerAtom& GetMoofAtom() const { return *m_moof; }
    AP4_Position GetMoofOffset() const { return m_moofOffset; }

    /// The samples of `trackId` in this fragment. Offsets are taken from the fragment's base (the moof, or the
    /// track fragment's own base), a run without an offset starting at `mdatPayloadOffset`; decoding times start at
    /// the 'tfdt' time, or at `dtsOrigin` without one. AP4_ERROR_INVALID_FORMAT for runs that are malformed or claim
    /// more than `kMaxFragmentSamples` samples; AP4_ERROR_NO_SUCH_ITEM without a 'traf' for the track.
    AP4_Result CreateSampleTable(const AP4_Movie& movie, AP4_UI32 trackId, AP4_ByteStream* stream,
                                 AP4_Position moofOffset, AP4_Position mdatPayloadOffset, AP4_UI64 dtsOrigin,
                                 AP4_FragmentSampleTable*& table) const;

private:
    std::unique_ptr<AP4_ContainerAtom> m_moof;
    AP4_Position m_moofOffset;
    AP4_UI32 m_sequenceNumber = 0;
    std::vector<AP4_UI32> m_trackIds;
};
