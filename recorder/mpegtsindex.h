#pragma once

#include <QFile>
#include <QMap>
#include <QString>

#include <cstdint>

namespace Kestrel {

/// The time index kept beside every recording file, under the file's path with ".idx" appended:
///
///     "ZEPIDX01"                        8 bytes of magic, version 1
///     entry*                            16 bytes each: byte offset (big-endian u64), time in ms (big-endian s32), 0
///     0xFF x 16                         the end mark, once the recording file is complete
///
/// Offsets point at a PCR-carrying transport packet of the recording file; times are the recording's stream time,
/// truncated to the millisecond (2147483647 ms when out of range). The file only ever grows by whole entries, so a
/// reader of a recording still being written may meet a partial last entry.
class MpegTSIndexBase {
public:
    static constexpr int kMagicSize = 8;
    static constexpr int kEntrySize = 16;
    static const char kMagic[kMagicSize + 1];

    /// The end mark has been written.
    bool isFinished() const { return finished; }

protected:
    bool finished = false;
};

/// Writes one index file. Used by one thread at a time; whoever owns it calls `close()`.
class MpegTSIndexWriter : public MpegTSIndexBase {
public:
    enum Error {
        NoError = 0,
        GenericError = 1,
        NotOpen = 2,
        AlreadyFinished = 3,
        NoSpaceLeft = 4, ///< ENOSPC
        IoError = 5,     ///< EIO; treated as a full disk by the callers
    };

    MpegTSIndexWriter() = default;
    MpegTSIndexWriter(const MpegTSIndexWriter&) = delete;
    MpegTSIndexWriter& operator=(const MpegTSIndexWriter&) = delete;

    /// Closes the open file (with its end mark), then creates or truncates `path` (mode 0644) and writes the magic.
    bool open(const QString& path);
    bool isOpen() const { return fd != -1; }
    QString fileName() const { return path; }
    /// Appends the entry (`byteOffset`, `time` seconds).
    Error write(qint64 byteOffset, double time);
    /// Appends the end mark once; `NoError` without writing when it is there already.
    Error writeFinishMark();
    /// The end mark if missing, then closes; nothing when closed.
    void close();

    /// The 16 bytes of one entry.
    static void encodeEntry(qint64 byteOffset, double time, std::uint8_t* out);

private:
    /// Writes all of `size` bytes, or none: a write that stops part way is cut back so the 16-byte grid holds.
    Error writeWhole(const void* data, int size, const char* what);

    QString path;
    int fd = -1;
    qint64 writtenBytes = 0; ///< the file's length as written, always magic plus whole entries
};

/// Reads an index file incrementally, also while its writer appends to it. No lock: its owner guards it.
class MpegTSIndexReader : public MpegTSIndexBase {
public:
    struct IndexEntry {
        qint64 byteOffset = 0;
        double time = 0.0; ///< seconds
    };
    using Entries = QMap<double, IndexEntry>;

    MpegTSIndexReader() = default;
    MpegTSIndexReader(const MpegTSIndexReader&) = delete;
    MpegTSIndexReader& operator=(const MpegTSIndexReader&) = delete;

    /// (Re)opens `path` and checks its magic; no entry is read yet. A single recording (`isSegment` false) gets a
    /// start entry 0.0 -> 0 of its own.
    bool open(const QString& path, bool isSegment);
    /// Closes the file; what was read stays.
    void close() { file.close(); }
    bool isOpen() const { return file.isOpen(); }
    QString fileName() const { return path; }

    /// Reads the entries appended since the last call; false when there is no readable index.
    bool updateIndex() const;

    /// The first entry, after a refresh unless the end mark was read.
    Entries::const_iterator indexBegin() const;
    Entries::const_iterator indexEnd() const { return entries.constEnd(); }
    bool isEmpty() const { return entries.isEmpty(); }
    /// The largest entry time read so far, seconds; no refresh.
    double duration() const { return durationSeconds; }
    /// The largest entry byte offset read, after a refresh unless finalized.
    qint64 lastIndexedByteOffset() const;
    /// Whether the end mark was read (or the magic rejected), after a refresh unless already so.
    bool isFinalized() const;
    /// The byte offset of the last entry at or before `*time` (the first entry when none is), which moves to that
    /// entry's time, after a refresh unless finalized; with no entry the last indexed byte offset, with `*time` set
    /// to the duration.
    qint64 byteOffsetFromTimeOffset(double* time) const;
    /// The byte offset of the first entry after `time`, -1 when none was read; no refresh.
    qint64 byteOffsetAfter(double time) const;
    /// The time of the last entry at or before `byteOffset` (the first entry's when none is); no refresh.
    double timeAtOrBeforeByte(qint64 byteOffset) const;

    /// Whether another `open` may find a usable index: it could not be opened yet, or was cut off inside its magic
    /// (a writer that has only just created it).
    bool shouldRetryOpen() const { return version == 0 && (!finalized || magicIncomplete); }

private:
    QString path;
    mutable QFile file;
    bool isSegment = false;
    mutable bool finalized = false;
    bool magicIncomplete = false;
    int version = 0;
    mutable Entries entries;
    mutable std::uint8_t pendingEntry[kEntrySize] = {};
    mutable int pendingBytes = 0;
    mutable qint64 lastOffset = 0;
    mutable double durationSeconds = 0.0;
};

} // namespace Kestrel
