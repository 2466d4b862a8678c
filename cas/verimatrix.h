#pragma once

#include <QMap>
#include <QMutex>
#include <QObject>
#include <QVariant>
#include <QVector>

#include <memory>

namespace Kestrel {

/// A control word, one byte per element.
using CasKeyValue = QVector<int>;

class VmmClient;
struct VmmCommand;

/// The IPTV descrambler whose work the descrambling daemon does: every operation becomes one command to it over a
/// 64 KiB shared buffer.
///
/// Threads: `init` and `term` come from the application's thread, the data operations from injecting threads; each
/// whole operation (copy in, exchange, copy out) runs under one lock, so they never interleave. A data operation
/// blocks for at most one connection attempt and two 2-second waits.
class Verimatrix : public QObject {
    Q_OBJECT
public:
    static constexpr int kCaSystemId = 0x5601;
    static constexpr int kBufferSize = 65536;

    static Verimatrix* instance();
    static void destroyInstance();
    ~Verimatrix() override;

    /// Attaches the shared buffer and tries to reach the daemon; the map is not read. True once the buffer is
    /// attached, even when the daemon is not there yet.
    bool init(const QMap<QString, QVariant>& params);
    /// Closes the daemon connection; the buffer stays and the next command reconnects.
    void term();
    /// Whether the shared buffer is attached.
    bool enabled() const;
    /// The CA system id of this system in CA descriptors.
    int caSystemId() const { return kCaSystemId; }
    /// Tells the daemon that a new CA stream starts; its answer is not used.
    bool startNewStream();
    /// Descrambles `length` bytes in place; without an answer they stay as they were. True for result code 0.
    bool decrypt(quint8* data, int length);
    /// Whether the 188-byte packet is one that carries this system's keys.
    bool isControlPacket(quint8* packet) const;
    /// Whether the daemon holds the key of the current stream.
    bool isStreamKeyReady() const;
    /// No effect; true.
    bool setECM(quint16 pid, const quint8* data, int length);
    /// No effect; true.
    bool createContext();
    /// True when the local date lies in 2011 or later.
    bool isValidCurrentDate();
    /// Removes the daemon's persistent key store.
    static void clearPersistentStorage();
    /// Emits `controlWord`.
    void cwCallback(int keyType, int oddEven, const QVector<int>& key);

signals:
    void initialized();
    void controlWord(int keyType, int oddEven, CasKeyValue key);

public slots:
    void timeOut();

protected:
    void connectNotify(const QMetaMethod&) override {}
    void disconnectNotify(const QMetaMethod&) override {}

private:
    Verimatrix();
    bool askYesNo(VmmCommand& command, const char* query, const char* signature) const;

    mutable QMutex m_mutex; ///< guards the client and its buffer for a whole operation
    std::unique_ptr<VmmClient> m_client;
};

} // namespace Kestrel
