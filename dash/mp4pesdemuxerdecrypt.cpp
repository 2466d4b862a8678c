// Protected tracks: the decrypter of a fragment and the decryption of its samples.

#include "core/log.h"
#include "dash/dashparser.h"
#include "dash/dashreceiver.h"
#include "dash/mp4pesdemuxer_p.h"
#include "mp4/cencsampleinfotable.h"
#include "mp4/sampledecrypter.h"

#include <QAtomicPointer>

#include <cstring>

namespace Kestrel {

using Priv = Mp4PESDemuxer::Mp4PESDemuxerPriv;

namespace {

// Shared by all demuxers: `setSampleDecrypterFactory` stores it and `createDecrypter` loads it for
// each fragment it handles. The pointer is atomic because the two may run on different threads,
// and it stays null until a factory is installed.
QAtomicPointer<SampleDecrypterFactory> g_factory;

// The protection scheme this system can decrypt, as manifests and protection-system boxes name it.
const char kWidevineSchemeUri[] = "urn:uuid:edef8ba9-79d6-4ace-a3c8-27dcd51d21ed";
const AP4_UI08 kWidevineSystemId[16] = {0xED, 0xEF, 0x8B, 0xA9, 0x79, 0xD6, 0x4A, 0xCE,
                                        0xA3, 0xC8, 0x27, 0xDC, 0xD5, 0x1D, 0x21, 0xED};

// The first protection-system box of the system among the direct children of `container`.
const AP4_PsshAtom* findPssh(const AP4_ContainerAtom& container) {
    // Looks one level deep only. The cast gives null for boxes of other kinds, which are skipped,
    // as are protection boxes of other systems.
    for (const auto& child : container.GetChildren()) {
        auto* pssh = dynamic_cast<const AP4_PsshAtom*>(child.get());
        if (pssh && std::memcmp(pssh->GetSystemId(), kWidevineSystemId, 16) == 0) {
            return pssh;
        }
    }
    return nullptr;
}

} // namespace

void Mp4PESDemuxer::setSampleDecrypterFactory(SampleDecrypterFactory* factory) {
    // The release store pairs with the acquire load in `createDecrypter`, so a thread that sees
    // the pointer also sees the factory fully built.
    g_factory.storeRelease(factory);
}

// Prepares decryption for the reader's current fragment: checks the schemes offered, updates the
// protection box, builds the sample table, then makes or re-arms the decrypter. It returns
// nothing; a caller learns of trouble from `t->failed` or from a null `t->decrypter`, on which
// `decryptSample` fails.
void Priv::createDecrypter(Track* t, AP4_ProtectedSampleDescription* pdesc) {
    const AP4_MovieFragment* fragment = t->reader ? t->reader->GetFragment() : nullptr;
    if (!pdesc || !t->receiver || !fragment) {
        KLOG(Info, Dash) << Q_FUNC_INFO << "cannot create decrypter without AP4_ProtectedSampleDescription* pdesc";
        return;
    }
    const std::vector<dash::mpd::IDescriptor>& descriptors = t->receiver->GetContentProtection();
    // The schemes are logged only while the track has no decrypter, so that later fragments do not
    // repeat the list.
    if (!t->decrypter) {
        KLOG(Info, Dash) << Q_FUNC_INFO << "Detected content protection schemes: (" << int(descriptors.size()) << ")";
        for (const dash::mpd::IDescriptor& descriptor : descriptors) {
            KLOG(Info, Dash) << Q_FUNC_INFO << "\t-" << descriptor.schemeIdUri.c_str();
        }
    }
    // A UUID URN is the same whatever the case of its hexadecimal digits.
    bool supported = false;
    QStringList offered;
    // One match among the descriptors is enough; an empty list leaves `supported` false.
    for (const dash::mpd::IDescriptor& descriptor : descriptors) {
        offered << QString::fromStdString(descriptor.schemeIdUri);
        supported |= offered.last().compare(QLatin1String(kWidevineSchemeUri), Qt::CaseInsensitive) == 0;
    }

    // The fragment's own box wins over the one in the movie header, since keys may change between
    // fragments.
    const AP4_PsshAtom* found = findPssh(fragment->GetMoofAtom());
    if (!found) {
        found = findPssh(t->movie->GetMoovAtom());
    }
    bool psshChanged = false;
    if (found) {
        auto fresh = std::make_unique<AP4_DataBuffer>();
        found->Seriaize(*fresh);
        // Compared by content: if two fragments in a row carry equal boxes, the second leaves
        // `psshChanged` false and the decrypter is not given the box again.
        if (!t->pssh || *t->pssh != *fresh) {
            KLOG(Info, Dash) << Q_FUNC_INFO << "got new PSSH";
            delete t->pssh;
            t->pssh = fresh.release();
            psshChanged = true;
        }
    } else if (!t->pssh) {
        KLOG(Info, Dash) << Q_FUNC_INFO << "got new PSSH";
    }
    // Without a box of its own a fragment keeps the one in force.

    if (!supported) {
        // The line names what the presentation offers: the reason a protected play cannot go on.
        KLOG(Error, Dash) << "the track is protected and none of its protection systems is supported:"
                          << (offered.isEmpty() ? QStringLiteral("none listed") : offered.join(QStringLiteral(", ")));
        // The track owns the decrypter, so the pointer is cleared with the deletion; otherwise a
        // later cleanup would delete it twice.
        delete t->decrypter;
        t->decrypter = nullptr;
        failTrack(t, Mp4PESDemuxer::Failure::Protection);
        return;
    }

    AP4_CencSampleInfoTable* table = nullptr;
    AP4_UI32 cipherType = 0;
    // Fills `table` from this track's part of the fragment; it stays null when nothing is
    // produced, which the factory accepts.
    AP4_CencSampleInfoTable::Create(pdesc, fragment->GetTrafAtom(t->track->GetId()), cipherType, *t->stream,
                                    fragment->GetMoofOffset(), table);
    const QString mimeType =
        t->type == AP4_Track::TYPE_VIDEO ? QStringLiteral("video/mp4") : QStringLiteral("audio/mp4");
    SampleDecrypterFactory* factory = g_factory.loadAcquire();
    if (!factory) {
        KLOG(Error, Dash) << Q_FUNC_INFO << "no content protection client to decrypt" << mimeType;
        // The table normally goes to the factory; with none installed it must be freed here.
        delete table;
        return;
    }
    // A new decrypter gets whatever box is in force. An existing one gets the box only if it
    // changed, null meaning that it keeps its keys.
    if (!t->decrypter) {
        t->decrypter = factory->createDecrypter(parser ? parser->documentUrl() : QUrl(), mimeType, table, t->pssh);
    } else {
        factory->resetSampleInfoTable(t->decrypter, mimeType, table, psshChanged ? t->pssh : nullptr);
    }
}

int Priv::decryptSample(Track* t, const AP4_DataBuffer& in, AP4_DataBuffer& out) {
    if (!t->decrypter) {
        KLOG(Error, Dash) << Q_FUNC_INFO << "Failed to create AP4_SampleDecrypter!";
        return AP4_ERROR_INTERNAL;
    }
    // The reader has already moved past the sample being decrypted: after the fragment's first
    // sample its index is 1, and the table entry needed is 0.
    t->decrypter->SetSampleIndex(t->reader->GetSampleIndex() - 1);
    const AP4_Result result = t->decrypter->DecryptSampleData(in, out, nullptr);
    if (result != AP4_SUCCESS) {
        KLOG(Error, Dash) << Q_FUNC_INFO << "DecryptSampleData failed" << ap4ResultName(result) << "for track"
                          << trackTypeName(t->type);
    }
    return result;
}

} // namespace Kestrel
