#pragma once

#include "network/injectornetwork_p.h"
#include "rtsp/injectorrtsp.h"
#include "rtsp/oldplaytail.h"

#include <QList>
#include <QTimer>
#include <QVariantMap>

#include <memory>

namespace Kestrel {

class RtspEofFsm;

/// How near the end of an asset its picture must be for data that stops to be its end, in seconds of media.
inline constexpr double kNearEndSeconds = 5.0;

/// Where the datagrams of a play replaced by a new PLAY stand.
enum OldPlayData {
    OldPlayNone,        ///< every datagram is the play's own
    OldPlayBeforeReply, ///< the reply has not come: every datagram is the old play's
    OldPlayInSocket     ///< the reply came: the first datagrams read may still be the old play's
};

/// The RTSP injector's state. Everything is the application thread's, but for the end-of-stream machine (which
/// guards itself) and the network base's fields named there.
class InjectorRtspPrivate : public InjectorNetworkPrivate {
public:
    explicit InjectorRtspPrivate(InjectorRtsp& injector);
    ~InjectorRtspPrivate() override;

    InjectorRtsp::RtspTransport transport = InjectorRtsp::TransportUdp;
    std::unique_ptr<RtspClient> rtspClient;
    int currentCommand = 0;      ///< the kind whose reply is awaited; 0 when none
    QList<QVariantMap> commands; ///< waiting, first = next
    bool setupDone = false;      ///< the first SETUP reply was handled; no command runs before
    bool durationKnown = false;
    bool noSignal = false; ///< the command in flight ends without commandFinished
    /// For each play told finished and not yet handled by the player, in order: whether its end held the
    /// injecting thread (the streams were known then). The player's answer follows that, not what is known later.
    QList<bool> finishedPlaysHeld;
    /// The player has said since the start that its decoders take data: before that a play's end starts nothing.
    /// Application thread.
    bool decodersReadied = false;
    std::unique_ptr<RtspEofFsm> eofFsm; ///< the end-of-stream machine
    bool usesRealTimeClock = false;     ///< the position clock runs on real time, not on the pictures' time stamps
    int reconnectAttempts = 0;          ///< since the last PLAY or PAUSE reply
    int maxReconnectRetries = 3;
    double requestedPosition = 0.0; ///< the position of the last updateSourceStream
    double requestedOffset = 0.0;   ///< the position asked by the command in flight
    bool playPositioned = false;    ///< the PLAY in flight gives a position
    /// UDP, after a PLAY that starts a new time line: whether a datagram may be the old play's (`OldPlayData`).
    /// Until something has come on the connection, every datagram was sent before the server took the PLAY and is
    /// dropped; after it, the socket may still hold the old play's last datagrams, which `oldPlayTail` tells.
    /// `controlFd` is the connection's descriptor.
    std::atomic<int> oldPlayData{OldPlayNone};
    /// The PLAY in flight asks for a position, or turns the direction: the new play starts elsewhere in the asset,
    /// and its first datagrams are told from the old play's. A new speed the same way goes on from where the server
    /// stands, with the stream it sent.
    std::atomic<bool> oldPlayElsewhere{false};
    std::atomic<int> controlFd{-1};
    OldPlayTail oldPlayTail; ///< receiving thread: follows every datagram read
    /// Something came on the connection after the PLAY: from now on the old play's datagrams are only those left in
    /// the socket. Any thread.
    void playReplyCame() {
        int before = OldPlayBeforeReply;
        oldPlayData.compare_exchange_strong(before, oldPlayElsewhere ? OldPlayInSocket : OldPlayNone);
    }
    /// The scale of the last accepted PLAY: a PLAY at it without a position goes on with the stream the server
    /// paused, whose past is still buffered.
    double playedScale = 1.0;
    /// The picture's time line: the position its first stamps stand for, and the picture that was on screen when
    /// it began (of the play before). Read by any thread that asks for the position.
    std::atomic<double> timelineStart{0.0};
    std::atomic<bool> timelineElsewhere{false}; ///< its play started elsewhere (playStartsElsewhere)
    std::atomic<qint64> pictureBeforeTimeline{-1};

    /// Where a rebuilt session resumes: kept from the first attempt until a PLAY succeeds.
    bool restoreKept = false;
    double restorePosition = 0.0;
    double restoreScale = 1.0;
    bool playedOnce = false; ///< a PLAY of this session has succeeded
    double startOffset = 0.0;
    bool terminated = false; ///< connectionTerminated was emitted; nothing is rebuilt after it
    QUrl sessionUrl;         ///< the URL the session was set up on; a redirect moves the client elsewhere
    QTimer reconnectTimer;   ///< zero-delay, single shot: errors reported together rebuild the session once

    // Interleaved data path, application thread.
    bool frameSkipped = false; ///< part of the current frame was dropped: the whole frame goes
    QTimer poolRetryTimer;     ///< reads again when the pool had no chunk for a frame
    quint32 peerAddress = 0;   ///< the connection's addresses for the statistics, network order
    quint32 ownAddress = 0;
    QTimer positionTimer;               ///< feeds the picture's time stamp to the position clock
    qint64 stalePts = -1;               ///< the picture on screen when the last PLAY was answered
    std::atomic<bool> endOfData{false}; ///< set at the end of the asset; the injecting thread flushes once
    /// When media last came in (microseconds of vex_clockGetTimeEx; 0 none): written by whichever thread receives.
    std::atomic<qint64> lastInputUs{0};
    std::atomic<bool> tailFlushRequested{false}; ///< the injecting thread hands out what it gathers, once
    ChunkShrPtr stashedChunk;  ///< under dataMutex: taken by the injecting thread as a hold began, handed out after it
    qint64 quietHandledUs = 0; ///< application thread: the quiet input already answered
    /// Application thread: the last input before a silence of the server that is no end of the asset (a live asset,
    /// or one whose end is still ahead), borne as buffering; 0 when the server sends.
    qint64 silenceFromUs = 0;
    /// Application thread: when the last PLAY was answered (vex_clockGetTimeEx; 0 none). A server owes media from
    /// then on, not from the last input before a pause.
    qint64 playAnsweredUs = 0;
    QTimer quietTimer; ///< looks for the quiet input at the end of an asset
};

} // namespace Kestrel
