/*
 * Turns a parsed 'moov' box tree into a movie, its tracks and a flat list of samples per track.
 * AP4_File pulls atoms from the stream and hands the first 'moov' to AP4_Movie::Create, which
 * builds a track from each 'trak' it can read; the track in turn has
 * AP4_SampleTable::CreateFromStbl merge the size, chunk, time and sync boxes into one entry per
 * sample. Later lookups are by index into those entries and no longer parse boxes, except
 * GetTrackDefaults, which reads the 'moov' the movie keeps. Sample tables hold a reference to the
 * stream, because sample bytes are read from it only on demand.
 */
#include "mp4/movie.h"

#include "core/bytereader.h"

using Kestrel::ByteReader;

namespace {

// An unlisted handler gives TYPE_UNKNOWN instead of an error, so the track is still created and
// can be found by its id.
AP4_Track::Type typeOfHandler(AP4_UI32 handler) {
    switch (handler) {
    case AP4_FOURCC("vide"):
        return AP4_Track::TYPE_VIDEO;
    case AP4_FOURCC("soun"):
        return AP4_Track::TYPE_AUDIO;
    case AP4_FOURCC("hint"):
        return AP4_Track::TYPE_HINT;
    case AP4_FOURCC("text"):
        return AP4_Track::TYPE_TEXT;
    case AP4_FOURCC("subt"):
    case AP4_FOURCC("sbtl"):
        return AP4_Track::TYPE_SUBTITLES;
    case AP4_FOURCC("odsm"):
    case AP4_FOURCC("sdsm"):
        return AP4_Track::TYPE_SYSTEM;
    default:
        return AP4_Track::TYPE_UNKNOWN;
    }
}

} // namespace

// The table shares ownership of the stream, which may be null; the destructor gives back the
// reference taken here.
AP4_SampleTable::AP4_SampleTable(AP4_ByteStream* stream)
    : m_stream(stream) {
    if (m_stream) {
        m_stream->AddReference();
    }
}

AP4_SampleTable::~AP4_SampleTable() {
    if (m_stream) {
        m_stream->Release();
    }
}

// An index past the end leaves `sample` untouched. Otherwise the sample gets only its place and
// timing; its bytes stay in the stream until they are read.
AP4_Result AP4_SampleTable::GetSample(AP4_Ordinal index, AP4_Sample& sample) const {
    if (index >= m_entries.size()) {
        return AP4_ERROR_OUT_OF_RANGE;
    }
    const Entry& entry = m_entries[index];
    sample.SetDataStream(m_stream);
    sample.SetOffset(entry.offset);
    sample.SetSize(entry.size);
    sample.SetDts(entry.dts);
    sample.SetCtsDelta(entry.ctsDelta);
    sample.SetDuration(entry.duration);
    sample.SetDescriptionIndex(entry.descriptionIndex);
    sample.SetSync(entry.sync);
    return AP4_SUCCESS;
}

