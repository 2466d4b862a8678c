/*
 * Turns a byte stream into a tree of boxes and writes such boxes back. Both CreateAtomFromStream
 * overloads end in the private create, which reads one header and then seeks past the box, buffers
 * its payload as a leaf, or calls itself over the buffered bytes of a container. Index and
 * protection-system leaves are decoded through Parse before they are handed out. The bytes a box
 * may take are passed by reference and lowered only on success, which is how a container's loop
 * knows when its children are used up.
 */
#include "mp4/atom.h"

#include "core/bytereader.h"

#include <cstring>

using Kestrel::ByteReader;

namespace {

// Reads four characters without looking for the terminator, so the string must be known to have
// them; FindChild checks that with strlen.
constexpr AP4_Atom_Type type(const char* code) {
    return AP4_ATOM_TYPE(code[0], code[1], code[2], code[3]);
}

// Only these types are descended into. 'stsd' is not among them: it is buffered as a leaf, so its
// sample entries stay raw payload bytes.
bool isContainer(AP4_Atom_Type t) {
    static const AP4_Atom_Type containers[] = {AP4_FOURCC("moov"), AP4_FOURCC("trak"), AP4_FOURCC("mdia"),
                                               AP4_FOURCC("minf"), AP4_FOURCC("stbl"), AP4_FOURCC("mvex"),
                                               AP4_FOURCC("moof"), AP4_FOURCC("traf"), AP4_FOURCC("sinf"),
                                               AP4_FOURCC("schi"), AP4_FOURCC("edts"), AP4_FOURCC("dinf")};
    for (AP4_Atom_Type c : containers) {
        if (c == t) {
            return true;
        }
    }
    return false;
}

// Leaf boxes whose payload some part of the layer reads; all others are passed over unread.
bool isKeptLeaf(AP4_Atom_Type t) {
    // 'uuid' is kept whatever its extended type says, while 'mdat' is absent, which keeps media
    // data out of memory.
    static const AP4_Atom_Type leaves[] = {
        AP4_FOURCC("mvhd"), AP4_FOURCC("tkhd"), AP4_FOURCC("mdhd"), AP4_FOURCC("hdlr"), AP4_FOURCC("stsd"),
        AP4_FOURCC("stts"), AP4_FOURCC("ctts"), AP4_FOURCC("stsc"), AP4_FOURCC("stsz"), AP4_FOURCC("stz2"),
        AP4_FOURCC("stco"), AP4_FOURCC("co64"), AP4_FOURCC("stss"), AP4_FOURCC("trex"), AP4_FOURCC("mehd"),
        AP4_FOURCC("mfhd"), AP4_FOURCC("tfhd"), AP4_FOURCC("tfdt"), AP4_FOURCC("trun"), AP4_FOURCC("sidx"),
        AP4_FOURCC("pssh"), AP4_FOURCC("senc"), AP4_FOURCC("saio"), AP4_FOURCC("saiz"), AP4_FOURCC("sgpd"),
        AP4_FOURCC("sbgp"), AP4_FOURCC("frma"), AP4_FOURCC("schm"), AP4_FOURCC("tenc"), AP4_FOURCC("uuid"),
        AP4_FOURCC("elst"), AP4_FOURCC("avcC"), AP4_FOURCC("hvcC"), AP4_FOURCC("esds"), AP4_FOURCC("dac3"),
        AP4_FOURCC("dec3")};
    for (AP4_Atom_Type l : leaves) {
        if (l == t) {
            return true;
        }
    }
    return false;
}

// The older piff layout's protection-system box.
const AP4_UI08 kPiffPsshUuid[16] = {0xD0, 0x8A, 0x4F, 0x18, 0x10, 0xF3, 0x4A, 0x82,
                                    0xB6, 0xC8, 0x32, 0xD8, 0xAB, 0xA1, 0x83, 0xD3};

} // namespace

AP4_DefaultAtomFactory AP4_DefaultAtomFactory::Instance;

AP4_Atom::AP4_Atom(AP4_Atom_Type type, AP4_UI64 size, AP4_UI32 headerSize)
    : m_type(type)
    , m_size(size)
    , m_headerSize(headerSize) {}

