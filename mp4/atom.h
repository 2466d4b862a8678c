#pragma once

#include "core/bytereader.h"
#include "mp4/ap4types.h"
#include "mp4/bytestream.h"
#include "mp4/databuffer.h"

#include <memory>
#include <vector>

class AP4_ContainerAtom;

/// One box. The layer keeps the payload of the boxes it reads (leaf boxes it knows) and the children of containers;
/// other boxes are passed over unread and kept as their header only.
class AP4_Atom {
public:
    AP4_Atom(AP4_Atom_Type type, AP4_UI64 size, AP4_UI32 headerSize);
    virtual ~AP4_Atom() = default;
    AP4_Atom(const AP4_Atom&) = delete;
    AP4_Atom& operator=(const AP4_Atom&) = delete;

    AP4_Atom_Type GetType() const { return m_type; }
    /// The whole box, header included.
    AP4_UI64 GetSize() const { return m_size; }
    AP4_UI32 GetHeaderSize() const { return m_headerSize; }
    /// The 16-byte extended type of a 'uuid' box; null for other boxes.
    const AP4_UI08* GetUuid() const { return m_type == kUuid ? m_uuid : nullptr; }
    AP4_ContainerAtom* GetParent() const { return m_parent; }
    /// The bytes after the header of a leaf box that was read; empty otherwise.
    const AP4_DataBuffer& GetPayload() const { return m_payload; }
    /// Writes the box as it was read: header and payload.
    virtual AP4_Result Write(AP4_ByteStream& stream) const;

    static constexpr AP4_Atom_Type kUuid = AP4_ATOM_TYPE('u', 'u', 'i', 'd');

protected:
    friend class AP4_AtomFactory;
    friend class AP4_ContainerAtom;
    AP4_Result WriteHeader(AP4_ByteStream& stream) const;

    AP4_Atom_Type m_type;
    AP4_UI64 m_size;
    AP4_UI32 m_headerSize;
    AP4_UI08 m_uuid[16] = {};
    AP4_ContainerAtom* m_parent = nullptr;
    AP4_DataBuffer m_payload;
};

/// A box made of boxes ('moov', 'trak', 'moof', 'traf', ...).
class AP4_ContainerAtom : public AP4_Atom {
public:
    using AP4_Atom::AP4_Atom;

    const std::vector<std::unique_ptr<AP4_Atom>>& GetChildren() const { return m_children; }
    /// The `index`-th direct child of `type`, or null.
    AP4_Atom* GetChild(AP4_Atom_Type type, AP4_Ordinal index = 0) const;
    /// The first box down a path of four-character codes, e.g. "mdia/minf/stbl/stsd"; null when a step is missing.
    AP4_Atom* FindChild(const char* path) const;
    void AddChild(std::unique_ptr<AP4_Atom> child);
    AP4_Result Write(AP4_ByteStream& stream) const override;

private:
    std::vector<std::unique_ptr<AP4_Atom>> m_children;
};

/// The segment index: subsegment durations and sizes from the first byte after the box.
class AP4_SidxAtom : public AP4_Atom {
public:
    struct Reference {
        AP4_UI08 m_ReferenceType = 0;
        AP4_UI32 m_ReferencedSize = 0;
        AP4_UI32 m_SubsegmentDuration = 0;
        bool m_StartsWithSap = false;
        AP4_UI08 m_SapType = 0;
        AP4_UI32 m_SapDeltaTime = 0;
    };

    using AP4_Atom::AP4_Atom;
    /// Reads the fields from the payload; AP4_ERROR_INVALID_FORMAT when it is short.
    AP4_Result Parse();

    AP4_UI32 GetReferenceId() const { return m_referenceId; }
    AP4_UI32 GetTimeScale() const { return m_timeScale; }
    AP4_UI64 GetEarliestPresentationTime() const { return m_earliestPresentationTime; }
    AP4_UI64 GetFirstOffset() const { return m_firstOffset; }
    const std::vector<Reference>& GetReferences() const { return m_references; }

private:
    AP4_UI32 m_referenceId = 0;
    AP4_UI32 m_timeScale = 0;
    AP4_UI64 m_earliestPresentationTime = 0;
    AP4_UI64 m_firstOffset = 0;
    std::vector<Reference> m_references;
};

/// Protection-system specific data: which system, for which keys, and the system's own bytes. Also stands for the
/// equivalent 'uuid' box of the older piff layout.
class AP4_PsshAtom : public AP4_Atom {
public:
    using AP4_Atom::AP4_Atom;
    AP4_Result Parse();

    const AP4_UI08* GetSystemId() const { return m_systemId; }
    const std::vector<AP4_DataBuffer>& GetKids() const { return m_kids; }
    const AP4_DataBuffer& GetData() const { return m_data; }
    /// The whole box, header included, into `buffer`.
    AP4_Result Seriaize(AP4_DataBuffer& buffer) const;

private:
    AP4_UI08 m_systemId[16] = {};
    std::vector<AP4_DataBuffer> m_kids;
    AP4_DataBuffer m_data;
};

/// Makes boxes from a stream. Every size is checked against what its parent (or the caller) leaves; a box that is
/// read into memory is at most `kMaxBufferedBoxSize` bytes, and nesting is bounded, so no stream can make the reader
/// allocate without bound or recurse deeply.
class AP4_AtomFactory {
public:
    static constexpr AP4_UI64 kMaxBufferedBoxSize = 16 * 1024 * 1024;
    static constexpr unsigned kMaxDepth = 16;
    /// Stands for "up to the end of the stream" in `bytesAvailable`.
    static constexpr AP4_LargeSize kUnbounded = ~AP4_LargeSize(0);

    virtual ~AP4_AtomFactory() = default;

    /// Reads the box that starts at the stream's position, leaving the stream after it. `bytesAvailable` is what the
    /// box may take and is lowered by its size. AP4_ERROR_EOS at the end of the data, AP4_ERROR_INVALID_FORMAT for a
    /// box that does not fit, or the stream's failure.
    AP4_Result CreateAtomFromStream(AP4_ByteStream& stream, AP4_LargeSize& bytesAvailable, AP4_Atom*& atom);
    AP4_Result CreateAtomFromStream(AP4_ByteStream& stream, AP4_Atom*& atom);

private:
    AP4_Result create(AP4_ByteStream& stream, AP4_LargeSize& bytesAvailable, unsigned depth, AP4_Atom*& atom);
};

class AP4_DefaultAtomFactory : public AP4_AtomFactory {
public:
    static AP4_DefaultAtomFactory Instance;
};

/// A bounds-checked reader over a box's payload; a failed empty one for a missing box.
inline Kestrel::ByteReader AP4_PayloadReader(const AP4_Atom* atom) {
    return atom ? Kestrel::ByteReader(atom->GetPayload().GetData(), atom->GetPayload().GetDataSize())
                : Kestrel::ByteReader(nullptr, 0);
}

/// The version and flags of a full box's payload; false when it is too short.
bool AP4_ReadFullHeader(const AP4_Atom& atom, AP4_UI08& version, AP4_UI32& flags);
