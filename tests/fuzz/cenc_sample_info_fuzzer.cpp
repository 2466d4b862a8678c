// The builders of the common-encryption sample table on arbitrary bytes: the serialised form, and a track fragment
// whose auxiliary information is read from the same bytes. Every table built must answer within its bounds.
#include "mp4/bytestream.h"
#include "mp4/cencsampleinfotable.h"

#include <cstdint>
#include <memory>

namespace {

void probe(const AP4_CencSampleInfoTable& table) {
    for (AP4_Ordinal s = 0; s <= table.GetSampleCount() && s < 4096; ++s) {
        AP4_Cardinal count = 0;
        const AP4_UI16* clear = nullptr;
        const AP4_UI32* encrypted = nullptr;
        if (table.GetSampleInfo(s, count, clear, encrypted) == AP4_SUCCESS && count) {
            volatile AP4_UI32 sum = clear[count - 1] + encrypted[count - 1];
            (void)sum;
        }
        if (const AP4_UI08* iv = table.GetIv(s)) {
            volatile AP4_UI08 last = iv[table.GetIvSize() - 1];
            (void)last;
        }
    }
}

/// A 'cenc' 1.0 description whose 'tenc' gives IV size 8.
AP4_ProtectedSampleDescription& description() {
    static AP4_ProtectedSampleDescription* desc = [] {
        static const std::uint8_t sinf[] = {
            0,   0, 0, 68, 's', 'i', 'n', 'f', 0,  0,   0,   20,  's', 'c', 'h', 'm', 0,  0,   0,   0,   'c', 'e', 'n',
            'c', 0, 1, 0,  0,   0,   0,   0,   40, 's', 'c', 'h', 'i', 0,   0,   0,   32, 't', 'e', 'n', 'c', 0,   0,
            0,   0, 0, 0,  1,   8,   1,   2,   3,  4,   5,   6,   7,   8,   9,   10,  11, 12,  13,  14,  15,  16};
        auto* stream = new AP4_MemoryByteStream(sinf, sizeof(sinf));
        AP4_Atom* atom = nullptr;
        AP4_DefaultAtomFactory::Instance.CreateAtomFromStream(*stream, atom);
        stream->Release();
        auto* made = new AP4_ProtectedSampleDescription(AP4_FOURCC("encv"), nullptr, AP4_FOURCC("avc1"));
        if (auto* container = dynamic_cast<AP4_ContainerAtom*>(atom))
            made->ParseSchemeInformation(*container);
        if (!made->HasTrackEncryption())
            __builtin_trap();
        delete atom;
        return made;
    }();
    return *desc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    AP4_CencSampleInfoTable* table = nullptr;
    if (AP4_CencSampleInfoTable::Create(data, AP4_Size(size), table) == AP4_SUCCESS) {
        probe(*table);
    }
    delete table;

    // The same bytes as a box (a 'traf' for the table) whose auxiliary information lies in the same bytes.
    auto* stream = new AP4_MemoryByteStream(data, AP4_Size(size));
    AP4_Atom* atom = nullptr;
    if (AP4_DefaultAtomFactory::Instance.CreateAtomFromStream(*stream, atom) == AP4_SUCCESS) {
        std::unique_ptr<AP4_Atom> owned(atom);
        if (auto* traf = dynamic_cast<AP4_ContainerAtom*>(atom)) {
            AP4_ProtectedSampleDescription& desc = description();
            AP4_UI32 cipher = 0;
            if (AP4_CencSampleInfoTable::Create(&desc, traf, cipher, *stream, 0, table) == AP4_SUCCESS) {
                probe(*table);
            }
            delete table;
        }
    }
    stream->Release();
    return 0;
}
