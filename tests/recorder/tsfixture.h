#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <csignal>
#include <sys/resource.h>

namespace Kestrel {
namespace TestSupport {

constexpr int kTsPacket = 188;

/// One transport packet of `pid`; with `pcr` >= 0 an adaptation field carries that PCR base (90 kHz). The payload
/// is `fill` repeated.
QByteArray tsPacket(quint16 pid, qint64 pcr, quint8 fill);

/// `packets` packets of `pid`, every `pcrEvery`-th carrying a PCR that starts at `firstPcr` and advances by
/// `pcrStep` ticks (modulo 2^33); the payloads count up, so that a shifted or lost byte shows.
QByteArray tsStream(int packets, int pcrEvery, qint64 firstPcr, qint64 pcrStep, quint16 pid = 0x100);

/// One index entry as read from a file: byte offset and milliseconds.
struct RawEntry {
    qint64 offset = 0;
    qint32 ms = 0;
};

/// The entries of an index file; `*finished` tells whether the end mark closes it. Fails the test on a bad
/// magic or a file that is not whole entries.
QList<RawEntry> readIndexFile(const QString& path, bool* finished = nullptr);

/// A file size limit on the whole process, for tests of write failures: while it holds, writes beyond `bytes` fail
/// with EFBIG instead of raising SIGXFSZ. The limit and the signal's disposition the process had are given back when
/// it goes, so that a later test in the same process writes its files whole.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes);
    ~ScopedFileSizeLimit();
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

    /// Holds the limit again after `lift`.
    void impose();
    /// Lets files grow as they did before the limit, until the next `impose`.
    void lift();

private:
    rlim_t bytes_;
    rlimit before_{};
    struct sigaction signalBefore_ {};
};

} // namespace TestSupport
} // namespace Kestrel
