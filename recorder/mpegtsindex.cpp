/*
 * Writes and reads the time index that maps stream times to byte offsets in a recording. The
 * writer appends fixed 16-byte records after the magic and ends with a mark of 0xFF bytes; after a
 * failed write it tries to cut the file back to whole records. The reader may follow the same file
 * while it grows: most queries first pull in what was appended, assemble it record by record and
 * sort it into a map by time. Once the end mark has been read, the file is closed and the queries
 * answer from memory.
 */
#include "recorder/mpegtsindex.h"

#include "core/log.h"

#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace Kestrel {

const char MpegTSIndexBase::kMagic[kMagicSize + 1] = "ZEPIDX01";

namespace {

constexpr std::uint8_t kEndMarkByte = 0xFF;

// Cuts towards zero, so 1.2349 s becomes 1234 ms and a stored time is not later than a positive
// original. The range test is negated on purpose: both comparisons are false for NaN, which
// therefore takes the fallback too, and a double outside the range must not reach the integer
// cast, whose result would be undefined.
qint32 toMilliseconds(double seconds) {
    const double ms = std::trunc(seconds * 1000.0);
    // NaN and everything outside the signed 32-bit range is stored as the largest value.
    if (!(ms >= double(std::numeric_limits<qint32>::min()) && ms <= double(std::numeric_limits<qint32>::max())))
        return std::numeric_limits<qint32>::max();
    return qint32(ms);
}

MpegTSIndexWriter::Error errorFromErrno(int error) {
    if (error == ENOSPC)
        return MpegTSIndexWriter::NoSpaceLeft;
    if (error == EIO)
        return MpegTSIndexWriter::IoError;
    return MpegTSIndexWriter::GenericError;
}

} // namespace

// Offset 1880 at 2.5 s gives 00 00 00 00 00 00 07 58, then 00 00 09 C4 (2500 ms), then four zero
// bytes. An offset of -1 would encode as eight 0xFF bytes, which the reader takes for the end
// mark.
void MpegTSIndexWriter::encodeEntry(qint64 byteOffset, double time, std::uint8_t* out) {
    qToBigEndian<quint64>(quint64(byteOffset), out);
    qToBigEndian<qint32>(toMilliseconds(time), out + 8);
    std::memset(out + 12, 0, 4);
}

bool MpegTSIndexWriter::open(const QString& indexPath) {
    if (isOpen())
        close();
    path = indexPath;
    finished = false;
    writtenBytes = 0;
    fd = ::open(QFile::encodeName(indexPath).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        KLOG(Warning, Recorder) << "failed to open index file:" << strerror(errno)
                                << ". Index will not be availble for current recording";
        fd = -1;
        return false;
    }
    // On failure the descriptor is closed directly, because close() would append an end mark to a
    // file without a whole magic.
    if (writeWhole(kMagic, kMagicSize, "failed to write index file magic:") != NoError) {
        ::close(fd);
        fd = -1;
        return false;
    }
    return true;
}

// Loops because a write may take only part of the data. With 40 bytes in the file (magic and two
// entries), an entry that stops after 10 bytes is cut back to 40. The seek is needed as well:
// truncating does not move the file position, and the next entry would otherwise start at byte 50,
// behind a gap.
MpegTSIndexWriter::Error MpegTSIndexWriter::writeWhole(const void* data, int size, const char* what) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    int done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, std::size_t(size - done));
        if (n > 0) {
            done += int(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The error is saved now, since logging and truncating below may change errno.
        const int error = n < 0 ? errno : ENOSPC; // a write that takes nothing means the medium is full
        KLOG(Warning, Recorder) << what << strerror(error);
        if (done > 0 && ::ftruncate(fd, writtenBytes) != 0) // keep whole entries only
            KLOG(Warning, Recorder) << "failed to cut index file back to its last entry:" << strerror(errno);
        ::lseek(fd, writtenBytes, SEEK_SET);
        return errorFromErrno(error);
    }
    writtenBytes += size;
    return NoError;
}

MpegTSIndexWriter::Error MpegTSIndexWriter::write(qint64 byteOffset, double time) {
    if (!isOpen())
        return NotOpen;
    if (finished)
        return AlreadyFinished;
    std::uint8_t entry[kEntrySize];
    encodeEntry(byteOffset, time, entry);
    return writeWhole(entry, kEntrySize, "failed to write index entry:");
}

MpegTSIndexWriter::Error MpegTSIndexWriter::writeFinishMark() {
    if (!isOpen())
        return NotOpen;
    if (finished)
        return NoError;
    std::uint8_t mark[kEntrySize];
    std::memset(mark, kEndMarkByte, sizeof mark);
    Error result = writeWhole(mark, kEntrySize, "failed to write end mark to index file:");
    // Needs at least one entry to give up, that is 24 bytes. A file of 56 bytes (three entries) is
    // cut to 40, and the mark brings it back to 56.
    if ((result == NoSpaceLeft || result == IoError) && writtenBytes >= kMagicSize + kEntrySize &&
        ::ftruncate(fd, writtenBytes - kEntrySize) == 0) {
        // Without its end mark a finished recording looks as if it still grew: the last entry gives up its room.
        KLOG(Warning, Recorder) << "dropping the last index entry to make room for the end mark";
        writtenBytes -= kEntrySize;
        ::lseek(fd, writtenBytes, SEEK_SET);
        result = writeWhole(mark, kEntrySize, "failed to write end mark to index file:");
    }
    if (result == NoError)
        finished = true;
    return result;
}

