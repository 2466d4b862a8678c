#pragma once

#include "mp4/atom.h"
#include "mp4/moviefragment.h"

#include <deque>
#include <memory>
#include <vector>

class AP4_SampleDecrypter;

/// Reads the samples of the enabled tracks of a fragmented movie in stream order, one movie fragment at a time, from
/// a stream that delivers fragment after fragment ('moof' and its 'mdat'). It can deliver only sync samples (forward
/// or backward), seek by a segment index ('sidx') or, before one is known, by passing over samples up to the target
/// as fragments arrive, tells when a sample is the first of a newly loaded fragment (AP4_NEW_FRAGMENT) and records
/// the time of the first sample.
///
/// Every size and count from the stream is bounded before anything is allocated: a buffered box or a sample is at
/// most 16 MiB, a fragment's runs at most `AP4_MovieFragment::kMaxFragmentSamples` samples. In forward play the
/// position of the next fragment only moves forward; a box that would move it back is AP4_ERROR_INVALID_FORMAT. A
/// read that failed on the network (AP4_ERROR_READ_FAILED) is passed on and the next call reads again from the same
/// fragment position; AP4_ERROR_EOS means the stream really has no more fragments now. A fragment that is damaged
/// (cut short, malformed) is passed over from the point of damage: reading goes on with the next fragment of the
/// segment index, or the next segment of a segmented stream.
///
/// One thread uses a reader.
class AP4_LinearReader {
public:
    enum TrickMode {
        TRICK_MODE_NONE = 0,
        TRICK_MODE_FORWARD = 1,
        TRICK_MODE_BACKWARD = 2,
    };

    /// Reads the bytes of a sample in place of `AP4_Sample::ReadData`, e.g. decrypting them.
    class SampleReader {
    public:
        virtual ~SampleReader() = default;
        virtual AP4_Result ReadSampleData(AP4_Sample& sample, AP4_DataBuffer& data) = 0;
    };

    /// `fragmentStream` (may be null) is positioned after the movie header; the reader holds a reference to it.
    AP4_LinearReader(AP4_Movie& movie, AP4_ByteStream* fragmentStream, AP4_Size maxBufferFullness);
    virtual ~AP4_LinearReader();
    AP4_LinearReader(const AP4_LinearReader&) = delete;
    AP4_LinearReader& operator=(const AP4_LinearReader&) = delete;

    /// AP4_SUCCESS when the track is (already) enabled, AP4_ERROR_NO_SUCH_ITEM when the movie has no such track.
    AP4_Result EnableTrack(AP4_UI32 trackId);
    /// The next sample of one track with its bytes: AP4_SUCCESS, AP4_NEW_FRAGMENT (the first sample of a fragment
    /// loaded for it), or a failure.
    AP4_Result ReadNextSample(AP4_UI32 trackId, AP4_Sample& sample, AP4_DataBuffer& data);
    /// The next sample of any enabled track, with its bytes, and its track's id.
    AP4_Result ReadNextSample(AP4_Sample& sample, AP4_DataBuffer& data, AP4_UI32& trackId);
    /// The same without the bytes.
    AP4_Result GetNextSample(AP4_Sample& sample, AP4_UI32& trackId);
    /// Positions at `time` (in `timescale`): by the last segment index, whose subsegment holding the time is read
    /// next; without one the seek is delayed (AP4_ERROR_NOT_SUPPORTED) and carried out as fragments or an index
    /// arrive. `actual` receives the time the reading starts at.
    AP4_Result SeekTo(AP4_UI64 time, AP4_UI32 timescale, AP4_UI64* actual);
    /// Takes effect for the samples fetched from now on.
    AP4_Result SetTrickMode(TrickMode mode);
    /// The index of the track's next sample in the current fragment; AP4_ERROR_INVALID_PARAMETERS (as an unsigned
    /// value) when the track is not enabled.
    AP4_UI32 GetSampleIndex(AP4_UI32 trackId);
    AP4_Result SetSampleIndex(AP4_UI32 trackId, AP4_UI32 index);

    /// The fragment being read; null before the first.
    const AP4_MovieFragment* GetFragment() const { return m_Fragment.get(); }
    bool HasFirstSamplePts() const { return m_HasFirstSamplePts; }
    AP4_UI64 GetFirstSamplePts() const { return m_HasFirstSamplePts ? m_FirstSamplePts : 0; }
    AP4_Size GetBufferFullnessPeak() const { return m_BufferFullnessPeak; }
    AP4_UI64 GetNextFragmentPosition() const { return m_NextFragmentPosition; }
    const AP4_SidxAtom* GetSidx() const { return m_Sidx.get(); }

protected:
    struct SampleBuffer {
        AP4_Sample m_Sample;
        AP4_DataBuffer m_Data;
    };

