#pragma once
// A DASH representation read as one continuous MP4 file: its initialization segment followed by its media segments,
// downloaded one after another, synchronously inside the reads, from the segments a receiver names.
// Thread: the DASH injector's injecting thread; only the termination pipe is written from elsewhere.

#include "mp4/bytestream.h"
#include "sources/transferpolicy.h"

#include <QElapsedTimer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

namespace libdash::framework::input {
class DASHReceiver;
}

namespace Kestrel {

class CurlSource;
class AP4_DashByteStream;

/// The stream over one receiver's segments. Positions count the bytes delivered since the start or the last
/// `Flush`; a seek reaches only the segment being read. A segment that cannot be fetched is asked for again, spaced
/// and bounded by the transfer rule every reader follows, and a refused one not at all; then, while another
/// representation can give it, it refuses this one (AP4_ERROR_CANNOT_OPEN_FILE), else it is passed over for the next
/// one, and once as many were passed over in a row as the rule allows, the track ends there (AP4_ERROR_EOS).
///
/// A read goes on into the next segment only where a box begins (the start, a `SeekToBox`): a box of a segment that
/// ended short (cut, or sizes naming bytes it does not have) gets AP4_ERROR_OUT_OF_RANGE instead of the next
/// segment's first bytes, so that the next segment is read whole, from its own start.
class AP4_DashReceiverByteStream : public AP4_ByteStream {
public:
    static constexpr int kReadTimeoutMs = 3000;
    // A segment that stalls is taken up again, then given up, by the transfer rule every reader follows: what came
    // of it is all it gives, and its rest is passed over.
    /// A live segment that the clock numbers is tried at least until this long after its end: a server that
    /// serves it only once it is whole has it by then, whatever availabilityTimeOffset says.
    static constexpr int kLiveSegmentGraceMs = 2000;

    /// `stream` receives a new stream, or null (AP4_ERROR_INVALID_PARAMETERS) without a receiver.
    static AP4_Result Create(AP4_DashByteStream* owner, libdash::framework::input::DASHReceiver* receiver,
                             AP4_ByteStream*& stream, int termPipe);
    AP4_DashReceiverByteStream(AP4_DashByteStream* owner, libdash::framework::input::DASHReceiver* receiver,
                               int termPipe);

    void AddReference() override;
    void Release() override;
    AP4_Result ReadPartial(void* buffer, AP4_Size bytesToRead, AP4_Size& bytesRead) override;
    AP4_Result WritePartial(const void* buffer, AP4_Size bytesToWrite, AP4_Size& bytesWritten) override;
    AP4_Result Seek(AP4_Position position) override;
    AP4_Result SeekBackward() override;
    AP4_Result SeekToBox(AP4_Position position) override;
    AP4_Result SkipSegment(AP4_Position& next) override;
    AP4_Result Tell(AP4_Position& position) override;
    AP4_Result GetSize(AP4_LargeSize& size) override;
    AP4_Result Flush() override;

    /// Reads from `receiver` from its next segment on, starting with its initialization segment.
    void SetReceiver(libdash::framework::input::DASHReceiver* receiver);
    libdash::framework::input::DASHReceiver* receiver() const { return m_receiver; }
    /// The position at which the segment being read began.
    AP4_UI64 segmentStart() const { return m_segmentStart; }
    /// The last segment the server refused or could not give: its status and URL; empty when none.
    QString lastRefusal() const { return m_lastRefusal; }
    /// The URL of the segment started last.
    QUrl lastUrl() const { return m_lastUrl; }
    /// A segment failed and its next try is not due yet: a read now would wait for it.
    bool waitsToRetry() const;
    /// Whether another representation of the track can still be asked for a segment that cannot be had: then the
    /// segment refuses this representation; else it is passed over.
    void setOtherRendition(bool other) { m_otherRendition = other; }
    /// The last segment asked for was passed over: a track that ends now lost its last segments.
    bool endsPassedOver() const { return m_endsPassedOver; }
    /// The last segments were passed over in a row, as many as the transfer rule allows with none had between them:
    /// the server has gone, nothing more is asked for and the track ends here.
    bool lostForGood() const { return m_lostForGood; }
    /// Called on the reading thread when a segment server asks for credentials; it answers with
    /// `CurlSource::setAuthData` before it returns.
    void setCredentialsHandler(const std::function<void(CurlSource*)>& handler);
    /// Called on the reading thread with the download rate (bit/s) of each media segment read to its end: the
    /// bytes read when the reader last caught up with the transfer over the time since the request, or, for a
    /// transfer that outran the reader, its bytes over its time less what a full decoder held the reader back.
    /// Initialization segments are not measured.
    void setSegmentRateHandler(const std::function<void(qint64)>& handler) { m_segmentRate = handler; }
    /// The reader was held back for `ns` by a full decoder, or a pause, and read nothing meanwhile: no time of the
    /// segment being read's transfer.
    void noteHeldBack(qint64 ns);

protected:
    ~AP4_DashReceiverByteStream() override;

private:
    enum class Start { Started, NoSegment, Failed, Missing };

    Start startNextSegment();
    /// A request of the segment failed with `status` (0: no HTTP answer): whether it is asked again or missing.
    Start segmentFailed(bool initialization, int status);
    bool waitForRetry();
    void closeSource();
    /// The segment being read has given all it will: its end was read, or the rest never came.
    bool segmentExhausted() const;
    /// `position` lies past the bytes the segment being read has or announced.
    bool beyondSegment(AP4_Position position) const;
    /// The segment being read will bring no more bytes than it has: its body was cut, or it stalled for good.
    bool cutShort() const;
    /// A read found no data: a segment the transfer rule gave up on is named as the last refusal.
    void noteStall();
    /// Tells the rate of the media segment being read, when it was read to its end.
    void tellSegmentRate();

