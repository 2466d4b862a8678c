/*
 * Turns one track's part of a 'moof' box into a flat table of samples, each with its stream
 * offset, size, decoding time and sync flag. The constructor collects the fragment's track ids
 * once. CreateSampleTable then finds the track's 'traf', fills the gaps in its header from the
 * movie's defaults and walks its 'trun' boxes. The data offset and the decoding time carry over
 * from sample to sample and from run to run, so the runs have to be taken in box order.
 */
#include "mp4/moviefragment.h"

#include "core/bytereader.h"

using Kestrel::ByteReader;

namespace {

// The track id follows the four bytes of version and flags in the 'tfhd' payload.
AP4_UI32 trackIdOf(const AP4_ContainerAtom& traf) {
    ByteReader in = AP4_PayloadReader(traf.GetChild(AP4_FOURCC("tfhd")));
    in.skip(4);
    return in.u32();
}

// Track fragment header flags.
constexpr AP4_UI32 kBaseDataOffset = 0x01;
constexpr AP4_UI32 kDescriptionIndex = 0x02;
constexpr AP4_UI32 kDefaultDuration = 0x08;
constexpr AP4_UI32 kDefaultSize = 0x10;
constexpr AP4_UI32 kDefaultFlags = 0x20;
constexpr AP4_UI32 kDefaultBaseIsMoof = 0x20000;
// Track run flags.
constexpr AP4_UI32 kDataOffset = 0x01;
constexpr AP4_UI32 kFirstSampleFlags = 0x04;
constexpr AP4_UI32 kSampleDuration = 0x100;
constexpr AP4_UI32 kSampleSize = 0x200;
constexpr AP4_UI32 kSampleFlags = 0x400;
constexpr AP4_UI32 kSampleCtsOffset = 0x800;
// sample_is_non_sync_sample in the sample flags.
constexpr AP4_UI32 kNonSync = 0x10000;

} // namespace

AP4_MovieFragment::AP4_MovieFragment(std::unique_ptr<AP4_ContainerAtom> moof, AP4_Position moofOffset)
    : m_moof(std::move(moof))
    , m_moofOffset(moofOffset) {
    ByteReader mfhd = AP4_PayloadReader(m_moof->GetChild(AP4_FOURCC("mfhd")));
    mfhd.skip(4);
    m_sequenceNumber = mfhd.u32();
    for (const auto& child : m_moof->GetChildren()) {
        if (child->GetType() == AP4_FOURCC("traf")) {
            m_trackIds.push_back(trackIdOf(static_cast<const AP4_ContainerAtom&>(*child)));
        }
    }
}

// The first 'traf' with the id wins: a second one for the same track adds no samples, although
// GetTrackIds lists the id twice. The box stays owned by the fragment.
AP4_ContainerAtom* AP4_MovieFragment::GetTrafAtom(AP4_UI32 trackId) const {
    for (const auto& child : m_moof->GetChildren()) {
        if (child->GetType() == AP4_FOURCC("traf")) {
            auto* traf = static_cast<AP4_ContainerAtom*>(child.get());
            if (trackIdOf(*traf) == trackId) {
                return traf;
            }
        }
    }
    return nullptr;
}

