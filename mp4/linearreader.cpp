/*
 * Hands out the samples of the enabled tracks from one stream, reading them in order of file
 * offset. A read takes a sample from a tracker's queue; when there is none, Advance fetches one
 * more sample into the queue of the track whose next sample lies lowest in the file. Once the
 * sample tables are used up, AdvanceFragment reads boxes up to the next 'moof', and ProcessMoof
 * gives each tracker in it a new table. The queues share one byte count, m_BufferFullness, which
 * has to follow every push, pop and flush. Malformed fragments are passed over, while read
 * failures go back to the caller, who can call again.
 */
#include "mp4/linearreader.h"

#include "core/log.h"
#include "mp4/sampledecrypter.h"

#include <algorithm>

using Kestrel::Log;

// Leaves the tracker without a table, so Advance skips it until ProcessMoof supplies another.
// m_NextSample is not touched: whoever abandons a table before its end has to reset that as well.
void AP4_LinearReader::Tracker::dropTable() {
    m_OwnedSampleTable.reset();
    m_SampleTable = nullptr;
    m_NextSampleIndex = 0;
}

AP4_LinearReader::AP4_LinearReader(AP4_Movie& movie, AP4_ByteStream* fragmentStream, AP4_Size maxBufferFullness)
    : m_Movie(movie)
    , m_HasFragments(movie.HasFragments())
    , m_FragmentStream(fragmentStream)
    , m_MaxBufferFullness(maxBufferFullness) {
    // The reader holds its own reference to the stream, given back in the destructor. Fragments
    // are looked for from where the stream stands now, not from its start.
    if (m_FragmentStream) {
        m_FragmentStream->AddReference();
        AP4_Position position = 0;
        if (AP4_SUCCEEDED(m_FragmentStream->Tell(position))) {
            m_NextFragmentPosition = position;
        }
    }
}

AP4_LinearReader::~AP4_LinearReader() {
    // The trackers' tables and the fragment, which were made from the stream, go before the
    // reference to it is released.
    m_Trackers.clear();
    m_Fragment.reset();
    m_Sidx.reset();
    if (m_FragmentStream) {
        m_FragmentStream->Release();
    }
}

AP4_Result AP4_LinearReader::EnableTrack(AP4_UI32 trackId) {
    // Enabling a track twice succeeds and keeps its queue and position.
    if (FindTracker(trackId)) {
        return AP4_SUCCESS;
    }
    AP4_Track* track = m_Movie.GetTrack(trackId);
    if (!track) {
        return AP4_ERROR_NO_SUCH_ITEM;
    }
    return ProcessTrack(track);
}

AP4_Result AP4_LinearReader::ProcessTrack(AP4_Track* track) {
    auto tracker = std::make_unique<Tracker>();
    tracker->m_Track = track;
    // The tracker starts on the movie's own table, which it does not own; only tables made from
    // fragments go into m_OwnedSampleTable.
    tracker->m_SampleTable = track->GetSampleTable();
    m_Trackers.push_back(std::move(tracker));
    return AP4_SUCCESS;
}

AP4_LinearReader::Tracker* AP4_LinearReader::FindTracker(AP4_UI32 trackId) {
    for (const auto& tracker : m_Trackers) {
        if (tracker->m_Track->GetId() == trackId) {
            return tracker.get();
        }
    }
    return nullptr;
}

AP4_Result AP4_LinearReader::SetTrickMode(TrickMode mode) {
    m_TrickMode = mode;
    return AP4_SUCCESS;
}

// The index is that of the next sample to be queued, not the next to be returned: with sample 0
// queued but unread, it is already 1. An unknown track yields the error code converted to
// unsigned.
AP4_UI32 AP4_LinearReader::GetSampleIndex(AP4_UI32 trackId) {
    Tracker* tracker = FindTracker(trackId);
    return tracker ? tracker->m_NextSampleIndex : AP4_UI32(AP4_ERROR_INVALID_PARAMETERS);
}

