/*
 * Turns the 188-byte packets of one protected stream into decrypted access units. An accepted ECM
 * supplies the byte offsets, key ids and IVs; decrypt() counts PES payload, waits through isSync()
 * for the first offset, then collects bytes in m_sample and tallies clear and scrambled runs. When
 * the count reaches the next offset, decryptSample() closes the unit, sends it through the
 * Widevine manager and calls the listeners, while bytes past the cut stay for the next unit.
 * Packets have no effect until setECM() has succeeded, and setPSSH() must have stored the box with
 * which a failed decrypt asks for keys again.
 */
#include "cas/cencdecryptor.h"

#include "cas/widevine.h"
#include "core/log.h"

using Kestrel::Widevine;

namespace Cenc {

namespace {

constexpr int kTsHeaderSize = 4;
constexpr int kPesFixedHeaderSize = 9;
constexpr int kPtsSize = 5;
constexpr quint32 kAesCtr = 1;

// Joins the 33-bit timestamp from its pieces of 3, 8, 7, 8 and 7 bits, masking or shifting out the
// marker bits between them. The bytes 21 00 05 BF 21 (hex) give 65536 + 24448 + 16 = 90000, one
// second at 90 kHz.
qint64 readPts(const unsigned char* p) {
    return (qint64(p[0] & 0x0E) << 29) | (qint64(p[1]) << 22) | (qint64(p[2] & 0xFE) << 14) | (qint64(p[3]) << 7) |
           (p[4] >> 1);
}

QString pairsText(const QList<QPair<int, int>>& pairs) {
    QStringList items;
    for (const auto& pair : pairs)
        items << QStringLiteral("(%1, %2)").arg(pair.first).arg(pair.second);
    return items.join(QLatin1Char(' '));
}

} // namespace

QSharedPointer<Decryptor> Decryptor::createFromDescriptor(const quint8* data, int length) {
    // Each descriptor gets a new object, because the parser appends to the list of systems and
    // does not clear it.
    auto decryptor = QSharedPointer<Decryptor>::create();
    if (!decryptor->setDescriptor(data, length))
        return {};
    return decryptor;
}

bool Decryptor::setDescriptor(const quint8* data, int length) {
    if (!m_descriptor.deserialize(data, length)) {
        KLOG(Warning, Cas) << Q_FUNC_INFO << "Could not deserialize Cenc descriptor";
        return false;
    }
    // Without a system entry there is no PID for the protection-system boxes, so no keys could ever come.
    if (m_descriptor.systems.isEmpty()) {
        KLOG(Warning, Cas) << Q_FUNC_INFO << "Could not deserialize Cenc descriptor: it names no DRM system";
        return false;
    }
    // With several systems listed the last one counts, and psshPid() reports its PID.
    m_system = m_descriptor.systems.last();
    m_descriptor.dumpInfo();
    if (m_descriptor.encryption_algorithm != kAesCtr) {
        KLOG(Warning, Cas) << Q_FUNC_INFO << "Unsupported encryption scheme";
        return false;
    }
    return true;
}

void Decryptor::setPSSH(const QString& mime, const QByteArray& pssh) {
    m_mime = mime;
    m_pssh = pssh;
}

// Falls back to the default key id of m_ecm, so `au` must belong to that ECM. The bytes are
// copied, which lets a unit keep its key after the ECM is replaced.
QByteArray Decryptor::keyIdOf(const AU& au) const {
    const KeyId& id = au.key_id_flag ? au.key_id : m_ecm->defaultKeyId;
    return QByteArray(reinterpret_cast<const char*>(id.data()), KeyIdSize);
}

bool Decryptor::setECM(const quint8* data, int length) {
    auto ecm = QSharedPointer<ECM>::create();
    if (!ecm->deserialize(data, length)) {
        KLOG(Warning, Cas) << Q_FUNC_INFO << "Could not deserialize ECM";
        // The unit being collected can no longer be cut right: start over at the next ECM.
        cleanUp();
        return false;
    }
    if (ecm->access_units.isEmpty())
        return false;
    // One entry without a valid key refuses the whole ECM and leaves the current ECM and its
    // offsets in force. The default is taken from the new ECM here; keyIdOf() would still read the
    // old one.
    for (const QSharedPointer<AU>& au : ecm->access_units) {
        const KeyId& id = au->key_id_flag ? au->key_id : ecm->defaultKeyId;
        if (!Widevine::instance()->isKeyValid(id.data(), KeyIdSize))
            return false;
    }
    // Only the offsets and the ECM change. The sample, m_keyId and m_iv stay, so a unit in
    // progress is finished with the key and IV it began with.
    m_pendingOffsets.clear();
    for (const QSharedPointer<AU>& au : ecm->access_units)
        m_pendingOffsets.append(au->au_byte_offset);
    m_ecm = ecm;
    return true;
}

bool Decryptor::isSync() {
    if (m_synchronised)
        return true;
    // Offsets are in m_pendingOffsets only while m_ecm is set, so the dereference below needs no
    // test of its own.
    if (m_pendingOffsets.isEmpty() || m_pendingOffsets.first() > m_pesPayloadCount)
        return false;
    const AU& first = *m_ecm->access_units.first();
    m_keyId = keyIdOf(first);
    m_iv = QByteArray(reinterpret_cast<const char*>(first.initialization_vector.get()), MaxIvSize);
    m_syncOffset = qint32(first.au_byte_offset);
    m_pendingOffsets.removeFirst();
    m_synchronised = true;
    return true;
}

bool Decryptor::decrypt(const unsigned char* packet, int length) {
    if (!m_ecm)
        return true;
    if (!packet || length != kTsPacketSize)
        return true;
    int payloadStart = kTsHeaderSize;
    // The length byte of the adaptation field does not count itself, hence the extra 1: a length
    // of 7 puts the payload at byte 12. A length of 183 gives 188, which is a packet without
    // payload and passes the check below.
    if (packet[3] & 0x20)
        payloadStart += 1 + packet[4];
    const bool unitStart = packet[1] & 0x40;
    int headerSize = 0;
    // Byte 8 of the PES header holds the length of the optional fields: 5 makes a header of 14
    // bytes. If the fixed part does not fit, the size stays 0 and the check below drops the
    // packet.
    if (unitStart && payloadStart + kPesFixedHeaderSize <= length)
        headerSize = kPesFixedHeaderSize + packet[payloadStart + 8];
    // Lengths from the packet must stay inside it; a packet that lies about them is dropped and the stream found
    // again at the next ECM.
    if (payloadStart > length ||
        (unitStart && (headerSize < kPesFixedHeaderSize + kPtsSize || payloadStart + headerSize > length))) {
        KLOG(Warning, Cas) << Q_FUNC_INFO << "packet with impossible lengths dropped";
        cleanUp();
        return true;
    }
    // The count restarts with each PES packet because the ECM offsets are relative to its payload.
    // A first packet with a 14-byte header brings 170 bytes, and a full one after it raises the
    // count to 354.
    const int payloadBytes = length - payloadStart - headerSize;
    if (unitStart)
        m_pesPayloadCount = quint32(payloadBytes);
    else
        m_pesPayloadCount += quint32(payloadBytes);

    if (!isSync())
        return true;
    int taken = payloadBytes;
    if (m_syncOffset > 0) {
        // Drops the bytes before the first unit. With offset 200 and counts of 170 and then 354,
        // synchronisation comes at the second packet and its last 154 bytes are taken.
        taken = qBound(0, int(qint64(m_pesPayloadCount) - m_syncOffset), payloadBytes);
        m_syncOffset = 0;
    }
    // A pair is a clear run followed by a scrambled one, so it is closed only when a clear packet
    // follows scrambled ones. Clear 100, scrambled 184 and 184, then clear 50 yields the pair
    // (100, 368) and a new clear run of 50.
    if (packet[3] & 0xC0) {
        m_scrambledCount += taken;
    } else if (m_scrambledCount > 0) {
        m_subsamples.append({m_clearCount, m_scrambledCount});
        m_scrambledCount = 0;
        m_clearCount = taken;
    } else {
        m_clearCount += taken;
    }
    m_sample.append(reinterpret_cast<const char*>(packet) + length - taken, taken);
    if (m_sample.size() > kMaxSampleBytes) {
        KLOG(Warning, Cas) << Q_FUNC_INFO << "access unit beyond" << kMaxSampleBytes << "bytes dropped";
        cleanUp();
        return false;
    }

    // Every unit whose start this packet reaches is complete; short (audio) units may end several to a packet.
    while (!m_pendingOffsets.isEmpty() && m_pendingOffsets.first() <= m_pesPayloadCount) {
        // Must come before takeFirst(), since decryptSample() finds the cut from the first pending
        // offset.
        if (!decryptSample())
            return false;
        const quint64 reached = m_pendingOffsets.takeFirst();
        for (const QSharedPointer<AU>& au : m_ecm->access_units) {
            if (au->au_byte_offset == reached) {
                m_keyId = keyIdOf(*au);
                m_iv = QByteArray(reinterpret_cast<const char*>(au->initialization_vector.get()), MaxIvSize);
            }
        }
    }
    // Stored after the loop, so a unit that this packet completes goes out with the earlier
    // timestamp and header.
    if (unitStart) {
        // The length check above demands at least 14 header bytes, so the five bytes read here lie
        // inside the packet.
        m_pts = readPts(packet + payloadStart + kPesFixedHeaderSize);
        m_pesHeader = QByteArray(reinterpret_cast<const char*>(packet) + payloadStart, headerSize);
    }
    return true;
}

bool Decryptor::decryptSample() {
    if (m_sample.isEmpty())
        return true;
    const qint64 reached = m_pendingOffsets.isEmpty() ? m_pesPayloadCount : qint64(m_pendingOffsets.first());
    // Bytes already collected for the next unit: with a count of 450 and an offset of 400, 50
    // bytes are carried over.
    const int carried = int(qMax<qint64>(0, qint64(m_pesPayloadCount) - reached));
    if (m_clearCount > 0 || m_scrambledCount > 0) {
        if (carried == 0) {
            m_subsamples.append({m_clearCount, m_scrambledCount});
            m_clearCount = 0;
            m_scrambledCount = 0;
        } else if (m_scrambledCount > 0) {
            // The cut falls in the run still being counted. Counts of 100 clear and 184 scrambled
            // with 50 carried give the pair (100, 134), and 50 scrambled bytes open the next unit.
            m_subsamples.append({m_clearCount, m_scrambledCount - carried});
            m_scrambledCount = carried;
            m_clearCount = 0;
        } else {
            m_subsamples.append({m_clearCount - carried, 0});
            m_clearCount = carried;
        }
    }
    const int size = m_sample.size() - carried;
    qint64 mapped = 0;
    bool negative = false;
    for (const auto& pair : m_subsamples) {
        mapped += qint64(pair.first) + pair.second;
        negative |= pair.first < 0 || pair.second < 0;
    }
    // The pairs must cover the unit exactly; a carry longer than the last run shows up as a
    // negative length.
    if (m_keyId.size() != KeyIdSize || m_iv.size() != MaxIvSize || carried > m_sample.size() || mapped != size ||
        negative || m_subsamples.isEmpty()) {
        KLOG(Warning, Cas) << Q_FUNC_INFO << "Decrypt buffer may be corrupted! "
                           << "subsamples" << pairsText(m_subsamples) << "data size" << m_sample.size() << "skip"
                           << carried << "iv size" << m_iv.size() << "pts" << m_pts << "key id size" << m_keyId.size();
        cleanUp();
        return false;
    }

    Widevine::SampleBuffer buffer;
    buffer.setSubsamples(m_subsamples);
    // Only the first `size` bytes are passed, as the carried tail belongs to the next unit with
    // its own IV.
    buffer.setData(reinterpret_cast<const unsigned char*>(m_sample.constData()), 0, size);
    buffer.setIV(reinterpret_cast<const unsigned char*>(m_iv.constData()), MaxIvSize);
    buffer.setTimestamp(m_pts);
    buffer.setKeyId(reinterpret_cast<const unsigned char*>(m_keyId.constData()), KeyIdSize);
    Widevine* manager = Widevine::instance();
    QByteArray clear;
    if (!manager->decrypt(buffer, &clear)) {
        KLOG(Warning, Cas) << Q_FUNC_INFO << "Widevine decrypt failed. try to re-request key";
        // One retry: the stored box is invalidated, keys are requested for it again and the same
        // buffer is tried once more.
        manager->invalidatePssh(m_pssh);
        manager->requestKeys(m_mime, reinterpret_cast<const unsigned char*>(m_pssh.constData()), m_pssh.size());
        if (!manager->decrypt(buffer, &clear)) {
            // Nothing goes out for a unit that stayed scrambled; the stream goes on with the next one.
            m_sample = m_sample.right(carried);
            m_subsamples.clear();
            return false;
        }
    }
    // A unit that failed has returned before this point, so its header waits for the next unit
    // that decrypts, unless a new PES packet replaces it.
    if (!m_pesHeader.isEmpty()) {
        clear.prepend(m_pesHeader);
        m_pesHeader.clear();
    }
    // The loop walks the member map itself; a listener that removed its own entry would invalidate
    // the iterator in use.
    for (auto it = sampleDecrypted.begin(); it != sampleDecrypted.end(); ++it)
        it.value()(clear);
    m_sample = m_sample.right(carried);
    m_subsamples.clear();
    return true;
}

// Dropping m_ecm makes decrypt() ignore packets until setECM() succeeds again. The descriptor, the
// stored box, the payload count and the last timestamp are kept.
void Decryptor::cleanUp() {
    m_sample.clear();
    m_subsamples.clear();
    m_pesHeader.clear();
    m_pendingOffsets.clear();
    m_keyId.clear();
    m_iv.clear();
    m_clearCount = 0;
    m_scrambledCount = 0;
    m_syncOffset = 0;
    m_ecm.reset();
    m_synchronised = false;
}

} // namespace Cenc
