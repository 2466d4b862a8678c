/*
 * Hands out a track's samples one after another, either through a linear reader or by stepping an
 * index through the track's own sample table. The fragmented reader only forwards, so its position
 * lives in the linear reader; the track reader keeps its own index and inherits the base's refusal
 * of SeekSample() and SetTrick().
 */
#include "mp4/samplereader.h"

#include "core/log.h"

using Kestrel::Log;

AP4_Result SampleReader::SeekSample(AP4_UI64, AP4_UI32, AP4_UI64*) {
    KLOG(Info, Dash) << Q_FUNC_INFO << "SampleReader seek sample not supported";
    return AP4_ERROR_NOT_SUPPORTED;
}

AP4_Result SampleReader::SetTrick(AP4_LinearReader::TrickMode) {
    return AP4_ERROR_NOT_SUPPORTED;
}

FragmentedSampleReader::FragmentedSampleReader(AP4_LinearReader* linearReader, AP4_UI32 trackId)
    : m_linearReader(linearReader)
    , m_trackId(trackId) {}

FragmentedSampleReader::~FragmentedSampleReader() {
    delete m_linearReader;
}

AP4_Result FragmentedSampleReader::ReadSample(AP4_Sample& sample, AP4_DataBuffer& data) {
    return m_linearReader->ReadNextSample(m_trackId, sample, data);
}

AP4_Result FragmentedSampleReader::SeekSample(AP4_UI64 time, AP4_UI32 timescale, AP4_UI64* reached) {
    return m_linearReader->SeekTo(time, timescale, reached);
}

AP4_Result FragmentedSampleReader::SetTrick(AP4_LinearReader::TrickMode mode) {
    m_linearReader->SetTrickMode(mode);
    return AP4_SUCCESS;
}

AP4_UI64 FragmentedSampleReader::GetFirstSamplePTS() const {
    return m_linearReader->GetFirstSamplePts();
}

const AP4_MovieFragment* FragmentedSampleReader::GetFragment() {
    return m_linearReader->GetFragment();
}

AP4_UI32 FragmentedSampleReader::GetSampleIndex() {
    return m_linearReader->GetSampleIndex(m_trackId);
}

AP4_Result TrackSampleReader::ReadSample(AP4_Sample& sample, AP4_DataBuffer& data) {
    // With three samples, the first three calls read indexes 0 to 2; the fourth finds 3 >= 3 and
    // returns EOS without moving the index, so later calls end the same way.
    if (m_sampleIndex >= m_track->GetSampleCount()) {
        return AP4_ERROR_EOS;
    }
    return m_track->ReadSample(m_sampleIndex++, sample, data);
}
