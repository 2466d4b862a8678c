#pragma once
// The common-encryption streams of a transport-stream injector: a decryptor for the selected video and audio stream
// when its PMT entry carries the CA descriptor of common encryption, the ECMs of its CA PID, and the protection-system
// boxes of its DRM system's PID, for which keys are requested once per box. The protected stream's packets are
// decrypted into PES bytes that go to the injector's listener in place of the packets.
// Thread: the injecting thread; only the stop flag is touched from the stopping thread.

#include "cas/cencdecryptor.h"
#include "cas/cencsignalling.h"
#include "injectors/ts/psi.h"
#include "injectors/ts/tsdemuxer.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMultiHash>

#include <atomic>

namespace Kestrel {

class CencStreams {
public:
    /// How much of a protection-system box is gathered at most.
    static constexpr int kMaxBoxBytes = 64 * 1024;
    /// The pause before a box whose key request failed is tried again.
    static constexpr int kRetryPauseMs = 2000;

    ~CencStreams();

    /// Remembers the common-encryption descriptors of the program's streams.
    void setProgram(const Ts::Pmt& pmt);
    /// Makes the decryptors of the selected streams again and selects their PIDs for packets; a stream without the
    /// descriptor is left as it is. `video` and `audio` receive the clear PES bytes.
    void select(quint16 videoPid, quint16 audioPid, Ts::TsDemuxer& demuxer, const Cenc::Decryptor::Listener& video,
                const Cenc::Decryptor::Listener& audio);
    bool protects(quint16 pid) const { return m_streams.contains(pid); }
    /// Whether the program map gives `pid` the descriptor of common encryption.
    bool describes(quint16 pid) const { return m_descriptors.contains(pid); }
    /// Whether `select` has to run for this selection.
    bool selectionChanged(quint16 videoPid, quint16 audioPid) const {
        return m_programChanged || videoPid != m_videoPid || audioPid != m_audioPid;
    }
    /// True when the packet belonged to a protected stream, its ECMs or its boxes, and was taken here.
    bool takePacket(const std::uint8_t* packet, const Ts::PacketHeader& header);
    /// After a seek, a flush or lost packets: every decryptor starts over at the next ECM.
    void cleanUp();
    /// Why the keys of a protected stream could not be had (the licence refused, say); empty while none was refused.
    /// Its samples cannot be decrypted: the play cannot go on.
    const QString& keyFailure() const { return m_keyFailure; }

    /// Set by the stopping thread before the injecting thread is joined; key requests of this injector end.
    void beginStop();
    /// After the join: the flag is withdrawn from the key manager.
    void endStop();

private:
    struct Stream {
        QSharedPointer<Cenc::Decryptor> decryptor;
        QString mime;
        QSharedPointer<Cenc::PSSH> lastBox;
        QElapsedTimer lastFailure;
    };

    void releaseSelection(Ts::TsDemuxer& demuxer);
    void takeBoxBytes(quint16 psshPid, const std::uint8_t* payload, int size, bool unitStart);

    QHash<quint16, QByteArray> m_descriptors; ///< elementary PID -> CA descriptor body of common encryption
    QHash<quint16, Stream> m_streams;         ///< protected elementary PID
    QMultiHash<quint16, quint16> m_ecmPids;   ///< ECM PID -> elementary PID
    QMultiHash<quint16, quint16> m_psshPids;  ///< box PID -> elementary PID; audio and video may share one
    QHash<quint16, QByteArray> m_gathered;    ///< box PID -> payload since the last unit start
    quint16 m_videoPid = 0xFFFF;
    quint16 m_audioPid = 0xFFFF;
    bool m_stopping = false; ///< registered with the key manager during a stop; written and read atomically
    std::atomic<bool> m_anyProtected{false};
    bool m_programChanged = false;
    QString m_keyFailure;
};

} // namespace Kestrel
