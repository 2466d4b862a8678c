/*
 * Sends the packets of protected streams to one decryptor per stream and asks the key manager for
 * their keys. `setProgram` stores the CA descriptors by elementary PID, `select` builds decryptors
 * from them and opens the elementary, ECM and box PIDs in the demuxer, and `takePacket` then looks
 * a packet's PID up in the three maps that result. A box may span packets, so `takeBoxBytes`
 * gathers payload until it parses. The address of `m_stopping` stands for this object at the key
 * manager: key requests, refusals and the abort between `beginStop` and `endStop` are all tied to
 * it.
 */
#include "injectors/cencstreams.h"

#include "cas/widevine.h"
#include "core/log.h"

namespace Kestrel {

namespace {

// The same value that `m_videoPid` and `m_audioPid` start with; a transport-stream PID has 13 bits
// and cannot reach it.
constexpr quint16 kNoPid = 0xFFFF;

} // namespace

CencStreams::~CencStreams() {
    // Stays true once a decryptor was made, even after `releaseSelection` emptied `m_streams`, so
    // an earlier selection is still tidied up.
    if (!m_anyProtected)
        return;
    // The flag is a member: its address must not stay registered once this object is gone.
    Widevine::instance()->withdrawAbortFlag(&m_stopping);
    Widevine::instance()->forgetRefusals(&m_stopping); // the play is over: the next one asks again
}

void CencStreams::setProgram(const Ts::Pmt& pmt) {
    const QHash<quint16, QByteArray> before = m_descriptors;
    m_descriptors.clear();
    for (const Ts::ElementaryStream& es : pmt.streams) {
        // With two matching descriptors on one PID the later one replaces the earlier.
        for (const Ts::CaDescriptor& ca : es.ca) {
            // Descriptors of other systems are for other clients; their packets stay as they are.
            if (ca.systemId == Cenc::CaSystemId)
                m_descriptors.insert(es.pid, ca.body);
        }
    }
    m_programChanged = m_descriptors != before;
}

// The demuxer is told first, while the maps still hold the old PIDs. Dropping `m_gathered` keeps
// half a box of the old selection from being joined to bytes of the new one. The elementary PIDs
// keep their mode here.
void CencStreams::releaseSelection(Ts::TsDemuxer& demuxer) {
    for (auto it = m_ecmPids.begin(); it != m_ecmPids.end(); ++it)
        demuxer.setPidMode(it.key(), Ts::TsDemuxer::Ignore);
    for (auto it = m_psshPids.begin(); it != m_psshPids.end(); ++it)
        demuxer.setPidMode(it.key(), Ts::TsDemuxer::Ignore);
    m_streams.clear();
    m_ecmPids.clear();
    m_psshPids.clear();
    m_gathered.clear();
}

void CencStreams::select(quint16 videoPid, quint16 audioPid, Ts::TsDemuxer& demuxer,
                         const Cenc::Decryptor::Listener& video, const Cenc::Decryptor::Listener& audio) {
    releaseSelection(demuxer);
    // Cleared whether or not a decryptor can be made, so an unusable descriptor does not make
    // `selectionChanged` ask for `select` again and again.
    m_programChanged = false;
    m_videoPid = videoPid;
    m_audioPid = audioPid;
    const struct {
        quint16 pid;
        const char* found;
        const char* mime;
        const Cenc::Decryptor::Listener& listener;
    } selected[] = {{videoPid, "selected video pid has CAS descriptor", "video/mp4", video},
                    {audioPid, "selected audio pid has CAS descriptor", "audio/mp4", audio}};
    for (const auto& s : selected) {
        if (s.pid == kNoPid || !m_descriptors.contains(s.pid))
            continue;
        KLOG(Info, Injector) << s.found;
        const QByteArray& body = m_descriptors[s.pid];
        auto decryptor =
            Cenc::Decryptor::createFromDescriptor(reinterpret_cast<const quint8*>(body.constData()), body.size());
        if (!decryptor)
            continue;
        decryptor->sampleDecrypted.insert(this, s.listener);
        m_streams.insert(s.pid, {decryptor, QLatin1String(s.mime), {}, {}});
        // Two streams may name the same PID. Video 256 and audio 257 with ECM PID 512 give two
        // entries under 512, and `takePacket` feeds both decryptors.
        m_ecmPids.insert(decryptor->ecmPid(), s.pid);
        m_psshPids.insert(decryptor->psshPid(), s.pid);
        demuxer.setPidMode(s.pid, Ts::TsDemuxer::DeliverPackets);
        demuxer.setPidMode(decryptor->ecmPid(), Ts::TsDemuxer::DeliverPackets);
        demuxer.setPidMode(decryptor->psshPid(), Ts::TsDemuxer::DeliverPackets);
    }
    m_anyProtected = m_anyProtected || !m_streams.isEmpty();
}

bool CencStreams::takePacket(const std::uint8_t* packet, const Ts::PacketHeader& header) {
    // Key requests made from here (for a box, or again for a refused unit) end only with this injector's stop.
    const Widevine::AbortScope owner(&m_stopping);
    const quint16 pid = header.pid;
    const std::uint8_t* payload = packet + header.payloadOffset;
    // A packet without payload counts as 0 bytes: it is still reported as taken, but no ECM or box
    // data is read from it.
    const int size = header.hasPayload ? int(header.payloadSize()) : 0;
    bool taken = false;
    for (auto it = m_ecmPids.find(pid); it != m_ecmPids.end() && it.key() == pid; ++it) {
        if (size > 0)
            m_streams[it.value()].decryptor->setECM(payload, size);
        taken = true;
    }
    if (m_psshPids.contains(pid)) {
        takeBoxBytes(pid, payload, size, header.payloadUnitStart);
        taken = true;
    }
    auto stream = m_streams.find(pid);
    if (stream != m_streams.end()) {
        // The decryptor gets the whole packet with its header here, while `setECM` gets the
        // payload only.
        stream->decryptor->decrypt(packet, Cenc::Decryptor::kTsPacketSize);
        taken = true;
    }
    return taken;
}

void CencStreams::takeBoxBytes(quint16 psshPid, const std::uint8_t* payload, int size, bool unitStart) {
    QByteArray& gathered = m_gathered[psshPid];
    if (unitStart)
        gathered.clear();
    if (size <= 0)
        return;
    if (gathered.size() + size > kMaxBoxBytes) {
        gathered.clear();
        return;
    }
    gathered.append(reinterpret_cast<const char*>(payload), size);
    auto box = QSharedPointer<Cenc::PSSH>::create();
    if (!box->deserialize(reinterpret_cast<const quint8*>(gathered.constData()), gathered.size()))
        return; // not complete yet
    // The payload may run on past the box: with 184 bytes gathered and a `box_size` of 120, only
    // the first 120 are passed on.
    const QByteArray whole = gathered.left(int(box->box_size));
    for (auto it = m_psshPids.find(psshPid); it != m_psshPids.end() && it.key() == psshPid; ++it) {
        Stream& stream = m_streams[it.value()];
        if (stream.lastBox && stream.lastBox->isEqual(box))
            continue;
        // The timer is valid only after a failed request; `elapsed` has no defined result on an
        // invalid one, so the order of the two tests matters.
        if (stream.lastFailure.isValid() && stream.lastFailure.elapsed() < kRetryPauseMs)
            continue;
        const int result = Widevine::instance()->requestKeys(
            stream.mime, reinterpret_cast<const unsigned char*>(whole.constData()), whole.size());
        // Only a box whose keys came is remembered, so that a failure is tried again after the pause.
        if (result == 0) {
            stream.lastBox = box;
            stream.lastFailure.invalidate();
        } else {
            stream.lastFailure.start();
            // Refused for good within this play (not ended by its stop): what it protects cannot be decrypted.
            const QString why = Widevine::instance()->keyFailure();
            // The first reason is kept until `endStop`; later failures do not replace it.
            if (!why.isEmpty() && m_keyFailure.isEmpty())
                m_keyFailure = why;
        }
        stream.decryptor->setPSSH(stream.mime, whole);
    }
}

void CencStreams::cleanUp() {
    for (Stream& stream : m_streams)
        stream.decryptor->cleanUp();
}

void CencStreams::beginStop() {
    if (!m_anyProtected)
        return;
    // Raised before it is registered, so the key manager never gets the address of a flag that is
    // still false.
    __atomic_store_n(&m_stopping, true, __ATOMIC_RELEASE);
    Widevine::instance()->setAbortFlag(&m_stopping);
}

void CencStreams::endStop() {
    if (!m_anyProtected)
        return;
    // Withdrawn before it is lowered at the end, the reverse of `beginStop`. Clearing the refusals
    // and the failure text as well lets the object serve another play.
    Widevine::instance()->withdrawAbortFlag(&m_stopping);
    Widevine::instance()->forgetRefusals(&m_stopping);
    m_keyFailure.clear();
    __atomic_store_n(&m_stopping, false, __ATOMIC_RELEASE);
}

} // namespace Kestrel