// The caller owns `table` on success. On failure it stays null and the half-built table is freed
// with `made`. The order of the steps matters: the sizes fix the number of entries, and the later
// steps only fill in entries that exist.
AP4_Result AP4_SampleTable::CreateFromStbl(const AP4_ContainerAtom& stbl, AP4_ByteStream* stream,
                                           AP4_SampleTable*& table) {
    table = nullptr;
    auto made = std::make_unique<AP4_SampleTable>(stream);
    std::vector<Entry>& entries = made->m_entries;

    // Sizes give the count.
    if (const AP4_Atom* stsz = stbl.GetChild(AP4_FOURCC("stsz"))) {
        ByteReader in = AP4_PayloadReader(stsz);
        in.skip(4);
        const AP4_UI32 fixedSize = in.u32();
        const AP4_UI32 count = in.u32();
        // With a fixed size no per-sample list follows, so only the limit on the count applies.
        // Otherwise 4 bytes per sample must be present, checked before the resize so that a false
        // count can't cause a large allocation. Dividing the remaining bytes avoids an overflow
        // that multiplying the count could cause.
        if (!in.ok() || count > kMaxSamples || (fixedSize == 0 && in.remaining() / 4 < count)) {
            return AP4_ERROR_INVALID_FORMAT;
        }
        entries.resize(count);
        for (Entry& entry : entries) {
            entry.size = fixedSize ? fixedSize : in.u32();
        }
    } else if (const AP4_Atom* stz2 = stbl.GetChild(AP4_FOURCC("stz2"))) {
        ByteReader in = AP4_PayloadReader(stz2);
        in.skip(7);
        const AP4_UI08 fieldSize = in.u8();
        const AP4_UI32 count = in.u32();
        // Checking the field size first also keeps zero out of the division. Three 4-bit sizes
        // need 2 bytes: 2 * 8 / 4 = 4 covers them, while 1 byte gives 2 and is rejected.
        if (!in.ok() || count > kMaxSamples || (fieldSize != 4 && fieldSize != 8 && fieldSize != 16) ||
            in.remaining() * 8 / fieldSize < count) {
            return AP4_ERROR_INVALID_FORMAT;
        }
        entries.resize(count);
        for (AP4_UI32 i = 0; i < count; ++i) {
            if (fieldSize == 4) {
                // Two 4-bit sizes share a byte, high half first, so the reader moves on only after
                // the second half or after the last sample. For three samples, bytes 0x12 0x30
                // give sizes 1, 2 and 3.
                const AP4_UI08 pair = in.current()[0];
                entries[i].size = (i % 2 == 0) ? pair >> 4 : pair & 0x0F;
                if (i % 2 == 1 || i + 1 == count) {
                    in.skip(1);
                }
            } else {
                entries[i].size = fieldSize == 8 ? in.u8() : in.u16();
            }
        }
    }

    // Chunks give the offsets and the descriptions.
    std::vector<AP4_UI64> chunkOffsets;
    const AP4_Atom* stco = stbl.GetChild(AP4_FOURCC("stco"));
    const AP4_Atom* co64 = stbl.GetChild(AP4_FOURCC("co64"));
    // When both boxes are present, 'stco' wins. The two differ only in the width of an offset, 4
    // or 8 bytes.
    if (stco || co64) {
        ByteReader in = AP4_PayloadReader(stco ? stco : co64);
        in.skip(4);
        const AP4_UI32 count = in.u32();
        const unsigned width = stco ? 4 : 8;
        if (!in.ok() || in.remaining() / width < count) {
            return AP4_ERROR_INVALID_FORMAT;
        }
        chunkOffsets.resize(count);
        for (AP4_UI64& offset : chunkOffsets) {
            offset = stco ? in.u32() : in.u64();
        }
    }
    // A table without samples, usual in the header of a fragmented movie, needs no chunk map and
    // succeeds empty.
    if (!entries.empty()) {
        ByteReader in = AP4_PayloadReader(stbl.GetChild(AP4_FOURCC("stsc")));
        in.skip(4);
        const AP4_UI32 count = in.u32();
        if (!in.ok() || in.remaining() / 12 < count || count == 0 || chunkOffsets.empty()) {
            return AP4_ERROR_INVALID_FORMAT;
        }
        struct Run {
            AP4_UI32 firstChunk, samplesPerChunk, descriptionIndex;
        };
        std::vector<Run> runs(count);
        for (Run& run : runs) {
            run.firstChunk = in.u32();
            run.samplesPerChunk = in.u32();
            run.descriptionIndex = in.u32();
        }
        size_t sample = 0;
        size_t run = 0;
        for (size_t chunk = 0; chunk < chunkOffsets.size() && sample < entries.size(); ++chunk) {
            // Chunk numbers in the box start at 1, `chunk` at 0. With runs starting at chunks 1
            // and 3, `chunk` 0 and 1 use the first run, and at `chunk` 2 the test 3 <= 3 moves to
            // the second. The last run holds for the remaining chunks.
            while (run + 1 < runs.size() && runs[run + 1].firstChunk <= chunk + 1) {
                ++run;
            }
            AP4_UI64 offset = chunkOffsets[chunk];
            for (AP4_UI32 i = 0; i < runs[run].samplesPerChunk && sample < entries.size(); ++i, ++sample) {
                // Samples of a chunk lie back to back: a chunk at 1000 with sizes 10, 20 and 30
                // puts them at 1000, 1010 and 1030.
                entries[sample].offset = offset;
                // The box counts descriptions from 1, AP4_Track::GetSampleDescription from 0.
                entries[sample].descriptionIndex = runs[run].descriptionIndex - 1;
                offset += entries[sample].size;
            }
        }
        // A sample that no chunk holds would have no real offset, so the whole table is refused.
        // Surplus chunks are simply not visited.
        if (sample < entries.size()) {
            return AP4_ERROR_INVALID_FORMAT;
        }
    }

    // Times.
    {
        ByteReader in = AP4_PayloadReader(stbl.GetChild(AP4_FOURCC("stts")));
        in.skip(4);
        AP4_UI32 count = in.u32();
        size_t sample = 0;
        AP4_UI64 dts = 0;
        // Each run gives a number of samples and their common duration. Runs (2, 100) and (1, 50)
        // give decode times 0, 100, 200 and leave `dts` at 250.
        for (; in.ok() && count > 0 && sample < entries.size(); --count) {
            AP4_UI32 run = in.u32();
            const AP4_UI32 delta = in.u32();
            for (; in.ok() && run > 0 && sample < entries.size(); --run, ++sample) {
                entries[sample].dts = dts;
                entries[sample].duration = delta;
                dts += delta;
            }
        }
        // Samples beyond the runs share the time where the runs ended, so decode times never step
        // back, and a short time box doesn't fail the table.
        for (; sample < entries.size(); ++sample) {
            entries[sample].dts = dts;
        }
    }
    if (const AP4_Atom* ctts = stbl.GetChild(AP4_FOURCC("ctts"))) {
        ByteReader in = AP4_PayloadReader(ctts);
        in.skip(4);
        AP4_UI32 count = in.u32();
        size_t sample = 0;
        for (; in.ok() && count > 0 && sample < entries.size(); --count) {
            AP4_UI32 run = in.u32();
            // Read as signed, since a sample may be presented before its decode time: 0xFFFFFFFF
            // is -1.
            const AP4_SI32 offset = AP4_SI32(in.u32());
            for (; in.ok() && run > 0 && sample < entries.size(); --run, ++sample) {
                entries[sample].ctsDelta = offset;
            }
        }
    }
    // Only when the box is present are the flags cleared and then set for the listed samples,
    // numbered from 1. An empty list therefore leaves no sync sample, while a missing box leaves
    // the entries' initial flag.
    if (const AP4_Atom* stss = stbl.GetChild(AP4_FOURCC("stss"))) {
        for (Entry& entry : entries) {
            entry.sync = false;
        }
        ByteReader in = AP4_PayloadReader(stss);
        in.skip(4);
        AP4_UI32 count = in.u32();
        for (; in.ok() && count > 0; --count) {
            const AP4_UI32 number = in.u32();
            if (in.ok() && number >= 1 && number <= entries.size()) {
                entries[number - 1].sync = true;
            }
        }
    }
    table = made.release();
    return AP4_SUCCESS;
}