AP4_Result AP4_Atom::WriteHeader(AP4_ByteStream& stream) const {
    // The header form is inferred from its length: 8 bytes, 16 with a 64-bit size, and 16 more for
    // a 'uuid' box, which gives 24 or 32.
    const bool large = m_headerSize == 16 || m_headerSize == 32;
    // A 32-bit size of 1 announces that the real size follows the type as 64 bits; create reads it
    // back the same way.
    AP4_Result result = stream.WriteUI32(large ? 1 : AP4_UI32(m_size));
    if (AP4_SUCCEEDED(result)) {
        result = stream.WriteUI32(m_type);
    }
    if (AP4_SUCCEEDED(result) && large) {
        result = stream.WriteUI64(m_size);
    }
    if (AP4_SUCCEEDED(result) && m_type == kUuid) {
        result = stream.Write(m_uuid, sizeof m_uuid);
    }
    return result;
}

AP4_Result AP4_Atom::Write(AP4_ByteStream& stream) const {
    // A header of 8 and a payload of 100 must add up to a size of 108. A box that was passed over
    // has an empty payload, so it gets through only if it was nothing but a header.
    if (m_payload.GetDataSize() + AP4_UI64(m_headerSize) != m_size) {
        return AP4_ERROR_INVALID_STATE; // passed over unread: nothing to write
    }
    AP4_Result result = WriteHeader(stream);
    if (AP4_SUCCEEDED(result)) {
        result = stream.Write(m_payload.GetData(), m_payload.GetDataSize());
    }
    return result;
}

AP4_Atom* AP4_ContainerAtom::GetChild(AP4_Atom_Type type, AP4_Ordinal index) const {
    for (const auto& child : m_children) {
        // The index is lowered only after the type has matched, so it counts children of that type
        // alone: index 1 among trak, mvhd, trak gives the third child.
        if (child->GetType() == type && index-- == 0) {
            return child.get();
        }
    }
    return nullptr;
}

// Takes the first match at each level and does not go back to try a sibling: "trak/mdia" gives
// null when the first trak has no mdia, even if a second one has.
AP4_Atom* AP4_ContainerAtom::FindChild(const char* path) const {
    const AP4_ContainerAtom* container = this;
    AP4_Atom* atom = nullptr;
    // The length test guards the four-character read, and also ends the search with null after a
    // trailing slash.
    while (container && std::strlen(path) >= 4) {
        atom = container->GetChild(type(path));
        if (!atom) {
            return nullptr;
        }
        path += 4;
        if (*path == '\0') {
            return atom;
        }
        if (*path++ != '/') {
            return nullptr;
        }
        // A leaf in the middle of the path casts to null, which ends the loop.
        container = dynamic_cast<AP4_ContainerAtom*>(atom);
    }
    return nullptr;
}

// The container owns the child, and the child's parent pointer is a plain back reference. The
// container's size is left alone, because the size read from its header already covers the
// children. The child must not be null.
void AP4_ContainerAtom::AddChild(std::unique_ptr<AP4_Atom> child) {
    child->m_parent = this;
    m_children.push_back(std::move(child));
}

// A child with a payload that was passed over unread makes the whole write fail, after the header
// and any earlier children have already gone out.
AP4_Result AP4_ContainerAtom::Write(AP4_ByteStream& stream) const {
    AP4_Result result = WriteHeader(stream);
    for (const auto& child : m_children) {
        if (AP4_FAILED(result)) {
            break;
        }
        result = child->Write(stream);
    }
    return result;
}

// Both outputs are set only when the result is true.
bool AP4_ReadFullHeader(const AP4_Atom& atom, AP4_UI08& version, AP4_UI32& flags) {
    const AP4_DataBuffer& payload = atom.GetPayload();
    if (payload.GetDataSize() < 4) {
        return false;
    }
    version = payload.GetData()[0];
    flags = AP4_BytesToUInt24BE(payload.GetData() + 1);
    return true;
}