void MpegTSIndexWriter::close() {
    if (!isOpen())
        return;
    writeFinishMark();
    ::close(fd);
    fd = -1;
}

bool MpegTSIndexReader::open(const QString& indexPath, bool segment) {
    if (file.isOpen())
        file.close();
    // Everything from an earlier file is reset, as updateIndex() also comes here to start over
    // after a read error.
    path = indexPath;
    isSegment = segment;
    version = 0;
    pendingBytes = 0;
    lastOffset = 0;
    durationSeconds = 0.0;
    finalized = false;
    magicIncomplete = false;
    entries.clear();
    file.setFileName(indexPath);
    // Unbuffered: the file grows under us, and every read must see what the writer appended since.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        KLOG(Warning, Injector) << "seek is not available: failed to open index file";
        return false;
    }
    const QByteArray magic = file.read(kMagicSize);
    if (magic != QByteArray::fromRawData(kMagic, kMagicSize)) {
        KLOG(Warning, Injector) << "seek is not avalable: not supported index file format"
                                << QString::fromLatin1(magic);
        // A file holding only "ZEPI", or nothing yet, may still become an index, so
        // shouldRetryOpen() allows another try; eight wrong bytes rule it out. In both cases
        // finalized is set, which keeps the queries from refreshing a closed file.
        magicIncomplete = magic.size() < kMagicSize && QByteArray(kMagic).startsWith(magic);
        file.close();
        finalized = true;
        return false;
    }
    KLOG(Info, Injector) << "seek is avalable: index file version is 1";
    version = 1;
    if (!isSegment)
        entries.insert(0.0, IndexEntry{0, 0.0}); // the start of a single recording is always reachable
    return true;
}

// Const so that the queries can refresh, hence the mutable members. Progress inside an entry is
// kept between calls: if 10 bytes of one are there, they wait in pendingEntry and a later call
// asks for the other 6.
bool MpegTSIndexReader::updateIndex() const {
    if (!file.isOpen() || version == 0)
        return false;
    for (;;) {
        if (finalized)
            return true;
        const qint64 n = file.read(reinterpret_cast<char*>(pendingEntry) + pendingBytes, kEntrySize - pendingBytes);
        if (n == 0)
            return true; // the current end; a partial entry is completed by a later call
        if (n < 0) {
            KLOG(Error, Injector) << "error while reading from index file:" << file.errorString();
            auto* self = const_cast<MpegTSIndexReader*>(this);
            self->file.close();
            // Reopening empties the map and returns to the start of the file, so the loop then
            // reads every entry again.
            if (!self->open(path, isSegment)) {
                KLOG(Error, Injector) << "failed to restore after read error from index file";
                return false;
            }
            continue;
        }
        pendingBytes += int(n);
        if (pendingBytes < kEntrySize)
            continue;
        pendingBytes = 0;
        // Only the eight offset bytes are tested, but the mark counts only after all 16 bytes have
        // arrived.
        if (std::all_of(pendingEntry, pendingEntry + 8, [](std::uint8_t b) { return b == kEndMarkByte; })) {
            finalized = true;
            file.close();
            return true;
        }
        const qint64 offset = qint64(qFromBigEndian<quint64>(pendingEntry));
        const double time = qFromBigEndian<qint32>(pendingEntry + 8) / 1000.0;
        // Maxima, so an entry with a smaller time or offset than an earlier one moves neither
        // value back.
        durationSeconds = qMax(durationSeconds, time);
        lastOffset = qMax(lastOffset, offset);
        // Of equal times (clock references under a millisecond apart) the first keeps its place: a play from that
        // time begins at its byte, and nothing before it is passed over.
        if (!entries.contains(time))
            entries.insert(time, IndexEntry{offset, time});
    }
}

MpegTSIndexReader::Entries::const_iterator MpegTSIndexReader::indexBegin() const {
    if (!finalized)
        updateIndex();
    return entries.constBegin();
}

qint64 MpegTSIndexReader::lastIndexedByteOffset() const {
    if (!finalized)
        updateIndex();
    return lastOffset;
}

bool MpegTSIndexReader::isFinalized() const {
    if (!finalized)
        updateIndex();
    return finalized;
}

// With entries at 0.0, 0.5 and 1.0 s, a request for 0.7 finds 1.0 as the first later entry, steps
// back and returns the offset of 0.5, setting `*time` to 0.5. A time before the first entry has
// nothing to step back to and gets that first entry.
qint64 MpegTSIndexReader::byteOffsetFromTimeOffset(double* time) const {
    if (!finalized)
        updateIndex();
    auto found = entries.upperBound(*time);
    if (found == entries.constBegin()) {
        if (found == entries.constEnd()) {
            *time = durationSeconds;
            return lastOffset;
        }
    } else {
        --found;
    }
    *time = found->time;
    return found->byteOffset;
}

// Strictly after: with entries at 0.5 and 1.0 s, asking for 0.5 gives the offset of 1.0, and
// asking for 1.0 gives -1.
qint64 MpegTSIndexReader::byteOffsetAfter(double time) const {
    auto found = entries.upperBound(time);
    return found == entries.constEnd() ? -1 : found->byteOffset;
}

// The map is sorted by time, not by offset, so this walks it from the start. Stopping at the first
// larger offset relies on offsets growing along with time.
double MpegTSIndexReader::timeAtOrBeforeByte(qint64 byteOffset) const {
    double time = entries.isEmpty() ? 0.0 : entries.constBegin()->time;
    for (const IndexEntry& entry : entries) {
        if (entry.byteOffset > byteOffset)
            break;
        time = entry.time;
    }
    return time;
}

} // namespace Kestrel