// Gives null when the track header, media header or handler is too short. Damage to the
// descriptions or the sample table doesn't reject the track.
std::unique_ptr<AP4_Track> AP4_Track::Create(const AP4_ContainerAtom& trak, AP4_ByteStream* stream) {
    std::unique_ptr<AP4_Track> track(new AP4_Track(trak));
    ByteReader tkhd = AP4_PayloadReader(trak.GetChild(AP4_FOURCC("tkhd")));
    const AP4_UI08 tkhdVersion = tkhd.u8();
    // Skips the 3 flag bytes and the creation and modification times, which take 8 bytes each in
    // version 1 and 4 each otherwise.
    tkhd.skip(3 + (tkhdVersion == 1 ? 16 : 8));
    track->m_id = tkhd.u32();

    ByteReader mdhd = AP4_PayloadReader(trak.FindChild("mdia/mdhd"));
    const AP4_UI08 mdhdVersion = mdhd.u8();
    mdhd.skip(3 + (mdhdVersion == 1 ? 16 : 8));
    track->m_mediaTimeScale = mdhd.u32();
    track->m_mediaDuration = mdhdVersion == 1 ? mdhd.u64() : mdhd.u32();

    ByteReader hdlr = AP4_PayloadReader(trak.FindChild("mdia/hdlr"));
    hdlr.skip(8);
    track->m_type = typeOfHandler(hdlr.u32());
    if (!tkhd.ok() || !mdhd.ok() || !hdlr.ok()) {
        return nullptr;
    }

    ByteReader stsd = AP4_PayloadReader(trak.FindChild("mdia/minf/stbl/stsd"));
    stsd.skip(4);
    AP4_UI32 entryCount = stsd.u32();
    for (; stsd.ok() && entryCount > 0 && stsd.remaining() >= 8; --entryCount) {
        const AP4_UI32 size = stsd.u32();
        const AP4_UI32 format = stsd.u32();
        // An entry's size includes its own 8-byte header, so less than 8 would wrap the
        // subtraction. A bad entry ends the list; the descriptions before it are kept.
        if (size < 8 || size - 8 > stsd.remaining()) {
            break;
        }
        const AP4_UI08* payload = stsd.bytes(size - 8);
        track->m_descriptions.push_back(AP4_SampleDescription::Create(format, payload, size - 8));
    }

    auto* stbl = dynamic_cast<AP4_ContainerAtom*>(trak.FindChild("mdia/minf/stbl"));
    AP4_SampleTable* table = nullptr;
    // If the table can't be built the track stays without one: it then reports 0 samples and
    // AP4_ERROR_OUT_OF_RANGE for a lookup.
    if (stbl && AP4_SUCCEEDED(AP4_SampleTable::CreateFromStbl(*stbl, stream, table))) {
        track->m_sampleTable.reset(table);
    }
    return track;
}