    struct Tracker {
        bool m_Eos = false;
        AP4_Track* m_Track = nullptr;
        const AP4_SampleTable* m_SampleTable = nullptr;
        std::unique_ptr<AP4_SampleTable> m_OwnedSampleTable;
        std::unique_ptr<AP4_Sample> m_NextSample;
        AP4_UI32 m_NextSampleIndex = 0;
        AP4_UI64 m_NextDts = 0;
        std::deque<std::unique_ptr<SampleBuffer>> m_Samples;
        std::unique_ptr<SampleReader> m_Reader;
        std::unique_ptr<SampleBuffer> m_HeldSample;

        void dropTable();
    };

    virtual AP4_Result ProcessTrack(AP4_Track* track);
    virtual AP4_Result ProcessMoof(std::unique_ptr<AP4_ContainerAtom> moof, AP4_Position moofOffset,
                                   AP4_Position mdatPayloadOffset);
    AP4_Result Advance(bool readData, bool forward);
    AP4_Result AdvanceFragment();
    bool PopSample(Tracker* tracker, AP4_Sample& sample, AP4_DataBuffer* data);
    void FlushQueue(Tracker* tracker);
    void FlushQueues();
    Tracker* FindTracker(AP4_UI32 trackId);

private:
    AP4_Result positionForNextFragment();
    AP4_Result takeSidx(std::unique_ptr<AP4_SidxAtom> sidx);
    AP4_Result readNextFragmentHeader(AP4_Position boxStart, AP4_Position& payloadOffset);
    bool fetchNextSample(Tracker& tracker, bool forward);
    AP4_Result readAnyTrack(AP4_Sample& sample, AP4_DataBuffer* data, AP4_UI32& trackId);
    /// A failure of the data itself (a box cut short or malformed), which a later fragment may not share.
    static bool isDamage(AP4_Result result);
    /// Forgets the samples of the fragment being read that were not fetched yet.
    void dropFragment();
    /// Goes on after a fragment at `boxStart` that cannot be read: at the next fragment the segment index names, or
    /// at the start of the next segment; `cause` when the stream can do neither.
    AP4_Result passOverDamage(AP4_Position boxStart, AP4_Result cause);
    /// A box at `boxStart` whose contents cannot be read but which holds no fragment or samples (a damaged segment
    /// index): only it is passed over, the reader goes on at the box after it. Fails for any other box.
    AP4_Result passOverBox(AP4_Position boxStart);

    static constexpr AP4_UI64 kNone = ~AP4_UI64(0);

    AP4_Movie& m_Movie;
    bool m_HasFragments;
    std::unique_ptr<AP4_MovieFragment> m_Fragment;
    AP4_ByteStream* m_FragmentStream;
    AP4_UI64 m_PendingFragmentPosition = kNone;
    AP4_UI64 m_NextFragmentPosition = 0;
    std::vector<std::unique_ptr<Tracker>> m_Trackers;
    AP4_Size m_BufferFullness = 0;
    AP4_Size m_BufferFullnessPeak = 0;
    AP4_Size m_MaxBufferFullness;
    std::unique_ptr<AP4_SidxAtom> m_Sidx;
    AP4_UI64 m_SidxPosition = 0;
    AP4_UI64 m_SeekTime = kNone;
    AP4_UI32 m_SeekTimeScale = 0;
    bool m_NewFragment = false;
    bool m_HasFirstSamplePts = false;
    AP4_UI64 m_FirstSamplePts = 0;
    TrickMode m_TrickMode = TRICK_MODE_NONE;
    /// Where the fragment read last began; none after a seek.
    AP4_UI64 m_LastMoofOffset = kNone;
    /// The last media data box runs to the end of the stream: no fragment follows it.
    bool m_StreamEndsInMdat = false;
};

/// Reads sample bytes through a decrypter.
class AP4_DecryptingSampleReader : public AP4_LinearReader::SampleReader {
public:
    /// Takes ownership of `decrypter` when `ownsDecrypter`.
    AP4_DecryptingSampleReader(AP4_SampleDecrypter* decrypter, bool ownsDecrypter);
    ~AP4_DecryptingSampleReader() override;
    AP4_Result ReadSampleData(AP4_Sample& sample, AP4_DataBuffer& data) override;

private:
    bool m_OwnsDecrypter;
    AP4_DataBuffer m_Work;
    AP4_SampleDecrypter* m_Decrypter;
};
