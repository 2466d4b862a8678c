#pragma once
// Decrypts one common-encryption protected elementary stream of a transport stream: reassembles the PES payload from
// the stream's packets, cuts it into access units at the offsets its ECMs announce, maps each unit's clear and
// scrambled packet payload into subsamples, has the Widevine manager decrypt it with the key id and IV of its ECM
// entry, and hands the PES header (with the first unit of each PES packet) and the clear bytes to its listeners.
// Thread: the injector's demultiplexing thread; no lock.

#include "cas/cencsignalling.h"
#include "core/delegate.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSharedPointer>
#include <QString>

namespace Cenc {

class Decryptor {
public:
    using Listener = Kestrel::Function<void(const QByteArray&)>;

    /// A decryptor for a CA descriptor body (after tag and length); null when it does not parse, names no DRM
    /// system or an algorithm other than AES-CTR.
    static QSharedPointer<Decryptor> createFromDescriptor(const quint8* data, int length);

    bool setDescriptor(const quint8* data, int length);
    quint16 ecmPid() const { return m_descriptor.CA_PID; }
    quint16 psshPid() const { return m_system.pssh_pid; }
    /// The box for which keys were requested, used to request them again.
    void setPSSH(const QString& mime, const QByteArray& pssh);
    /// The ECM at the first payload byte of one packet; true when it replaced the current one.
    bool setECM(const quint8* data, int length);
    /// One 188-byte packet of the protected PID; listeners are called from inside. False when an access unit was
    /// dropped.
    bool decrypt(const unsigned char* packet, int length);
    bool isSync();
    bool decryptSample();
    /// Back to waiting for an ECM and an access-unit start.
    void cleanUp();

    /// Listeners of clear access units by owner; the bytes are valid during the call only.
    QMap<void*, Listener> sampleDecrypted;

    /// The largest access unit collected; beyond it the unit is dropped.
    static constexpr int kMaxSampleBytes = 8 * 1024 * 1024;
    static constexpr int kTsPacketSize = 188;

private:
    QByteArray keyIdOf(const AU& au) const;

    Descriptor m_descriptor;
    System m_system;
    QSharedPointer<ECM> m_ecm;
    bool m_synchronised = false;
    QList<quint64> m_pendingOffsets;
    QByteArray m_keyId;
    QByteArray m_iv;
    qint32 m_syncOffset = 0;
    quint32 m_pesPayloadCount = 0;
    qint64 m_pts = 0;
    QByteArray m_pesHeader;
    QByteArray m_sample;
    qint32 m_clearCount = 0;
    qint32 m_scrambledCount = 0;
    QList<QPair<int, int>> m_subsamples;
    QString m_mime;
    QByteArray m_pssh;
};

} // namespace Cenc
