#pragma once

#include "mp4/linearreader.h"

/// The samples of one track in decoding order, whatever the file's layout.
class SampleReader {
public:
    virtual ~SampleReader() = default;
    /// The next sample and its bytes: AP4_SUCCESS, AP4_NEW_FRAGMENT (first of a newly loaded fragment), or a
    /// failure; AP4_ERROR_EOS when no more data is available now.
    virtual AP4_Result ReadSample(AP4_Sample& sample, AP4_DataBuffer& data) = 0;
    /// Positions at `time` in `timescale`; `reached` receives where reading starts. Not supported by default.
    virtual AP4_Result SeekSample(AP4_UI64 time, AP4_UI32 timescale, AP4_UI64* reached);
    /// Not supported by default.
    virtual AP4_Result SetTrick(AP4_LinearReader::TrickMode mode);
    /// The decoding time of the first sample read (or of the index used by the last seek); 0 while unknown.
    virtual AP4_UI64 GetFirstSamplePTS() const { return 0; }
    /// The movie fragment of the last sample; null when the file has none.
    virtual const AP4_MovieFragment* GetFragment() = 0;
    /// The index of the next sample: in the current fragment, or in the whole track.
    virtual AP4_UI32 GetSampleIndex() = 0;
};

/// A fragmented track, read through a linear reader that this reader owns.
class FragmentedSampleReader : public SampleReader {
public:
    FragmentedSampleReader(AP4_LinearReader* linearReader, AP4_UI32 trackId);
    ~FragmentedSampleReader() override;

    AP4_Result ReadSample(AP4_Sample& sample, AP4_DataBuffer& data) override;
    AP4_Result SeekSample(AP4_UI64 time, AP4_UI32 timescale, AP4_UI64* reached) override;
    AP4_Result SetTrick(AP4_LinearReader::TrickMode mode) override;
    AP4_UI64 GetFirstSamplePTS() const override;
    const AP4_MovieFragment* GetFragment() override;
    AP4_UI32 GetSampleIndex() override;

private:
    AP4_LinearReader* m_linearReader;
    AP4_UI32 m_trackId;
};

/// A track whose sample table is whole in the movie box.
class TrackSampleReader : public SampleReader {
public:
    explicit TrackSampleReader(AP4_Track* track)
        : m_track(track) {}

    /// AP4_ERROR_EOS past the last sample. The index steps before the read, so a sample that fails is passed over.
    AP4_Result ReadSample(AP4_Sample& sample, AP4_DataBuffer& data) override;
    const AP4_MovieFragment* GetFragment() override { return nullptr; }
    AP4_UI32 GetSampleIndex() override { return m_sampleIndex; }

private:
    AP4_Track* m_track;
    AP4_UI32 m_sampleIndex = 0;
};