AP4_Track::~AP4_Track() = default;

AP4_SampleDescription* AP4_Track::GetSampleDescription(AP4_Ordinal index) const {
    return index < m_descriptions.size() ? m_descriptions[index].get() : nullptr;
}

AP4_Cardinal AP4_Track::GetSampleCount() const {
    return m_sampleTable ? m_sampleTable->GetSampleCount() : 0;
}

AP4_Result AP4_Track::GetSample(AP4_Ordinal index, AP4_Sample& sample) const {
    return m_sampleTable ? m_sampleTable->GetSample(index, sample) : AP4_ERROR_OUT_OF_RANGE;
}

// A failed lookup is returned before any bytes are read.
AP4_Result AP4_Track::ReadSample(AP4_Ordinal index, AP4_Sample& sample, AP4_DataBuffer& data) const {
    const AP4_Result result = GetSample(index, sample);
    return AP4_FAILED(result) ? result : sample.ReadData(data);
}

std::unique_ptr<AP4_Movie> AP4_Movie::Create(std::unique_ptr<AP4_ContainerAtom> moov, AP4_ByteStream* stream) {
    if (!moov) {
        return nullptr;
    }
    std::unique_ptr<AP4_Movie> movie(new AP4_Movie);
    ByteReader mvhd = AP4_PayloadReader(moov->GetChild(AP4_FOURCC("mvhd")));
    const AP4_UI08 version = mvhd.u8();
    mvhd.skip(3 + (version == 1 ? 16 : 8));
    movie->m_timeScale = mvhd.u32();
    movie->m_hasFragments = moov->GetChild(AP4_FOURCC("mvex")) != nullptr;
    for (const auto& child : moov->GetChildren()) {
        if (child->GetType() != AP4_FOURCC("trak")) {
            continue;
        }
        if (auto track = AP4_Track::Create(static_cast<const AP4_ContainerAtom&>(*child), stream)) {
            movie->m_tracks.push_back(std::move(track));
        }
    }
    // Handed over only after the loop, which still walks `moov`.
    movie->m_moov = std::move(moov);
    return movie;
}

AP4_Track* AP4_Movie::GetTrack(AP4_Track::Type type, AP4_Ordinal index) const {
    for (const auto& track : m_tracks) {
        // `index` counts down only on tracks of the wanted type, as && skips the decrement for
        // others: index 1 finds the second such track.
        if (track->GetType() == type && index-- == 0) {
            return track.get();
        }
    }
    return nullptr;
}

AP4_Track* AP4_Movie::GetTrack(AP4_UI32 trackId) const {
    for (const auto& track : m_tracks) {
        if (track->GetId() == trackId) {
            return track.get();
        }
    }
    return nullptr;
}

// The first 'trex' with this track id counts; without one the initial values of TrackDefaults are
// returned. The description index is passed on as stored, not reduced by 1 as in the sample table.
AP4_Movie::TrackDefaults AP4_Movie::GetTrackDefaults(AP4_UI32 trackId) const {
    TrackDefaults defaults;
    auto* mvex = dynamic_cast<AP4_ContainerAtom*>(m_moov->GetChild(AP4_FOURCC("mvex")));
    for (AP4_Ordinal i = 0; mvex; ++i) {
        const AP4_Atom* trex = mvex->GetChild(AP4_FOURCC("trex"), i);
        if (!trex) {
            break;
        }
        ByteReader in = AP4_PayloadReader(trex);
        in.skip(4);
        if (in.u32() != trackId) {
            continue;
        }
        defaults.descriptionIndex = in.u32();
        defaults.duration = in.u32();
        defaults.size = in.u32();
        defaults.flags = in.u32();
        break;
    }
    return defaults;
}

// Without `moovOnly` the loop ends only when no further atom can be created, so the parse result
// is then a failure code even after a complete read. Whether a movie was found shows in `m_movie`.
AP4_File::AP4_File(AP4_ByteStream& stream, AP4_AtomFactory& factory, bool moovOnly) {
    for (;;) {
        AP4_Atom* atom = nullptr;
        m_parseResult = factory.CreateAtomFromStream(stream, atom);
        if (AP4_FAILED(m_parseResult)) {
            break;
        }
        std::unique_ptr<AP4_Atom> owned(atom);
        // Later 'moov' boxes are dropped like other atoms, freed by `owned`.
        if (atom->GetType() == AP4_FOURCC("moov") && !m_movie) {
            std::unique_ptr<AP4_ContainerAtom> moov(static_cast<AP4_ContainerAtom*>(owned.release()));
            m_movie = AP4_Movie::Create(std::move(moov), &stream);
            if (moovOnly) {
                break;
            }
        }
    }
}

AP4_File::~AP4_File() = default;
