#pragma once

#include "core/circularbuffer.h"
#include "core/filedescriptor.h"
#include "hls/displayedbitrate.h"
#include "hls/hlscollection.h"
#include "hls/injectorhls.h"
#include "hls/pendingevents.h"
#include "hls/ptspositions.h"
#include "hls/qualityadaptationcontroller.h"
#include "injectors/injectortransportstream_p.h"

#include "sources/sourcecredentials.h"
#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <condition_variable>
#include <mutex>

#include <atomic>
#include <limits>
#include <memory>

namespace Kestrel {

/// "No position" and "no scale" throughout the HLS injector.
constexpr double kNone = std::numeric_limits<double>::lowest();
inline bool isNone(double value) {
    return value == kNone;
}

/// The HLS injector's state. Lock order: `deviceMutex`, then `commandMutex`, `positions`' or the bitrate history's
/// own lock. Fields without a lock named belong to the injecting thread, or are atomics.
class InjectorHLSPrivate : public InjectorTransportStreamPrivate {
public:
    explicit InjectorHLSPrivate(InjectorHLS& injector);
    ~InjectorHLSPrivate() override;

    /// Forgets everything of the previous stream (a second start).
    void resetStream();
    /// The ring's report to the controller, and the buffered play time it implies.
    void updateBufferState();
    float bufferDuration() const;
    /// Room the next chunk needs in the ring.
    int roomForNextChunk() const;
    /// Queues the hand-over of a delayed switch behind the last byte downloaded so far.
    void pushSwitchEvent(const QHash<quint16, qint64>& ptsLimits);

    InjectorHLS& q;

    std::unique_ptr<CircularBuffer> buffer;
    double forcedDuration = 0;
    std::unique_ptr<HlsCollection> collection; ///< replaced under deviceMutex
    HlsFile* device = nullptr;                 ///< owned by `collection`; replaced under deviceMutex
    int playlistIndex = -1;
    QUrl playlistUrl;
    QUrl sourceUrl; ///< written before the thread starts

    // The ring's byte counts; `bytesWritten` at an event's queuing is its byte position.
    qint64 bytesWritten = 0;
    qint64 bytesReleased = 0;
    std::atomic<int> bytesSinceSwitchCheck{0};
    std::atomic<int> ringFree{0}; ///< free space at the head, for the player's thread
    std::atomic<int> ringSize{0};
    std::atomic<bool> downloadEnabled{true}; ///< the controller's answer at the last buffer report

    std::atomic<bool> injectionBlocked{false};
    std::atomic<bool> repositioned{false}; ///< a command moved the device: read nothing until unblocked

    std::mutex commandMutex; ///< guards the three below
    double pendingSeek = kNone;
    double pendingScale = kNone;
    double pendingScalePosition = kNone;
    std::atomic<bool> flushRequested{false};
    std::atomic<bool> resetPositionRequested{false};

    std::mutex limitsMutex; ///< guards the limits and their hand-over to the controller
    int minBitrate = -1;
    int maxBitrate = -1;
    bool limitsChanged = false;

    double utcStart = 0;
    std::atomic<int> catchupMode{0};
    PtsPositions positions;
    std::atomic<double> scaleBeforePause{1.0};
    QString userAgent;
    std::atomic<bool> endOfMediaReached{false};
    /// Why the end reported is none of the media; empty for a true end (see InjectorAbstract::endFailure).
    void setEndFailure(const QString& why);
    mutable std::mutex endFailureMutex; ///< guards endFailureText
    QString endFailureText;
    bool nothingPlayableReported =
        false;                       ///< injecting thread: the play request was ended for a list with nothing to show
    bool keyFailureReported = false; ///< injecting thread: the play request was ended for a key that cannot come
    bool lossReported = false;       ///< injecting thread: a live play was ended for a server that has gone
    std::atomic<double> streamStartTime{0};
    /// A live list without dates: the present minus its end, taken when it was opened, which puts its time line on
    /// the clock; 0 for a dated or finished list.
    std::atomic<double> undatedLiveOffset{0};

    SourceCredentials credentials; ///< of the play request, for every source that a server refuses

    DisplayedBitrate displayedBitrate;
    int injectedBandwidth = 0; ///< the variant of the data being injected, which may trail the download
    std::atomic<float> bufferDurationSeconds{0};
    std::atomic<bool> gotVideoFrame{true};
    std::mutex deviceMutex;

    std::atomic<bool> restartAfterChunkPending{false};
    qint64 discontinuityPtsBefore = -1;
    qint64 discontinuityPtsAfter = -1;
    /// Where the data after the discontinuity being restarted for begins on the list's time line; -1 when none.
    std::atomic<double> discontinuityTime{-1};

    FileDescriptor termRead; ///< handed to every collection; readable for good once the injector stops
    FileDescriptor termWrite;

    std::unique_ptr<QualityAdaptationController> qac;
    int windowLength = 600;
    std::unique_ptr<QIODevice> probeDevice;
    PendingEvents pendingEvents;

    // The switch machine.
    int switchPlaylistIndex = -1;
    QHash<quint16, qint64> switchPts;
    int switchTarget = -1;
    qint64 switchWaitStart = 0;
    std::atomic<bool> switchCheckRequested{false};
    std::atomic<bool> sourceHasData{true};
    QElapsedTimer liveDry;     ///< injecting thread: runs while a live play's ring is empty and nothing comes
    QSet<int> refusedVariants; ///< injecting thread: variants that refused a chunk, left out of switches

    // The object's own counters.
    std::atomic<int> bytesSinceResume{0};
    std::atomic<bool> waitingForData{false};
    std::atomic<bool> paused{false};
    /// A resume of a live play whose paused picture the window had left goes on inside the window: the player's
    /// position of where it goes, told until the device's position is taken there; kNone otherwise.
    std::atomic<double> resumeTarget{kNone};
    std::atomic<bool> resumeSeekApplied{false}; ///< the seek of that resume was carried out
    std::atomic<bool> resumedElsewhere{false};  ///< for the player: the last resume moved the play
    std::atomic<bool> switchIFrameMode{false};
    bool started = false; ///< the loop of the base ran once (the first open is done)
};

} // namespace Kestrel
