#pragma once
// The fragmented-MP4 demuxer of DASH: the current video and audio representations in, one PES packet per sample
// out, interleaved by decoding time. Each track reads its representation's segments through a segment byte stream,
// parses them with the MP4 layer and writes its samples with the PES writer.
// Thread: the DASH injector's injecting thread; segment downloads run inside `read` and end at once when the
// termination pipe is written.

#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <functional>
#include <memory>

class AP4_CencSampleInfoTable;
class AP4_DataBuffer;
class AP4_SampleDecrypter;

namespace Kestrel {

class AP4_DashByteStream;
class CurlSource;
class DASHParser;

/// Makes the decrypters of protected tracks. Content protection installs one; without it a protected sample fails.
class SampleDecrypterFactory {
public:
    virtual ~SampleDecrypterFactory() = default;
    /// A decrypter for a track of `mimeType` ("video/mp4", "audio/mp4") of the presentation at `contentUrl`, taking
    /// `table` (may be null); `pssh` (may be null) is the serialised protection-system box whose keys it asks for.
    virtual AP4_SampleDecrypter* createDecrypter(const QUrl& contentUrl, const QString& mimeType,
                                                 AP4_CencSampleInfoTable* table, const AP4_DataBuffer* pssh) = 0;
    /// Hands `decrypter` the next fragment's table (it restarts at sample 0) and, when it changed, a new `pssh`.
    virtual void resetSampleInfoTable(AP4_SampleDecrypter* decrypter, const QString& mimeType,
                                      AP4_CencSampleInfoTable* table, const AP4_DataBuffer* pssh) = 0;
};

class Mp4PESDemuxer {
public:
    /// Means "no track" in the PID fields.
    static constexpr int NoPid = 0xFFFF;

    /// Over the parser's segment receivers (not owned).
    explicit Mp4PESDemuxer(DASHParser* parser);
    ~Mp4PESDemuxer();
    Mp4PESDemuxer(const Mp4PESDemuxer&) = delete;
    Mp4PESDemuxer& operator=(const Mp4PESDemuxer&) = delete;

    /// The read end of the pipe that aborts segment downloads; given before `open`.
    void setTermPipe(int fd);
    /// Answers a segment server's request for credentials (see `AP4_DashByteStream::setCredentialsHandler`).
    void setCredentialsHandler(std::function<void(CurlSource*)> handler);
    /// Hears the download rate of each video segment (see `AP4_DashByteStream::setSegmentRateHandler`), on the
    /// reading thread; given before `open`.
    void setVideoSegmentRateHandler(std::function<void(qint64)> handler);
    /// The reader held back `ns` from reading, by a full decoder or a pause: no time of the segments' transfers.
    void noteHeldBack(qint64 ns);
    /// Opens the tracks of the PIDs that differ from the open ones (NoPid: none) at `positionMs`. False when a
    /// requested track could not be opened, or when nothing was opened.
    bool open(int video, int audio, double positionMs);
    /// Opens the tracks of `video` and `audio` (NoPid: none) anew where their receivers stand, each from its
    /// initialization segment: the streams of a period that begins. A track that cannot be opened keeps its PID and
    /// ends as failed (see `failure`); false then.
    bool openPeriod(int video, int audio);
    /// One PES packet of the track whose next sample comes first into `buffer`: its length, 0 when nothing was
    /// written this time, -1 at the end of both tracks or on a failure. `pid` receives the packet's PID.
    int read(char* buffer, int capacity, int* pid);
    /// Every open track has ended; in trick play the video track alone decides.
    bool atEnd() const;
    /// Why a track ended for good.
    enum class Failure {
        None,
        Unreadable,  ///< an initialization segment missing for good, or data that cannot be read
        Unsupported, ///< a sample format or codec the writer does not take
        Protection,  ///< an unsupported protection scheme, or samples that do not decrypt
        Refused,     ///< the server refused a segment of the representation for good
    };
    /// A track ended on an error that more reading will not mend: the presentation cannot go on.
    bool hasFailed() const;
    /// What ended the first open track that failed; None while none did.
    Failure failure() const;
    /// The PID of a representation the server refused: of a track that failed so, or of one the last `open` could
    /// not open for it; NoPid when none.
    int refusedPid() const;
    /// The PID of a representation the last `open` could not open because its initialization segment, which its
    /// server gave, cannot be read; NoPid when none. `damage` says what was wrong with it.
    int damagedPid() const;
    QString damage() const;
    /// Once: the PID of a video switch that could not start because its server refused it (video stays as it
    /// was); NoPid when none.
    int takeRefusedSwitch();
    /// The refusal that ended a track, else the last one a track met: its status and URL; empty when none.
    QString lastRefusal() const;
    /// Carries the track that failed as refused on with the representation of `pid` of the same kind, from the
    /// segment that was refused. False when that one cannot be opened either: it is then the refused one.
    bool replaceRefused(int pid);
    /// Whether another representation could take over each track: then a segment of its representation that
    /// cannot be had refuses that representation, where without one it is passed over.
    void setAlternatives(bool video, bool audio);
    /// An open track's last segment was passed over: the end reached now is not the media's.
    bool endsPassedOver() const;
    /// An open track's server has gone (see AP4_DashReceiverByteStream::lostForGood): the play reads no further.
    bool lostForGood() const;
    /// The size a packet needed that did not fit the buffer given to `read` (0 when none): the packet is kept and
    /// written by the next `read` whose buffer holds it.
    int requiredBufferSize() const;

    bool hasFirstPts() const;
    /// The first PTS (90 kHz, 33 bits) since opening or `resetStartPosition`; 0 when none.
    qint64 startPosition() const;
    void resetStartPosition();
    /// PTS (90 kHz) of the last sample read.
    qint64 lastPTS() const;
    /// Seconds read ahead of `pts` (90 kHz): the 33-bit distance, at least 0; 0 for -1.
    double bufferDuration(quint64 pts) const;
    /// Start in milliseconds of the first segment opened (video's; audio's without video).
    qint64 startTimeSegment() const;
    /// After a refresh of the MPD: the segments opened keep their start where the receivers moved them.
    void followMovedReceivers();

    /// Speed 0 or 1: normal play; any other: key frames only.
    void setTrickMode(int speed);
    /// Milliseconds to wait before the next trick-play read, so that key frames follow at `speed`.
    qint64 trickWaitTime(int speed) const;
    /// Moves both tracks to `seconds`; the result is in mixed units (see the callers) and may be ignored.
    double setPosition(double seconds, bool startFlag);
    /// Restarts both tracks where their receivers stand.
    void flushTracks();
    /// Continues video with the representation of `pid` from the next segment on.
    void changeVideoPid(int pid);
    /// True once after a video switch was carried out.
    bool videoPidHasChangedTrigger();
    /// Transport-stream packets instead of bare PES.
    void setTSOutputFormat(bool ts);

    /// Installs the maker of decrypters for protected tracks (not owned; null removes it). Any thread, before play.
    static void setSampleDecrypterFactory(SampleDecrypterFactory* factory);

    int videoPid = NoPid;
    int audioPid = NoPid;

    struct Mp4PESDemuxerPriv;

private:
    /// Whether `test` holds for the stream of an open track.
    bool anyOpenStream(bool (AP4_DashByteStream::*test)() const) const;

    std::unique_ptr<Mp4PESDemuxerPriv> d;
};

} // namespace Kestrel