// The index counts within the tracker's present table, which in a fragmented stream covers the
// current fragment only; between fragments there is no table and the call fails with
// AP4_ERROR_OUT_OF_RANGE.
AP4_Result AP4_LinearReader::SetSampleIndex(AP4_UI32 trackId, AP4_UI32 index) {
    Tracker* tracker = FindTracker(trackId);
    if (!tracker) {
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    tracker->m_NextSample.reset();
    if (!tracker->m_SampleTable || index >= tracker->m_SampleTable->GetSampleCount()) {
        return AP4_ERROR_OUT_OF_RANGE;
    }
    tracker->m_Eos = false;
    tracker->m_NextSampleIndex = index;
    // The queued samples belong to the old position. Their bytes have to leave the shared count
    // with them, or Advance would later report a full buffer that is not full.
    for (const auto& buffer : tracker->m_Samples) {
        m_BufferFullness -= buffer->m_Data.GetDataSize();
    }
    tracker->m_Samples.clear();
    return AP4_SUCCESS;
}

AP4_Result AP4_LinearReader::ReadNextSample(AP4_UI32 trackId, AP4_Sample& sample, AP4_DataBuffer& data) {
    if (m_Trackers.empty()) {
        return AP4_ERROR_NO_SUCH_ITEM;
    }
    Tracker* tracker = FindTracker(trackId);
    if (!tracker) {
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    // Each Advance queues one sample of whichever track comes next in the file, so several rounds
    // may pass before this track gets one. The other tracks' samples wait in their queues and
    // count towards the limit: reading a single track while others are enabled can therefore end
    // in AP4_ERROR_NOT_ENOUGH_SPACE. The queue is tried before m_Eos, so what is queued is still
    // delivered at the end.
    while (!PopSample(tracker, sample, &data)) {
        if (tracker->m_Eos) {
            return AP4_ERROR_EOS;
        }
        const AP4_Result result = Advance(true, m_TrickMode != TRICK_MODE_BACKWARD);
        if (AP4_FAILED(result)) {
            return result;
        }
    }
    // One flag serves all tracks: the first sample read through this overload after a new 'moof'
    // returns AP4_NEW_FRAGMENT, and the sample and data are valid then too.
    const bool newFragment = m_NewFragment;
    m_NewFragment = false;
    return newFragment ? AP4_NEW_FRAGMENT : AP4_SUCCESS;
}

AP4_Result AP4_LinearReader::ReadNextSample(AP4_Sample& sample, AP4_DataBuffer& data, AP4_UI32& trackId) {
    return readAnyTrack(sample, &data, trackId);
}

AP4_Result AP4_LinearReader::GetNextSample(AP4_Sample& sample, AP4_UI32& trackId) {
    return readAnyTrack(sample, nullptr, trackId);
}

// Returns the queued sample with the lowest file offset among all tracks and calls Advance only
// while no tracker offers one. With null data the samples are queued without their bytes being
// read.
AP4_Result AP4_LinearReader::readAnyTrack(AP4_Sample& sample, AP4_DataBuffer* data, AP4_UI32& trackId) {
    trackId = 0;
    if (m_Trackers.empty()) {
        return AP4_ERROR_NO_SUCH_ITEM;
    }
    for (;;) {
        Tracker* best = nullptr;
        for (const auto& tracker : m_Trackers) {
            if (tracker->m_Eos || tracker->m_Samples.empty()) {
                continue;
            }
            if (!best ||
                tracker->m_Samples.front()->m_Sample.GetOffset() < best->m_Samples.front()->m_Sample.GetOffset()) {
                best = tracker.get();
            }
        }
        if (best) {
            PopSample(best, sample, data);
            trackId = best->m_Track->GetId();
            return AP4_SUCCESS;
        }
        const AP4_Result result = Advance(data != nullptr, true);
        if (AP4_FAILED(result)) {
            return result;
        }
    }
}

// Takes the tracker's next sample out of its queue, or false if there is none. Back in normal
// play, the sample kept from trick play is handed out once more before the queue is touched.
bool AP4_LinearReader::PopSample(Tracker* tracker, AP4_Sample& sample, AP4_DataBuffer* data) {
    std::unique_ptr<SampleBuffer> buffer;
    bool held = false;
    if (m_TrickMode == TRICK_MODE_NONE && tracker->m_HeldSample) {
        buffer = std::move(tracker->m_HeldSample);
        held = true;
    } else {
        if (tracker->m_Samples.empty()) {
            return false;
        }
        buffer = std::move(tracker->m_Samples.front());
        tracker->m_Samples.pop_front();
    }
    sample = buffer->m_Sample;
    if (data) {
        data->SetData(buffer->m_Data.GetData(), buffer->m_Data.GetDataSize());
    }
    // A held sample's bytes left the count when it was first popped; subtracting them again would
    // take the unsigned count too low.
    if (!held) {
        m_BufferFullness -= buffer->m_Data.GetDataSize();
    }
    if (m_TrickMode != TRICK_MODE_NONE) {
        // Kept so that the picture shown last in trick play is the one normal play resumes from.
        tracker->m_HeldSample = std::move(buffer);
    }
    return true;
}

// The held sample goes too, but without a subtraction, because it is no longer part of the count.
void AP4_LinearReader::FlushQueue(Tracker* tracker) {
    for (const auto& buffer : tracker->m_Samples) {
        m_BufferFullness -= buffer->m_Data.GetDataSize();
    }
    tracker->m_Samples.clear();
    tracker->m_HeldSample.reset();
}

void AP4_LinearReader::FlushQueues() {
    for (const auto& tracker : m_Trackers) {
        FlushQueue(tracker.get());
    }
}

// Loads the sample at m_NextSampleIndex into m_NextSample. In trick play it first steps over
// samples that are not sync samples, leaving the index on the one found, from which Advance moves
// on. False means that no suitable sample is left in this direction.
bool AP4_LinearReader::fetchNextSample(Tracker& tracker, bool forward) {
    for (;;) {
        auto sample = std::make_unique<AP4_Sample>();
        if (AP4_FAILED(tracker.m_SampleTable->GetSample(tracker.m_NextSampleIndex, *sample))) {
            return false;
        }
        if (m_TrickMode == TRICK_MODE_NONE || sample->IsSync()) {
            if (forward) {
                tracker.m_NextDts += sample->GetDuration();
            } else {
                tracker.m_NextDts -= sample->GetDuration();
            }
            tracker.m_NextSample = std::move(sample);
            return true;
        }
        if (forward) {
            // The test sees the index before the decrement: with no sync sample at 2, 1 or 0, all
            // three are looked at, and the search ends at 0 instead of going on from the wrapped
            // value.
            ++tracker.m_NextSampleIndex;
        } else if (tracker.m_NextSampleIndex-- == 0) {
            return false;
        }
    }
}

// Queues exactly one sample on success, from the next fragment if the present tables are used up.
AP4_Result AP4_LinearReader::Advance(bool readData, bool forward) {
    // The limit is checked before reading, so one sample may go past it: with a limit of 1000 and
    // 999 bytes queued, a sample of 500 still brings the count to 1499.
    if (m_BufferFullness >= m_MaxBufferFullness) {
        return AP4_ERROR_NOT_ENOUGH_SPACE;
    }
    for (;;) {
        Tracker* chosen = nullptr;
        for (const auto& owned : m_Trackers) {
            Tracker& tracker = *owned;
            if (tracker.m_Eos || !tracker.m_SampleTable) {
                continue;
            }
            if (!tracker.m_NextSample) {
                if (tracker.m_NextSampleIndex < tracker.m_SampleTable->GetSampleCount()) {
                    if (!fetchNextSample(tracker, forward)) {
                        // Not final in a fragmented stream: ProcessMoof clears the flag when a new
                        // fragment holds the track.
                        tracker.m_Eos = true;
                        tracker.m_NextSample.reset();
                        continue;
                    }
                } else {
                    // Running out of samples ends the track only in a movie without fragments.
                    // Otherwise the used table is dropped and the tracker waits for the next
                    // 'moof'.
                    if (!m_HasFragments) {
                        tracker.m_Eos = true;
                    }
                    if (tracker.m_OwnedSampleTable) {
                        tracker.dropTable();
                    }
                    continue;
                }
            }
            // Choosing the lowest offset keeps reads moving forward through the stream instead of
            // jumping between tracks. On equal offsets the track enabled first wins.
            if (!chosen || tracker.m_NextSample->GetOffset() < chosen->m_NextSample->GetOffset()) {
                chosen = &tracker;
            }
        }
        if (chosen) {
            auto buffer = std::make_unique<SampleBuffer>();
            buffer->m_Sample = *chosen->m_NextSample;
            // The index moves only after a successful read, so after a failure the next call
            // fetches this same sample again.
            chosen->m_NextSample.reset();
            if (readData) {
                const AP4_Result result = chosen->m_Reader
                                              ? chosen->m_Reader->ReadSampleData(buffer->m_Sample, buffer->m_Data)
                                              : buffer->m_Sample.ReadData(buffer->m_Data);
                if (isDamage(result)) {
                    // The fragment names bytes its segment does not have, or a sample larger than any can be: what
                    // is left of it is passed over, and reading goes on with the next fragment (from the next
                    // segment when the stream has no more of this one).
                    KLOG(Error, Dash) << "sample" << chosen->m_NextSampleIndex << "of track" << chosen->m_Track->GetId()
                                      << (result == AP4_ERROR_OUT_OF_RANGE ? "lies beyond its segment's end"
                                                                           : "has a size no sample can have")
                                      << ": the rest of the fragment is passed over";
                    // This drops the tables of all tracks, so the next round finds no candidate
                    // and goes on to AdvanceFragment, or returns AP4_ERROR_EOS in a movie without
                    // fragments. The failed buffer was not counted yet.
                    dropFragment();
                    continue;
                }
                if (AP4_FAILED(result)) {
                    if (result == AP4_ERROR_READ_FAILED) {
                        // The network may come back: fetch the same sample again on the next call.
                        if (forward) {
                            // fetchNextSample will add the duration again on the retry. From 1000
                            // with a duration of 40 the first fetch made 1040; without this step
                            // the second would make 1080.
                            chosen->m_NextDts -= buffer->m_Sample.GetDuration();
                        } else {
                            chosen->m_NextDts += buffer->m_Sample.GetDuration();
                        }
                    }
                    return result;
                }
                buffer->m_Sample.Detach();
            }
            m_BufferFullness += buffer->m_Data.GetDataSize();
            if (m_BufferFullness > m_BufferFullnessPeak) {
                m_BufferFullnessPeak = m_BufferFullness;
            }
            chosen->m_Samples.push_back(std::move(buffer));
            if (forward) {
                ++chosen->m_NextSampleIndex;
            } else {
                // After sample 0 the unsigned index wraps to its maximum, which is not below the
                // sample count, so the next round takes the table as used up.
                --chosen->m_NextSampleIndex;
            }
            return AP4_SUCCESS;
        }
        if (!m_HasFragments) {
            return AP4_ERROR_EOS;
        }
        // The loop runs again because the new fragment may hold none of the enabled tracks, or
        // have all its samples skipped by a pending seek.
        const AP4_Result result = AdvanceFragment();
        if (AP4_FAILED(result)) {
            return result;
        }
    }
}

AP4_Result AP4_LinearReader::positionForNextFragment() {
    if (m_TrickMode != TRICK_MODE_BACKWARD) {
        // In trick play readNextFragmentHeader stores the following position as pending; it takes
        // effect only here, when the next fragment is really wanted.
        if (m_PendingFragmentPosition != kNone) {
            m_NextFragmentPosition = m_PendingFragmentPosition;
            m_PendingFragmentPosition = kNone;
        }
        return m_FragmentStream->SeekToBox(m_NextFragmentPosition);
    }
    if (!m_Sidx) {
        return m_FragmentStream->SeekBackward();
    }
    if (!m_Fragment) {
        KLOG(Error, Dash) << Q_FUNC_INFO << "m_fragment is not created";
        return AP4_ERROR_EOS;
    }
    // Stepping back by the index is not supported: a segment index names one file's subsegments, which the
    // segmented streams here cannot reach backwards.
    return AP4_ERROR_NOT_SUPPORTED;
}

// Takes ownership of the index and remembers the stream position right after it, from which the
// index's offsets are counted; the box must just have been read.
AP4_Result AP4_LinearReader::takeSidx(std::unique_ptr<AP4_SidxAtom> sidx) {
    m_Sidx = std::move(sidx);
    AP4_Position position = 0;
    m_FragmentStream->Tell(position);
    m_SidxPosition = position;
    m_NextFragmentPosition = position;
    // A seek asked for before the index was known is carried out now. m_SeekTime stays set, so
    // that ProcessMoof can still choose the sample within the fragment.
    if (m_SeekTime != kNone) {
        KLOG(Info, Dash) << Q_FUNC_INFO << "got sidx and seeking to"
                         << AP4_ConvertTime(m_SeekTime, m_SeekTimeScale, 1000) << "ms";
        SeekTo(m_SeekTime, m_SeekTimeScale, nullptr);
        return m_FragmentStream->Seek(m_NextFragmentPosition);
    }
    return AP4_SUCCESS;
}

// Reads the header of the box at boxStart to find the payload and the next fragment. For a box at
// 1000 of size 5000 the payload starts at 1008 and the next fragment is looked for at 6000. If the
// header cannot be read, the result is still success, with the defaults set first: payload 8 bytes
// on, next fragment at boxStart.
AP4_Result AP4_LinearReader::readNextFragmentHeader(AP4_Position boxStart, AP4_Position& payloadOffset) {
    // The box after a 'moof' is normally its 'mdat'; its header tells where the next fragment starts.
    payloadOffset = boxStart + 8;
    // Until the header says otherwise the next fragment is looked for right after this one.
    if (m_TrickMode != TRICK_MODE_NONE) {
        m_PendingFragmentPosition = boxStart;
    } else {
        m_NextFragmentPosition = boxStart;
    }
    AP4_UI32 size32 = 0;
    AP4_UI32 type = 0;
    if (AP4_FAILED(m_FragmentStream->ReadUI32(size32)) || AP4_FAILED(m_FragmentStream->ReadUI32(type))) {
        return AP4_SUCCESS;
    }
    AP4_UI64 size = size32;
    // Size 1 means that the real size follows the type as 64 bits, which makes the header 16 bytes
    // long.
    if (size32 == 1) {
        if (AP4_FAILED(m_FragmentStream->ReadUI64(size))) {
            return AP4_SUCCESS;
        }
        payloadOffset = boxStart + 16;
    }
    AP4_UI64 next = boxStart + size;
    // Size 0 means that the box runs to the end of the stream, so nothing can follow it;
    // AdvanceFragment reports the end from this flag.
    if (size32 == 0) {
        m_StreamEndsInMdat = true;
        // Rejects a size smaller than the box's own header (8 or 16 bytes) and a sum that wraps
        // round 64 bits; either would put the next position wrong.
        next = boxStart;
    } else if (size < payloadOffset - boxStart || next < boxStart) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    if (type != AP4_FOURCC("mdat")) {
        payloadOffset = boxStart; // no media data box: runs without an offset have nothing to point at
    }
    if (m_TrickMode != TRICK_MODE_NONE) {
        m_PendingFragmentPosition = next;
    } else {
        m_NextFragmentPosition = next;
    }
    return AP4_SUCCESS;
}

// Reads boxes until a 'moof' has been turned into sample tables. A 'sidx' on the way is kept as
// the index, and other boxes are dropped once parsed.
AP4_Result AP4_LinearReader::AdvanceFragment() {
    if (!m_FragmentStream) {
        return AP4_ERROR_INVALID_STATE;
    }
    if (m_StreamEndsInMdat && m_TrickMode != TRICK_MODE_BACKWARD) {
        return AP4_ERROR_EOS;
    }
    AP4_Result result = positionForNextFragment();
    if (AP4_FAILED(result)) {
        return result;
    }
    // The position is read back because the backward case lets the stream choose where it lands.
    AP4_Position position = 0;
    m_FragmentStream->Tell(position);
    m_NextFragmentPosition = position;

    for (;;) {
        AP4_Position boxStart = 0;
        m_FragmentStream->Tell(boxStart);
        if (m_TrickMode != TRICK_MODE_BACKWARD) {
            m_FragmentStream->SeekToBox(boxStart); // a box begins here, also after one passed over
        }
        AP4_Atom* atom = nullptr;
        result = AP4_DefaultAtomFactory::Instance.CreateAtomFromStream(*m_FragmentStream, atom);
        if (AP4_FAILED(result)) {
            // The next call starts again at this box: after a network failure it reads the same place again.
            m_NextFragmentPosition = boxStart;
            // First only the one box is passed over, then, if that is refused, the whole fragment.
            // Both leave the stream at the place to go on from, which the next round takes as its
            // box start.
            if (isDamage(result) &&
                (AP4_SUCCEEDED(passOverBox(boxStart)) || AP4_SUCCEEDED(passOverDamage(boxStart, result)))) {
                continue;
            }
            return result;
        }
        std::unique_ptr<AP4_Atom> box(atom);
        if (dynamic_cast<AP4_SidxAtom*>(atom)) {
            result = takeSidx(std::unique_ptr<AP4_SidxAtom>(static_cast<AP4_SidxAtom*>(box.release())));
            if (AP4_FAILED(result)) {
                return result;
            }
            continue;
        }
        if (atom->GetType() != AP4_FOURCC("moof")) {
            continue;
        }
        AP4_Position after = 0;
        m_FragmentStream->Tell(after);
        const AP4_Position moofOffset = boxStart;
        AP4_Position payloadOffset = after + 8;
        result = readNextFragmentHeader(after, payloadOffset);
        if (AP4_FAILED(result)) {
            if (isDamage(result) && AP4_SUCCEEDED(passOverDamage(boxStart, result))) {
                continue;
            }
            return result;
        }
        // Forward play only ever moves on: a fragment at or before the last one means the stream went back.
        if (m_TrickMode != TRICK_MODE_BACKWARD && m_LastMoofOffset != kNone && moofOffset <= m_LastMoofOffset) {
            // The next call starts behind this 'moof', so it does not meet the same one again.
            m_NextFragmentPosition = after;
            return AP4_ERROR_INVALID_FORMAT;
        }
        // SeekTo clears this value; otherwise a seek back would look like a stream that went back.
        m_LastMoofOffset = moofOffset;
        std::unique_ptr<AP4_ContainerAtom> moof(static_cast<AP4_ContainerAtom*>(box.release()));
        result = ProcessMoof(std::move(moof), moofOffset, payloadOffset);
        if (isDamage(result) && AP4_SUCCEEDED(passOverDamage(boxStart, result))) {
            continue;
        }
        return result;
    }
}

// Separates faults in the content, which reading again would not cure, from failures such as
// AP4_ERROR_READ_FAILED, which are returned so that the same place can be tried again.
bool AP4_LinearReader::isDamage(AP4_Result result) {
    return result == AP4_ERROR_OUT_OF_RANGE || result == AP4_ERROR_INVALID_FORMAT;
}

// Ends the current fragment for all tracks. Samples already queued stay, since they were read in
// full; the fetched but unread ones have to go with their tables.
void AP4_LinearReader::dropFragment() {
    for (const auto& tracker : m_Trackers) {
        tracker->dropTable();
        tracker->m_NextSample.reset();
    }
}

// Steps over a single box by its header's size. 'moof' and 'mdat' are refused, because without
// either the fragment is of no use and passOverDamage has to drop it whole. A size below 8 is
// refused too, which includes the special values 0 and 1.
AP4_Result AP4_LinearReader::passOverBox(AP4_Position boxStart) {
    if (m_TrickMode == TRICK_MODE_BACKWARD) {
        return AP4_ERROR_NOT_SUPPORTED;
    }
    AP4_UI32 size = 0;
    AP4_UI32 type = 0;
    if (AP4_FAILED(m_FragmentStream->Seek(boxStart)) || AP4_FAILED(m_FragmentStream->ReadUI32(size)) ||
        AP4_FAILED(m_FragmentStream->ReadUI32(type)) || size < 8 || type == AP4_FOURCC("moof") ||
        type == AP4_FOURCC("mdat")) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    // The type's four bytes, highest first, with a closing zero so that it prints as text.
    const char name[5] = {char(type >> 24), char(type >> 16), char(type >> 8), char(type), 0};
    KLOG(Error, Dash) << "the box" << name << "at" << boxStart << "cannot be read: it alone is passed over";
    m_NextFragmentPosition = boxStart + size;
    return m_FragmentStream->SeekToBox(boxStart + size);
}

// Abandons the fragment at boxStart and places the stream at the next point where reading can
// resume. Backward play gets its cause back unchanged.
AP4_Result AP4_LinearReader::passOverDamage(AP4_Position boxStart, AP4_Result cause) {
    if (m_TrickMode == TRICK_MODE_BACKWARD) {
        return cause;
    }
    dropFragment();
    // Both values were derived from the fragment being dropped and would misdirect the next
    // AdvanceFragment.
    m_PendingFragmentPosition = kNone;
    m_StreamEndsInMdat = false;
    // In one indexed file the next fragment the index names follows; else the next segment, from its start.
    if (m_Sidx) {
        // Each step of the loop brings start to the end of one subsegment, which is the start of
        // the next. With a first subsegment at 1000 and sizes 500, 700 and 600, damage at 1600
        // passes 1500 and stops at 2200. As start must lie beyond boxStart, the same fragment is
        // not chosen again.
        AP4_UI64 start = m_SidxPosition + m_Sidx->GetFirstOffset();
        for (const AP4_SidxAtom::Reference& reference : m_Sidx->GetReferences()) {
            start += reference.m_ReferencedSize;
            if (start > boxStart) {
                KLOG(Error, Dash) << "a fragment at" << boxStart << "cannot be read (" << cause
                                  << "): going on with the next one the index names, at" << start;
                m_NextFragmentPosition = start;
                return m_FragmentStream->SeekToBox(start);
            }
        }
    }
    AP4_Position next = 0;
    const AP4_Result result = m_FragmentStream->SkipSegment(next);
    if (AP4_FAILED(result)) {
        return result;
    }
    KLOG(Error, Dash) << "a fragment at" << boxStart << "cannot be read (" << cause
                      << "): going on with the next segment";
    m_NextFragmentPosition = next;
    return AP4_SUCCESS;
}

// Makes the fragment current and gives every enabled track in it a new table, starting at the
// first sample or, with a seek pending, at the one that suits the play mode. Tracks that the
// fragment does not hold are left without a table.
AP4_Result AP4_LinearReader::ProcessMoof(std::unique_ptr<AP4_ContainerAtom> moof, AP4_Position moofOffset,
                                         AP4_Position mdatPayloadOffset) {
    m_Fragment = std::make_unique<AP4_MovieFragment>(std::move(moof), moofOffset);
    m_NewFragment = true;
    const std::vector<AP4_UI32>& ids = m_Fragment->GetTrackIds();
    for (const auto& owned : m_Trackers) {
        Tracker& tracker = *owned;
        tracker.dropTable();
        const AP4_UI32 id = tracker.m_Track->GetId();
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
            continue;
        }
        AP4_FragmentSampleTable* table = nullptr;
        const AP4_Result result = m_Fragment->CreateSampleTable(m_Movie, id, m_FragmentStream, moofOffset,
                                                                mdatPayloadOffset, tracker.m_NextDts, table);
        if (AP4_FAILED(result)) {
            return result;
        }
        tracker.m_OwnedSampleTable.reset(table);
        tracker.m_SampleTable = table;
        tracker.m_Eos = false;
        const AP4_Cardinal count = table->GetSampleCount();
        AP4_Sample first;
        if (count && AP4_SUCCEEDED(table->GetSample(0, first))) {
            // The fragment's own decoding time (from 'tfdt') carries the running time on.
            tracker.m_NextDts = first.GetDts();
            if (!m_HasFirstSamplePts) {
                m_FirstSamplePts = first.GetDts();
                m_HasFirstSamplePts = true;
            }
        }
        if (m_SeekTime == kNone) {
            continue;
        }
        // Each track has its own time scale, so the target is converted per track: 5000 ms at
        // 90000 units a second is 450000.
        const AP4_UI64 target = AP4_ConvertTime(m_SeekTime, m_SeekTimeScale, tracker.m_Track->GetMediaTimeScale());
        bool found = false;
        AP4_UI32 index = 0;
        AP4_Sample sample;
        AP4_Sample last;
        // Tests the end of the last sample: if it starts at 176400 and lasts 3600, a target of
        // 180000 is not held and is left to the next fragment.
        const bool holdsTarget =
            count && AP4_SUCCEEDED(table->GetSample(count - 1, last)) && last.GetDts() + last.GetDuration() > target;
        if (m_TrickMode == TRICK_MODE_NONE) {
            // Normal play starts every track at the fragment that holds the target, at its first key frame: the
            // index found that fragment for each track, so picture and sound start together there, as they do at
            // a segment's start. Fragments before the target are passed over.
            for (index = 0; holdsTarget && index < count; ++index) {
                if (AP4_SUCCEEDED(table->GetSample(index, sample)) && sample.IsSync()) {
                    found = true;
                    break;
                }
            }
        } else if (m_TrickMode != TRICK_MODE_BACKWARD) {
            // Fast forward takes the first sync sample at or after the target, which may lie in a
            // later fragment.
            for (index = 0; index < count; ++index) {
                if (AP4_SUCCEEDED(table->GetSample(index, sample)) && sample.IsSync() && sample.GetDts() >= target) {
                    found = true;
                    break;
                }
            }
        } else {
            for (index = count ? count - 1 : 0; index >= 1; --index) {
                if (AP4_SUCCEEDED(table->GetSample(index, sample)) && sample.IsSync() && sample.GetDts() <= target) {
                    found = true;
                    break;
                }
            }
        }
        if (found) {
            // The seek is done, so in forward play later fragments start at their first sample
            // again.
            m_SeekTime = kNone;
            tracker.m_NextDts = sample.GetDts();
        } else {
            // Nothing suitable was found and the seek stays pending. Forward, an index equal to
            // count makes Advance treat the table as used up and go on to the next fragment;
            // backward, reading starts at sample 0.
            index = m_TrickMode != TRICK_MODE_BACKWARD ? count : 0;
        }
        KLOG(Info, Dash) << Q_FUNC_INFO << "Skipped" << index << "samples of" << count << "while seeking to" << target;
        tracker.m_NextSampleIndex = index;
    }
    return AP4_SUCCESS;
}

// Moves reading to the subsegment that holds the time, as the index tells. Without an index,
// AP4_ERROR_NOT_SUPPORTED means for a fragmented movie that the seek is only put off: the time is
// kept for takeSidx and ProcessMoof. `actual` gets the start of the subsegment found, or else the
// time asked for.
AP4_Result AP4_LinearReader::SeekTo(AP4_UI64 time, AP4_UI32 timescale, AP4_UI64* actual) {
    if (actual) {
        *actual = time;
    }
    m_SeekTime = time;
    m_SeekTimeScale = timescale;
    m_HasFirstSamplePts = false;
    if (!m_HasFragments) {
        return AP4_ERROR_NOT_SUPPORTED;
    }
    if (!m_Sidx) {
        KLOG(Info, Dash) << Q_FUNC_INFO << "No SIDX or MFRA found. seek to" << time << "is delayed";
        return AP4_ERROR_NOT_SUPPORTED;
    }
    m_FirstSamplePts = m_Sidx->GetEarliestPresentationTime();
    m_HasFirstSamplePts = true;
    const AP4_UI64 target = AP4_ConvertTime(time, timescale, m_Sidx->GetTimeScale());
    AP4_UI64 start = m_Sidx->GetEarliestPresentationTime();
    AP4_UI64 position = m_SidxPosition + m_Sidx->GetFirstOffset();
    // With a start of 0, durations of 4000 and sizes of 100 and 200, a target of 5000 passes the
    // first entry and stops at the second: 100 bytes on, start 4000. A target beyond the last
    // entry leaves the position at the end of the last subsegment.
    for (const AP4_SidxAtom::Reference& reference : m_Sidx->GetReferences()) {
        if (target < start + reference.m_SubsegmentDuration) {
            if (actual) {
                *actual = AP4_ConvertTime(start, m_Sidx->GetTimeScale(), timescale);
            }
            break;
        }
        position += reference.m_ReferencedSize;
        start += reference.m_SubsegmentDuration;
    }
    m_NextFragmentPosition = position;
    // What follows clears all that describes the old place. m_LastMoofOffset matters most for a
    // seek back, whose fragments lie before the last one read.
    m_PendingFragmentPosition = kNone;
    m_StreamEndsInMdat = false;
    m_LastMoofOffset = kNone;
    FlushQueues();
    for (const auto& tracker : m_Trackers) {
        tracker->dropTable();
        // FlushQueues empties only the queues and held samples; a sample fetched from the old
        // table would otherwise be read first after the seek.
        tracker->m_NextSample.reset();
        tracker->m_Eos = false;
    }
    return AP4_SUCCESS;
}

AP4_DecryptingSampleReader::AP4_DecryptingSampleReader(AP4_SampleDecrypter* decrypter, bool ownsDecrypter)
    : m_OwnsDecrypter(ownsDecrypter)
    , m_Decrypter(decrypter) {}

AP4_DecryptingSampleReader::~AP4_DecryptingSampleReader() {
    // The decrypter is deleted only if ownership was handed over in the constructor; otherwise it
    // has to outlive this reader.
    if (m_OwnsDecrypter) {
        delete m_Decrypter;
    }
}

// Reads the stored bytes into m_Work and has the decrypter write the result to data. m_Work is
// reused from sample to sample, so one reader cannot serve two reads at once. Errors of either
// step reach Advance, which treats those that isDamage names as a reason to drop the fragment.
AP4_Result AP4_DecryptingSampleReader::ReadSampleData(AP4_Sample& sample, AP4_DataBuffer& data) {
    const AP4_Result result = sample.ReadData(m_Work);
    if (AP4_FAILED(result)) {
        return result;
    }
    return m_Decrypter->DecryptSampleData(m_Work, data, nullptr);
}
