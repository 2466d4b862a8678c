#pragma once

#include "mp4/atom.h"
#include "mp4/sample.h"
#include "mp4/sampledescription.h"

#include <memory>
#include <vector>

/// The samples of a track or of one track's run in a fragment, in decoding order, with their stream.
class AP4_SampleTable {
public:
    /// More samples than any track of a playable file has; a table claiming more is refused.
    static constexpr AP4_Cardinal kMaxSamples = 1u << 22;

    struct Entry {
        AP4_UI64 offset = 0;
        AP4_UI64 dts = 0;
        AP4_UI32 size = 0;
        AP4_UI32 duration = 0;
        AP4_SI32 ctsDelta = 0;
        AP4_UI32 descriptionIndex = 0; ///< 0-based; out of range when the stream named no description
        bool sync = true;
    };

    explicit AP4_SampleTable(AP4_ByteStream* stream);
    virtual ~AP4_SampleTable();
    AP4_SampleTable(const AP4_SampleTable&) = delete;
    AP4_SampleTable& operator=(const AP4_SampleTable&) = delete;

    AP4_Cardinal GetSampleCount() const { return AP4_Cardinal(m_entries.size()); }
    /// Sample `index` with the table's stream; AP4_ERROR_OUT_OF_RANGE past the end.
    AP4_Result GetSample(AP4_Ordinal index, AP4_Sample& sample) const;
    /// Builds the table of a movie track from its 'stbl'; AP4_ERROR_INVALID_FORMAT when the tables disagree or
    /// claim more than `kMaxSamples` samples.
    static AP4_Result CreateFromStbl(const AP4_ContainerAtom& stbl, AP4_ByteStream* stream, AP4_SampleTable*& table);

protected:
    std::vector<Entry> m_entries;
    AP4_ByteStream* m_stream;

    friend class AP4_MovieFragment;
};

/// The samples of one track in one movie fragment.
class AP4_FragmentSampleTable : public AP4_SampleTable {
public:
    using AP4_SampleTable::AP4_SampleTable;
};

class AP4_Track {
public:
    enum Type {
        TYPE_UNKNOWN = 0,
        TYPE_AUDIO = 1,
        TYPE_VIDEO = 2,
        TYPE_SYSTEM = 3,
        TYPE_HINT = 4,
        TYPE_TEXT = 5,
        TYPE_JPEG = 6,
        TYPE_RTP = 7,
        TYPE_SUBTITLES = 8,
    };

    /// Builds a track from its 'trak'; null when the box lacks what every track has.
    static std::unique_ptr<AP4_Track> Create(const AP4_ContainerAtom& trak, AP4_ByteStream* stream);
    ~AP4_Track();

    Type GetType() const { return m_type; }
    AP4_UI32 GetId() const { return m_id; }
    AP4_UI32 GetMediaTimeScale() const { return m_mediaTimeScale; }
    AP4_UI64 GetMediaDuration() const { return m_mediaDuration; }
    /// Description `index` (0-based), or null when there is none of that index.
    AP4_SampleDescription* GetSampleDescription(AP4_Ordinal index) const;
    AP4_Cardinal GetSampleDescriptionCount() const { return AP4_Cardinal(m_descriptions.size()); }
    AP4_Cardinal GetSampleCount() const;
    AP4_Result GetSample(AP4_Ordinal index, AP4_Sample& sample) const;
    /// Sample `index` with its bytes.
    AP4_Result ReadSample(AP4_Ordinal index, AP4_Sample& sample, AP4_DataBuffer& data) const;
    const AP4_SampleTable* GetSampleTable() const { return m_sampleTable.get(); }
    const AP4_ContainerAtom& GetTrakAtom() const { return m_trak; }

private:
    explicit AP4_Track(const AP4_ContainerAtom& trak)
        : m_trak(trak) {}

    const AP4_ContainerAtom& m_trak;
    Type m_type = TYPE_UNKNOWN;
    AP4_UI32 m_id = 0;
    AP4_UI32 m_mediaTimeScale = 0;
    AP4_UI64 m_mediaDuration = 0;
    std::vector<std::unique_ptr<AP4_SampleDescription>> m_descriptions;
    std::unique_ptr<AP4_SampleTable> m_sampleTable;
};

/// The movie of a file: its tracks and whether fragments follow ('mvex').
class AP4_Movie {
public:
    /// The defaults for fragments of one track ('trex').
    struct TrackDefaults {
        AP4_UI32 descriptionIndex = 1;
        AP4_UI32 duration = 0;
        AP4_UI32 size = 0;
        AP4_UI32 flags = 0;
    };

    /// Takes the 'moov' box; null when it holds no usable header.
    static std::unique_ptr<AP4_Movie> Create(std::unique_ptr<AP4_ContainerAtom> moov, AP4_ByteStream* stream);

    AP4_UI32 GetTimeScale() const { return m_timeScale; }
    bool HasFragments() const { return m_hasFragments; }
    const std::vector<std::unique_ptr<AP4_Track>>& GetTracks() const { return m_tracks; }
    /// The `index`-th track of a kind, or null.
    AP4_Track* GetTrack(AP4_Track::Type type, AP4_Ordinal index = 0) const;
    /// The track of an id, or null.
    AP4_Track* GetTrack(AP4_UI32 trackId) const;
    TrackDefaults GetTrackDefaults(AP4_UI32 trackId) const;
    const AP4_ContainerAtom& GetMoovAtom() const { return *m_moov; }

private:
    std::unique_ptr<AP4_ContainerAtom> m_moov;
    AP4_UI32 m_timeScale = 0;
    bool m_hasFragments = false;
    std::vector<std::unique_ptr<AP4_Track>> m_tracks;
};

/// A file read from a stream: the boxes up to and including 'moov' (all of them unless `moovOnly`), each other box
/// passed over.
class AP4_File {
public:
    AP4_File(AP4_ByteStream& stream, AP4_AtomFactory& factory, bool moovOnly);
    ~AP4_File();

    /// The movie, or null when the stream held none.
    AP4_Movie* GetMovie() const { return m_movie.get(); }
    /// Why there is no movie: the result of the box read that ended parsing.
    AP4_Result GetParseResult() const { return m_parseResult; }

private:
    std::unique_ptr<AP4_Movie> m_movie;
    AP4_Result m_parseResult = AP4_SUCCESS;
};