    AP4_DashByteStream* m_owner;
    AP4_UI32 m_refCount = 1;
    libdash::framework::input::DASHReceiver* m_receiver;
    AP4_UI64 m_position = 0;
    AP4_UI64 m_segmentStart = 0;
    // Where the reader expects a box to begin: a read there may start the next segment.
    AP4_UI64 m_boxStart = 0;
    // The segment being read ended inside a box; said once a segment.
    bool m_damageReported = false;
    QUrl m_lastUrl;
    std::unique_ptr<CurlSource> m_source;
    bool m_initRequested = false;
    bool m_readingInitialization = false; ///< the segment being read is the initialization segment
    qint64 m_segmentBytes = 0;            ///< of the segment being read, read so far
    QElapsedTimer m_segmentClock;         ///< from the request of the segment being read
    qint64 m_segmentHeldNs = 0;           ///< of that time, what the reader was held back
    qint64 m_segmentSpentNs = -1;         ///< its transfer's time once its last byte was read; -1 before
    qint64 m_caughtUpBytes = 0;           ///< read when a read last took all that had come
    qint64 m_caughtUpNs = 0;              ///< when that was, from the request
    bool m_segmentRateTold = false;

    std::function<void(qint64)> m_segmentRate;
    int m_termPipe;
    // The segment being read: its first and last byte in the resource (-1 when whole).
    qint64 m_rangeFirst = -1;
    qint64 m_rangeLast = -1;
    bool m_sourceOpen = false;
    // The furthest position the segment being read has reached: bytes read again after a seek back are no news.
    AP4_UI64 m_furthest = 0;
    // Failed tries of the segment asked for last.
    int m_failures = 0;
    QString m_lastRefusal;
    QElapsedTimer m_sinceFailure;
    bool m_otherRendition = false;
    bool m_endsPassedOver = false;
    TransferPolicy::LossRun m_lossRun;
    bool m_lostForGood = false;
};

/// The stream the MP4 layer holds: it forwards everything to an inner receiver stream and lets its owner change the
/// receiver (a change of representation) underneath. The owner deletes it; references taken by the MP4 layer count
/// on the inner stream, which goes when the last of them and the facade's own are gone.
class AP4_DashByteStream : public AP4_ByteStream {
public:
    static AP4_Result Create(libdash::framework::input::DASHReceiver* receiver, int termPipe, AP4_ByteStream*& stream);
    AP4_DashByteStream(libdash::framework::input::DASHReceiver* receiver, int termPipe);
    /// Over any stream (a file, memory), which the facade takes; `SetReceiver` then changes nothing.
    explicit AP4_DashByteStream(AP4_ByteStream* inner);
    ~AP4_DashByteStream() override;

    void SetReceiver(libdash::framework::input::DASHReceiver* receiver);
    /// The position at which the segment being read began; 0 over a stream that is not segmented.
    AP4_UI64 segmentStart() const;
    /// As `AP4_DashReceiverByteStream::lastRefusal`; empty over a stream that is not segmented.
    QString lastRefusal() const;
    /// As `AP4_DashReceiverByteStream::lastUrl`; empty over a stream that is not segmented.
    QUrl lastUrl() const;
    /// As `AP4_DashReceiverByteStream::waitsToRetry`; false over a stream that is not segmented.
    bool waitsToRetry() const;
    /// As `AP4_DashReceiverByteStream::setOtherRendition`; nothing over a stream that is not segmented.
    void setOtherRendition(bool other);
    /// As `AP4_DashReceiverByteStream::endsPassedOver`; false over a stream that is not segmented.
    bool endsPassedOver() const;
    /// As `AP4_DashReceiverByteStream::lostForGood`; false over a stream that is not segmented.
    bool lostForGood() const;
    /// False when the inner stream could not be made (no receiver).
    bool isValid() const { return m_inner != nullptr; }
    /// As `AP4_DashReceiverByteStream::setCredentialsHandler`; nothing over a stream that is not segmented.
    void setCredentialsHandler(const std::function<void(CurlSource*)>& handler);
    /// As `AP4_DashReceiverByteStream::setSegmentRateHandler`; nothing over a stream that is not segmented.
    void setSegmentRateHandler(const std::function<void(qint64)>& handler);
    /// As `AP4_DashReceiverByteStream::noteHeldBack`; nothing over a stream that is not segmented.
    void noteHeldBack(qint64 ns);

    AP4_Result ReadPartial(void* buffer, AP4_Size bytesToRead, AP4_Size& bytesRead) override;
    AP4_Result WritePartial(const void* buffer, AP4_Size bytesToWrite, AP4_Size& bytesWritten) override;
    AP4_Result Seek(AP4_Position position) override;
    AP4_Result SeekBackward() override;
    AP4_Result SeekToBox(AP4_Position position) override;
    AP4_Result SkipSegment(AP4_Position& next) override;
    AP4_Result Tell(AP4_Position& position) override;
    AP4_Result GetSize(AP4_LargeSize& size) override;
    AP4_Result Flush() override;
    void AddReference() override;
    void Release() override;

private:
    AP4_ByteStream* m_inner = nullptr;
};

} // namespace Kestrel
