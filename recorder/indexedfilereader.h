#pragma once

#include <QElapsedTimer>

namespace Kestrel {

class InjectorIndexedFile;
class InjectorIndexedFilePrivate;
struct Segment;

/// The reading side of InjectorIndexedFile: the reading thread that fills the ring from the recording's files,
/// moves from segment to segment, waits at the end of a recording still being written and carries out the
/// commands; and the hand-over of whole packets to the injecting thread.
class IndexedFileReader {
public:
    explicit IndexedFileReader(InjectorIndexedFile& injector);

    /// The reading thread's loop, until a stop is requested.
    void run();

    /// Injecting thread: the next block of whole packets (at most 8192 bytes) into `*data`; 0 when there is none.
    static int readData(InjectorIndexedFile& injector, unsigned char** data);
    /// Injecting thread: the block handed out last has been used.
    static void releaseData(InjectorIndexedFile& injector, int size);
    /// Re-reads the segment files when the directory changed; the number of segments added.
    static int updateSegmentsList(InjectorIndexedFilePrivate& d);
    /// Takes the recording's duration from the newest segment that has index entries.
    static void noteIndexedDuration(InjectorIndexedFilePrivate& d);
    /// Seconds from a complete single recording's last clock reference indexed to the end of its last frame.
    static double endAfterLastClockReference(const Segment& segment);

private:
    void cycle();
    void processCommand();
    bool seekTime(double time);
    /// With the file at the index entry at or before `time`: moves it to the key frame at or before `time`, and
    /// `*landed` to that key frame's indexed time. Without a key frame marked nearby the file stays.
    void startAtKeyFrame(double time, double* landed);
    /// Reports a command's outcome to the player, unless `silent`.
    void emitCommandStatus(int command, bool success, bool silent);
    void openNextSegment();
    void fillBuffer();
    void endOfData(qint64 result);
    void endWaitExpired();
    /// The end of the recording when nothing more comes: start again, or report the end.
    void reachEnd();
    bool restartFromBeginning();
    void reportEnd();
    /// Rests up to `ms` unless a stop, a command or a directory change wants the thread.
    void rest(int ms);
    bool endTimerExpired();
    void refreshNewestIndex();

    InjectorIndexedFile& q;
    InjectorIndexedFilePrivate& d;
    bool endReached = false;
    bool lastReadGotData = true;
    bool sawEndOnce = false; ///< the end was seen once: a last read follows before the file is left
    int readFailuresLeft;
    QElapsedTimer endTimer;
    int endWaitLimitMs;
    int refillThreshold;
};

} // namespace Kestrel
