/*
 * Builds synthetic MPEG transport streams, reads index files back into entries, and caps the size
 * of files the process may write. Stream building goes through tsPacket, with tsStream choosing
 * which packets carry a PCR. Malformed index files surface as gtest expectation failures, and
 * reading still carries on.
 */
#include "tsfixture.h"

#include "support/media.h"

#include <QtEndian>
#include <gtest/gtest.h>

namespace Kestrel {
namespace TestSupport {

QByteArray tsPacket(quint16 pid, qint64 pcr, quint8 fill) {
    QByteArray packet(kTsPacket, char(fill));
    packet[0] = char(0x47);
    packet[1] = char((pid >> 8) & 0x1F);
    packet[2] = char(pid & 0xFF);
    // A negative pcr means payload only (0x10); otherwise an adaptation field precedes the payload
    // (0x30). The continuity counter stays 0.
    packet[3] = char(pcr >= 0 ? 0x30 : 0x10);
    if (pcr >= 0) {
        packet[4] = char(7); // adaptation field: flags and the 6-byte PCR
        packet[5] = char(0x10);
        const quint64 base = quint64(pcr) & ((quint64(1) << 33) - 1);
        qToBigEndian<quint32>(quint32(base >> 1), reinterpret_cast<uchar*>(packet.data()) + 6);
        // The 33-bit base straddles bytes: 3601 stores 1800 in bytes 6-9 and its low bit here,
        // giving 0xFE.
        packet[10] = char(((base & 1) << 7) | 0x7E);
        packet[11] = char(0);
    }
    return packet;
}

QByteArray tsStream(int packets, int pcrEvery, qint64 firstPcr, qint64 pcrStep, quint16 pid) {
    QByteArray stream;
    stream.reserve(packets * kTsPacket);
    qint64 pcr = firstPcr;
    for (int i = 0; i < packets; ++i) {
        const bool withPcr = pcrEvery > 0 && i % pcrEvery == 0;
        stream += tsPacket(pid, withPcr ? pcr : -1, quint8(i));
        if (withPcr)
            pcr = (pcr + pcrStep) & ((qint64(1) << 33) - 1);
    }
    return stream;
}

QList<RawEntry> readIndexFile(const QString& path, bool* finished) {
    const QByteArray bytes = readFile(path);
    QList<RawEntry> entries;
    if (finished)
        *finished = false;
    EXPECT_TRUE(bytes.startsWith("ZEPIDX01")) << path.toStdString();
    EXPECT_EQ((bytes.size() - 8) % 16, 0) << path.toStdString();
    // Each 16-byte record holds a big-endian offset, then the milliseconds; the last four bytes
    // are not read. An all-ones offset ends the list.
    for (int at = 8; at + 16 <= bytes.size(); at += 16) {
        const auto* p = reinterpret_cast<const uchar*>(bytes.constData() + at);
        if (qFromBigEndian<quint64>(p) == ~quint64(0)) {
            EXPECT_EQ(at + 16, bytes.size()) << "entries after the end mark";
            if (finished)
                *finished = true;
            break;
        }
        entries.append(RawEntry{qint64(qFromBigEndian<quint64>(p)), qFromBigEndian<qint32>(p + 8)});
    }
    return entries;
}

ScopedFileSizeLimit::ScopedFileSizeLimit(rlim_t bytes)
    : bytes_(bytes) {
    getrlimit(RLIMIT_FSIZE, &before_);
    // With SIGXFSZ ignored, an oversized write fails with EFBIG instead of killing the process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &signalBefore_);
    impose();
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
    // Lifted first, so no write can hit the cap once the old signal action is back.
    lift();
    sigaction(SIGXFSZ, &signalBefore_, nullptr);
}

void ScopedFileSizeLimit::impose() {
    // Only the soft limit changes; keeping the hard one lets lift() raise it again without
    // privileges.
    const rlimit limit{bytes_, before_.rlim_max};
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0) << "file size limit " << bytes_;
}

void ScopedFileSizeLimit::lift() {
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &before_), 0);
}

} // namespace TestSupport
} // namespace Kestrel