AP4_Result AP4_MovieFragment::CreateSampleTable(const AP4_Movie& movie, AP4_UI32 trackId, AP4_ByteStream* stream,
                                                AP4_Position moofOffset, AP4_Position mdatPayloadOffset,
                                                AP4_UI64 dtsOrigin, AP4_FragmentSampleTable*& table) const {
    table = nullptr;
    const AP4_ContainerAtom* traf = GetTrafAtom(trackId);
    if (!traf) {
        return AP4_ERROR_NO_SUCH_ITEM;
    }
    const AP4_Movie::TrackDefaults trex = movie.GetTrackDefaults(trackId);

    ByteReader tfhd = AP4_PayloadReader(traf->GetChild(AP4_FOURCC("tfhd")));
    tfhd.skip(1);
    const AP4_UI32 tfhdFlags = tfhd.u24();
    tfhd.skip(4); // track id
    // The optional fields are packed without gaps, so they must be read in this order and only
    // when flagged; one wrong read shifts all that follow. With flags 0x18 the duration comes
    // right after the track id, then the size, while the description index and the sample flags
    // come from the movie's defaults.
    const AP4_UI64 baseOffset = (tfhdFlags & kBaseDataOffset) ? tfhd.u64() : moofOffset;
    const AP4_UI32 descriptionIndex = (tfhdFlags & kDescriptionIndex) ? tfhd.u32() : trex.descriptionIndex;
    const AP4_UI32 defaultDuration = (tfhdFlags & kDefaultDuration) ? tfhd.u32() : trex.duration;
    const AP4_UI32 defaultSize = (tfhdFlags & kDefaultSize) ? tfhd.u32() : trex.size;
    const AP4_UI32 defaultFlags = (tfhdFlags & kDefaultFlags) ? tfhd.u32() : trex.flags;
    if (!tfhd.ok()) {
        return AP4_ERROR_INVALID_FORMAT;
    }

    AP4_UI64 dts = dtsOrigin;
    if (const AP4_Atom* tfdt = traf->GetChild(AP4_FOURCC("tfdt"))) {
        ByteReader in = AP4_PayloadReader(tfdt);
        const AP4_UI08 version = in.u8();
        in.skip(3);
        const AP4_UI64 decodeTime = version == 1 ? in.u64() : in.u32();
        // A truncated 'tfdt' leaves the caller's origin in force.
        if (in.ok()) {
            dts = decodeTime;
        }
    }

    auto made = std::make_unique<AP4_FragmentSampleTable>(stream);
    std::vector<AP4_SampleTable::Entry>& entries = made->m_entries;
    // Without an explicit base, data runs on from one run to the next; the first starts in the media data box.
    const bool explicitBase = (tfhdFlags & (kBaseDataOffset | kDefaultBaseIsMoof)) != 0;
    AP4_UI64 dataOffset = explicitBase ? baseOffset : mdatPayloadOffset;
    for (AP4_Ordinal runIndex = 0;; ++runIndex) {
        const AP4_Atom* trun = traf->GetChild(AP4_FOURCC("trun"), runIndex);
        if (!trun) {
            break;
        }
        ByteReader in = AP4_PayloadReader(trun);
        const AP4_UI08 version = in.u8();
        const AP4_UI32 flags = in.u24();
        const AP4_UI32 count = in.u32();
        if (flags & kDataOffset) {
            // The offset is signed and restarts the running position from the base. With a base of
            // 1000 and an offset of 108, samples of 50 and 70 bytes lie at 1108 and 1158, and a
            // next run without an offset starts at 1228.
            dataOffset = baseOffset + AP4_SI64(AP4_SI32(in.u32()));
        }
        const AP4_UI32 firstFlags = (flags & kFirstSampleFlags) ? in.u32() : defaultFlags;
        const unsigned perSample = 4 * (((flags & kSampleDuration) != 0) + ((flags & kSampleSize) != 0) +
                                        ((flags & kSampleFlags) != 0) + ((flags & kSampleCtsOffset) != 0));
        // Bounds the count before anything is allocated for it, which also lets the loop read
        // without further checks. With durations and sizes present a sample takes 8 bytes, so 80
        // bytes left allow 10 samples. A run with no per-sample fields takes no bytes at all, and
        // then only the sample limit holds it.
        if (!in.ok() || AP4_UI64(entries.size()) + count > kMaxFragmentSamples ||
            (perSample && in.remaining() / perSample < count)) {
            return AP4_ERROR_INVALID_FORMAT;
        }
        for (AP4_UI32 i = 0; i < count; ++i) {
            AP4_SampleTable::Entry entry;
            entry.duration = (flags & kSampleDuration) ? in.u32() : defaultDuration;
            entry.size = (flags & kSampleSize) ? in.u32() : defaultSize;
            AP4_UI32 sampleFlags = (flags & kSampleFlags) ? in.u32() : defaultFlags;
            if (i == 0 && (flags & kFirstSampleFlags)) {
                sampleFlags = firstFlags;
            }
            if (flags & kSampleCtsOffset) {
                const AP4_UI32 raw = in.u32();
                // Version 0 offsets are unsigned and are capped at the largest signed value; in
                // other versions 0xFFFFFFFF means -1.
                entry.ctsDelta = version == 0 && raw > 0x7FFFFFFFu ? 0x7FFFFFFF : AP4_SI32(raw);
            }
            entry.sync = (sampleFlags & kNonSync) == 0;
            entry.offset = dataOffset;
            entry.dts = dts;
            // The file counts descriptions from 1. An index of 0 wraps to 0xFFFFFFFF, which the
            // entry treats as out of range.
            entry.descriptionIndex = descriptionIndex - 1;
            dataOffset += entry.size;
            dts += entry.duration;
            entries.push_back(entry);
        }
    }
    // The caller owns the table from here; on the error returns above, `table` stays null.
    table = made.release();
    return AP4_SUCCESS;
}