AP4_Result AP4_SidxAtom::Parse() {
    ByteReader in(m_payload.GetData(), m_payload.GetDataSize());
    const AP4_UI08 version = in.u8();
    in.skip(3);
    m_referenceId = in.u32();
    m_timeScale = in.u32();
    // Version 0 holds the time and the offset in 32 bits each, later versions in 64.
    m_earliestPresentationTime = version == 0 ? in.u32() : in.u64();
    m_firstOffset = version == 0 ? in.u32() : in.u64();
    in.skip(2);
    const AP4_UI16 count = in.u16();
    // Each reference is three 32-bit words, 12 bytes, so 10 references need 120. Checking this
    // first means the loop below cannot run out of data.
    if (!in.ok() || in.remaining() < AP4_UI64(count) * 12) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    m_references.resize(count);
    for (Reference& reference : m_references) {
        // The top bit is the type and the other 31 are the size: 0x80000100 gives type 1 and size
        // 256.
        const AP4_UI32 typeAndSize = in.u32();
        reference.m_ReferenceType = AP4_UI08(typeAndSize >> 31);
        reference.m_ReferencedSize = typeAndSize & 0x7FFFFFFF;
        reference.m_SubsegmentDuration = in.u32();
        // Split as 1, 3 and 28 bits: 0x90000000 means it starts with an access point of type 1 and
        // a delta of 0.
        const AP4_UI32 sap = in.u32();
        reference.m_StartsWithSap = (sap >> 31) != 0;
        reference.m_SapType = AP4_UI08((sap >> 28) & 7);
        reference.m_SapDeltaTime = sap & 0x0FFFFFFF;
    }
    return AP4_SUCCESS;
}

AP4_Result AP4_PsshAtom::Parse() {
    ByteReader in(m_payload.GetData(), m_payload.GetDataSize());
    const AP4_UI08 version = in.u8();
    in.skip(3);
    const AP4_UI08* systemId = in.bytes(16);
    if (!systemId) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    std::memcpy(m_systemId, systemId, 16);
    // Version 0 has no key id list; the data size follows the system id directly.
    if (version > 0) {
        const AP4_UI32 kidCount = in.u32();
        // Dividing avoids the overflow that multiplying a huge count by 16 could cause: 40 bytes
        // left allow two key ids.
        if (!in.ok() || in.remaining() / 16 < kidCount) {
            return AP4_ERROR_INVALID_FORMAT;
        }
        for (AP4_UI32 i = 0; i < kidCount; ++i) {
            m_kids.emplace_back(in.bytes(16), 16);
        }
    }
    const AP4_UI32 dataSize = in.u32();
    const AP4_UI08* data = in.ok() && dataSize <= in.remaining() ? in.bytes(dataSize) : nullptr;
    // A null pointer is an error only when bytes were announced; empty data is allowed.
    if (!data && dataSize) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    m_data.SetData(data, dataSize);
    return AP4_SUCCESS;
}

// Goes through Write, so the result is the header and payload as read, not something rebuilt from
// the decoded fields.
AP4_Result AP4_PsshAtom::Seriaize(AP4_DataBuffer& buffer) const {
    buffer.Clear();
    // The stream's destructor is protected, so it lives on the heap and Release deletes it. It
    // does not own the caller's buffer, which stays filled afterwards.
    AP4_MemoryByteStream* out = new AP4_MemoryByteStream(buffer);
    const AP4_Result result = Write(*out);
    out->Release();
    return result;
}

AP4_Result AP4_AtomFactory::CreateAtomFromStream(AP4_ByteStream& stream, AP4_Atom*& atom) {
    AP4_LargeSize available = kUnbounded;
    return CreateAtomFromStream(stream, available, atom);
}

AP4_Result AP4_AtomFactory::CreateAtomFromStream(AP4_ByteStream& stream, AP4_LargeSize& bytesAvailable,
                                                 AP4_Atom*& atom) {
    return create(stream, bytesAvailable, 0, atom);
}

