#pragma once

// What the network tests share: numbered transport packets, hand-made IPv4/UDP datagrams and a multicast injector
// that keeps the transport stream it is given.
#include "kestrel/spyprotocol.h"
#include "kestrel/statisticsdelegate.h"
#include "network/injectormulticast.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QMutex>
#include <QString>
#include <QTemporaryFile>

#include <cstring>
#include <mutex>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace Kestrel {
namespace TestSupport {

/// `packets` transport packets numbered from `first`, so that a lost, doubled or reordered packet shows.
inline QByteArray numberedPackets(quint32 first, int packets) {
    QByteArray out;
    for (quint32 i = first; i < first + quint32(packets); ++i) {
        QByteArray packet(188, char(0xFF));
        packet[0] = 0x47;
        packet[1] = 0x01;
        packet[3] = char(0x10 | (i & 0x0F));
        std::memcpy(packet.data() + 4, &i, sizeof i);
        out += packet;
    }
    return out;
}

/// An IPv4/UDP datagram as a raw socket sends and receives it (addresses in host order, no checksums).
inline QByteArray ipv4Udp(quint16 id, quint32 source, quint32 destination, quint16 port, const QByteArray& payload) {
    QByteArray p(28, '\0');
    const int total = p.size() + payload.size();
    p[0] = 0x45;
    p[2] = char(total >> 8);
    p[3] = char(total);
    p[4] = char(id >> 8);
    p[5] = char(id);
    p[8] = 1;
    p[9] = 17;
    for (int i = 0; i < 4; ++i) {
        p[12 + i] = char(source >> (24 - 8 * i));
        p[16 + i] = char(destination >> (24 - 8 * i));
    }
    p[20] = char(0x30);
    p[21] = char(0x39);
    p[22] = char(port >> 8);
    p[23] = char(port);
    const int udp = 8 + payload.size();
    p[24] = char(udp >> 8);
    p[25] = char(udp);
    return p + payload;
}

/// Standard error, where error lines go, sent to a file until destroyed.
class StderrCapture {
public:
    StderrCapture() {
        m_file.open();
        m_saved = ::dup(2);
        ::dup2(m_file.handle(), 2);
    }
    ~StderrCapture() {
        ::dup2(m_saved, 2);
        ::close(m_saved);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    /// How often `text` was written so far.
    int count(const char* text) const {
        QFile file(m_file.fileName());
        file.open(QIODevice::ReadOnly);
        return file.readAll().count(text);
    }

private:
    QTemporaryFile m_file;
    int m_saved = -1;
};

/// A tmpfs mounted on `dir` that only this test's process sees: the process first leaves the host's mount
/// namespace, and its mounts stop propagating. `ok()` is false where that is not allowed (not root).
class PrivateMount {
public:
    PrivateMount(const QString& dir, const char* options, unsigned long flags = 0)
        : m_path(QFile::encodeName(dir)) {
        static const bool isolated =
            ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        m_ok = isolated && ::mount("tmpfs", m_path.constData(), "tmpfs", flags, options) == 0;
    }
    ~PrivateMount() {
        if (m_ok)
            ::umount2(m_path.constData(), MNT_DETACH);
    }
    PrivateMount(const PrivateMount&) = delete;
    PrivateMount& operator=(const PrivateMount&) = delete;

    bool ok() const { return m_ok; }

private:
    QByteArray m_path;
    bool m_ok = false;
};

/// The application's statistics delegate, installed until destroyed: it keeps every record the reporter posts. The
/// reporter goes with it, so that the next test starts from an unstarted one.
class StatisticsCollector : public StatisticsDelegate {
public:
    StatisticsCollector() { StatisticsDelegate::registerDelegate(this); }
    ~StatisticsCollector() override {
        StatisticsDelegate::registerDelegate(nullptr);
        SpyProtocol::destroy();
    }
    StatisticsCollector(const StatisticsCollector&) = delete;
    StatisticsCollector& operator=(const StatisticsCollector&) = delete;

    void postMediaStats(MediaStatsData* record) override {
        QMutexLocker guard(&m_lock);
        m_records.append(*record);
        delete record;
    }
    /// The records posted since the last call, oldest first.
    QList<MediaStatsData> take() {
        QMutexLocker guard(&m_lock);
        QList<MediaStatsData> r;
        r.swap(m_records);
        return r;
    }

    /// Starts the reporter with an identity of its own (no interface is read).
    static bool startReporter(SpyProtocol* spy) {
        return spy->start_spy(QHostAddress::LocalHost, 9999, QStringLiteral("7"), QStringLiteral("account"),
                              QHostAddress(QStringLiteral("10.0.0.9")), QStringLiteral("00:1A:2B:3C:4D:5E"));
    }

private:
    QMutex m_lock;
    QList<MediaStatsData> m_records;
};

/// A multicast injector whose transport stream is kept instead of demultiplexed; PLC records are taken apart as
/// the transport-stream layer does.
class CapturingMulticast : public InjectorMulticast {
public:
    explicit CapturingMulticast(const QString& timeShiftDir = QString())
        : InjectorMulticast(nullptr, !timeShiftDir.isEmpty(), timeShiftDir, 0) {}
    ~CapturingMulticast() override { stop(); }

    /// A deep copy: the injecting thread goes on appending to the original.
    QByteArray received() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return QByteArray(m_received.constData(), m_received.size());
    }

    using InjectorMulticast::preprocessIncomingData;

protected:
    bool processData(unsigned char* data, unsigned int size) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (size > 0 && data[0] == 0x47) {
            m_received.append(reinterpret_cast<const char*>(data), int(size));
            return true;
        }
        unsigned int at = 0;
        while (size - at >= 9 && data[at] == 0xB8) {
            quint16 offset;
            quint32 length;
            std::memcpy(&offset, data + at + 2, 2);
            std::memcpy(&length, data + at + 4, 4);
            if (length > size - at - 8 || offset >= length)
                break;
            m_received.append(reinterpret_cast<const char*>(data + at + 8 + offset), int(length - offset));
            at = (at + 8 + length + 3) & ~3u;
        }
        return true;
    }

private:
    mutable std::mutex m_mutex;
    QByteArray m_received;
};

} // namespace TestSupport
} // namespace Kestrel