// On failure the atom is null, the available count is unchanged and the stream stays wherever
// reading stopped.
AP4_Result AP4_AtomFactory::create(AP4_ByteStream& stream, AP4_LargeSize& bytesAvailable, unsigned depth,
                                   AP4_Atom*& atom) {
    atom = nullptr;
    if (bytesAvailable < 8) {
        return AP4_ERROR_EOS;
    }
    // Box sizes count from the first header byte, so the position is taken before anything is
    // read.
    AP4_Position start = 0;
    AP4_Result result = stream.Tell(start);
    if (AP4_FAILED(result)) {
        return result;
    }
    AP4_UI08 header[8];
    result = stream.Read(header, 8);
    if (AP4_FAILED(result)) {
        return result;
    }
    AP4_UI64 size = AP4_BytesToUInt32BE(header);
    const AP4_Atom_Type atomType = AP4_BytesToUInt32BE(header + 4);
    AP4_UI32 headerSize = 8;
    if (size == 1) {
        if (bytesAvailable < 16 || AP4_FAILED(result = stream.ReadUI64(size))) {
            return AP4_FAILED(result) ? result : AP4_ERROR_INVALID_FORMAT;
        }
        headerSize = 16;
    } else if (size == 0) {
        // "Up to the end of the file": only a box we pass over may do that, and only where the end is known.
        AP4_LargeSize streamSize = 0;
        if (bytesAvailable != kUnbounded) {
            size = bytesAvailable;
        } else if (AP4_SUCCEEDED(stream.GetSize(streamSize)) && streamSize != ~AP4_LargeSize(0) && streamSize > start) {
            size = streamSize - start;
        } else {
            return AP4_ERROR_INVALID_FORMAT;
        }
    }
    AP4_UI08 uuid[16] = {};
    // The extended type comes after the optional 64-bit size and counts as part of the header.
    if (atomType == AP4_Atom::kUuid) {
        if (AP4_FAILED(result = stream.Read(uuid, 16))) {
            return result;
        }
        headerSize += 16;
    }
    // Refusing a size below the header length keeps the subtraction that follows from wrapping.
    if (size < headerSize || size > bytesAvailable) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    const AP4_UI64 payloadSize = size - headerSize;
    const bool container = isContainer(atomType);
    const bool kept = container || isKeptLeaf(atomType);

    if (!kept) {
        // Passed over unread: a media data box may be large, and nothing here needs it.
        result = stream.Seek(start + size);
        if (AP4_FAILED(result)) {
            return result;
        }
        atom = new AP4_Atom(atomType, size, headerSize);
        std::memcpy(atom->m_uuid, uuid, 16);
        bytesAvailable -= size;
        return AP4_SUCCESS;
    }
    // Both limits are applied before memory is taken. The outermost box has depth 0, so containers
    // are accepted at depths 0 to 15, while a leaf at depth 16 is still read.
    if (payloadSize > kMaxBufferedBoxSize || (container && depth >= kMaxDepth)) {
        return AP4_ERROR_INVALID_FORMAT;
    }

    AP4_DataBuffer payload;
    if (AP4_FAILED(result = payload.SetDataSize(AP4_Size(payloadSize)))) {
        return result;
    }
    if (AP4_FAILED(result = stream.Read(payload.UseData(), AP4_Size(payloadSize)))) {
        return result;
    }

    std::unique_ptr<AP4_Atom> made;
    if (container) {
        auto box = std::make_unique<AP4_ContainerAtom>(atomType, size, headerSize);
        // The children are read from the buffered bytes, not from the outer stream, which already
        // stands after the container.
        AP4_MemoryByteStream* children = new AP4_MemoryByteStream(payload);
        AP4_LargeSize left = payloadSize;
        // Each child that succeeds takes at least 8 bytes, so the loop ends; a tail shorter than a
        // header is ignored.
        while (left >= 8) {
            AP4_Atom* child = nullptr;
            result = create(*children, left, depth + 1, child);
            if (AP4_FAILED(result)) {
                break;
            }
            box->AddChild(std::unique_ptr<AP4_Atom>(child));
        }
        // Released before the result is tested, so the failing path frees the stream too.
        children->Release();
        // A child's failure of any kind becomes a format error, so a child's AP4_ERROR_EOS cannot
        // be taken for the normal end of the data.
        if (AP4_FAILED(result)) {
            return AP4_ERROR_INVALID_FORMAT;
        }
        made = std::move(box);
    } else {
        const bool piffPssh = atomType == AP4_Atom::kUuid && std::memcmp(uuid, kPiffPsshUuid, 16) == 0;
        if (atomType == AP4_FOURCC("sidx")) {
            made = std::make_unique<AP4_SidxAtom>(atomType, size, headerSize);
        } else if (atomType == AP4_FOURCC("pssh") || piffPssh) {
            made = std::make_unique<AP4_PsshAtom>(atomType, size, headerSize);
        } else {
            made = std::make_unique<AP4_Atom>(atomType, size, headerSize);
        }
        // Parse works on the stored payload, so it has to be in place before the calls below.
        made->m_payload = payload;
        std::memcpy(made->m_uuid, uuid, 16);
        if (auto* sidx = dynamic_cast<AP4_SidxAtom*>(made.get())) {
            result = sidx->Parse();
        } else if (auto* pssh = dynamic_cast<AP4_PsshAtom*>(made.get())) {
            result = pssh->Parse();
        }
        if (AP4_FAILED(result)) {
            return AP4_ERROR_INVALID_FORMAT;
        }
    }
    std::memcpy(made->m_uuid, uuid, 16);
    bytesAvailable -= size;
    // From here the caller owns the box and has to delete it.
    atom = made.release();
    return AP4_SUCCESS;
}
