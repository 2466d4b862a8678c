// The RTSP injector's command queue, and the position and speed requests that feed it.

#include "core/log.h"
#include "core/timestamp33.h"
#include "injectors/injectorhost.h"
#include "kestrel/settings.h"
#include "network/udpreaderthread.h"
#include "rtsp/injectorrtsp.h"
#include "rtsp/injectorrtsp_p.h"
#include "rtsp/rtspeoffsm.h"

#include <kestrel/timing.h>

#include <arpa/inet.h>
#include <unistd.h>

namespace Kestrel {

namespace {

const QString kName = QStringLiteral("name");
const QString kOffset = QStringLiteral("offset");
const QString kScale = QStringLiteral("scale");
const QString kNoSignal = QStringLiteral("nosignal");
const QString kChangeUdpPort = QStringLiteral("change_udp_port");
const QString kPlay = QStringLiteral("play");
const QString kPause = QStringLiteral("pause");
const QString kGetPosition = QStringLiteral("get_position");
const char* const kReplyTimeoutKey = "injector.rtsp.protocol.reply_timeout_msec";

enum PortChange { PortKept = 0, PortChangeWanted = 1, PortChangeSent = 2 };

// Speeds this close to zero play at normal speed.
const double kSlowestSpeed = 0.1;
// A silent play further ahead than this (or any step back) is a jump, not the stream going on.
const double kSilentJumpSeconds = 120.0;

/// The name of a command kind in logs; the bare number for a kind without one.
QString kindText(int kind) {
    if (kind == InjectorCommand_Resume)
        return QString::number(kind);
    const char* name = injectorCommandName(kind);
    return name ? QString::fromLatin1(name) : QString::number(kind);
}

} // namespace

void InjectorRtsp::enqueueCommand(const QVariantMap& command) {
    InjectorRtspPrivate& d = rd();
    const QString name = command.value(kName).toString();
    KLOG(Info, Rtsp) << "Enqueueing RTSP command" << command << "at index" << d.commands.size();
    if (name != kPlay && name != kPause) {
        d.commands.append(command);
        return;
    }
    int anchor = -1;
    int eraseStart = -1;
    for (int i = 0; i < d.commands.size(); ++i) {
        const QVariantMap& queued = d.commands.at(i);
        if (queued.value(kName).toString() != name)
            continue;
        // A play that reports nothing must run: it stands as the anchor, and only what follows it is replaced.
        if (name == kPlay && queued.value(kNoSignal).toInt() != 0) {
            anchor = i;
            eraseStart = -1;
        } else if (anchor < 0) {
            anchor = i;
        } else if (eraseStart < 0) {
            eraseStart = i;
        }
    }
    QList<QVariantMap> replaced;
    if (eraseStart >= 0) {
        while (d.commands.size() > eraseStart)
            replaced.prepend(d.commands.takeLast());
    }
    if (anchor >= 0 && anchor == d.commands.size() - 1)
        replaced.prepend(d.commands.takeLast());
    // A scale change replacing a positioning keeps its position (and its port change): else the seek is lost.
    QVariantMap incoming = command;
    if (name == kPlay && !incoming.contains(kOffset)) {
        for (int i = replaced.size() - 1; i >= 0; --i) {
            const QVariantMap& old = replaced.at(i);
            if (old.value(kName).toString() != kPlay || !old.contains(kOffset))
                continue;
            incoming.insert(kOffset, old.value(kOffset));
            if (old.contains(kChangeUdpPort) && !incoming.contains(kChangeUdpPort))
                incoming.insert(kChangeUdpPort, old.value(kChangeUdpPort));
            break;
        }
    }
    d.commands.append(incoming);
}

void InjectorRtsp::requestGetPosition() {
    InjectorRtspPrivate& d = rd();
    KLOG(Info, Rtsp) << "Prepending RTSP command" << kGetPosition << "tail has" << d.commands.size() << "commands";
    d.commands.prepend({{kName, kGetPosition}});
}

QList<QVariantMap> InjectorRtsp::pendingCommands() const {
    return rd().commands;
}

int InjectorRtsp::currentCommand() const {
    return rd().currentCommand;
}

void InjectorRtsp::executeNextCommand() {
    InjectorRtspPrivate& d = rd();
    if (!d.setupDone) {
        KLOG(Info, Rtsp) << "Can't start next RTSP command until SETUP response received";
        return;
    }
    if (d.currentCommand != InjectorCommand_Unknown) {
        KLOG(Info, Rtsp) << "Processing RTSP command" << kindText(d.currentCommand);
        return;
    }
    if (d.commands.isEmpty()) {
        KLOG(Info, Rtsp) << "No more RTSP commands to execute";
        d.currentCommand = InjectorCommand_Unknown;
        return;
    }
    const QVariantMap& head = d.commands.first();
    if (head.value(kName).toString() == kPlay && head.value(kChangeUdpPort).toInt() == PortChangeWanted) {
        d.commands.first().insert(kChangeUdpPort, PortChangeSent);
        if (moveToNewUdpPort())
            return;
    }
    const QVariantMap command = d.commands.takeFirst();
    KLOG(Info, Rtsp) << "Executing command" << command << ". Commands left:" << d.commands.size();
    if (!sendCommand(command))
        refuseCommand();
}

// The play at the head of the queue moves to a new local port first: a new socket and receiving thread, and a
// SETUP that announces the port. False when the play has to run on the current port.
bool InjectorRtsp::moveToNewUdpPort() {
    InjectorRtspPrivate& d = rd();
    sockaddr_in address{};
    const int fd = createUdpSocket(&address);
    if (fd < 0)
        return false;
    if (!d.readerThread) {
        ::close(fd);
        return false;
    }
    d.currentCommand = InjectorCommand_SendSetup;
    d.noSignal = true;
    d.readerThread->stop();
    delete d.readerThread;
    d.readerThread = nullptr;
    ::close(d.socketFd);
    d.localAddress = address;
    d.socketFd = fd;
    d.rtspClient->setClientPort(ntohs(address.sin_port));
    startNetworkThread();
    if (!d.rtspClient->setup())
        refuseCommand();
    return true;
}

bool InjectorRtsp::sendCommand(const QVariantMap& command) {
    InjectorRtspPrivate& d = rd();
    RtspClient* client = d.rtspClient.get();
    const QString name = command.value(kName).toString();
    // Every field is set before the request: the client may answer at once, from inside the call.
    if (name == kPlay) {
        const double scale = command.value(kScale).toDouble();
        const bool positioned = command.contains(kOffset);
        d.requestedScale = scale;
        d.currentCommand = InjectorCommand_UpdateSource;
        d.noSignal = command.value(kNoSignal).toInt() != 0;
        d.requestedOffset = positioned ? command.value(kOffset).toDouble() : client->currentPosition();
        d.playPositioned = positioned;
        d.oldPlayData = OldPlayNone;
        if (d.transport == TransportUdp && d.playedOnce && !playGoesOn()) {
            d.controlFd = int(client->socketDescriptor());
            d.oldPlayElsewhere = playStartsElsewhere();
            d.oldPlayData = OldPlayBeforeReply;
        }
        // What was received for the old position or speed must not play after the new one.
        if (positioned || (scaleType(scale) == 1 && scale != d.scale)) {
            d.chunkQueue.clear();
            std::lock_guard<std::mutex> lock(d.dataMutex);
            d.stashedChunk.reset();
        }
        // The player restarts its decoders when it hears of the new play: the data that follows the PLAY reply
        // waits for that (endCommand), instead of going into decoders about to be restarted.
        if (!d.noSignal && streamsFound()) {
            std::lock_guard<std::mutex> lock(d.dataMutex);
            d.demuxPostponed = true;
        }
        if (command.value(kChangeUdpPort).toInt() != PortChangeSent)
            d.skipIncomingData(true);
        const bool sent = positioned ? client->play(d.requestedOffset, scale) : client->setScale(scale);
        if (!sent) {
            KLOG(Error, Rtsp) << "RTSP client play() failed";
            return false;
        }
        return true;
    }
    if (name == kPause) {
        d.currentCommand = InjectorCommand_Pause;
        d.oldPlayData = OldPlayNone;
        d.requestedScale = 0.0;
        d.noSignal = false;
        if (client->pause())
            return true;
        KLOG(Error, Rtsp) << "RTSP client pause() failed";
        return false;
    }
    if (name == kGetPosition) {
        d.currentCommand = InjectorCommand_GetPosition;
        d.noSignal = false;
        if (client->getPosition())
            return true;
        KLOG(Error, Rtsp) << "RTSP client getPosition() failed";
        return false;
    }
    // A name outside the table is dropped; the queue goes on.
    executeNextCommand();
    return true;
}

// The client refused the request in flight, so no reply will come for it: the command fails and the queue goes
// on, or, when the refusal closed the connection, the session is rebuilt.
void InjectorRtsp::refuseCommand() {
    InjectorRtspPrivate& d = rd();
    const int kind = d.currentCommand;
    d.currentCommand = InjectorCommand_Unknown;
    d.noSignal = false;
    if (kind == InjectorCommand_UpdateSource) {
        d.skipIncomingData(false);
        d.oldPlayData = OldPlayNone;
    }
    if (kind == InjectorCommand_UpdateSource || kind == InjectorCommand_SendSetup)
        releaseDemuxHold();
    emit commandFailed(kind);
    if (!d.terminated && d.setupDone && !d.rtspClient->isConnected()) {
        d.reconnectTimer.start();
        return;
    }
    executeNextCommand();
}

void InjectorRtsp::onAsyncResponseProcessed(bool ok) {
    InjectorRtspPrivate& d = rd();
    const int kind = d.currentCommand;
    KLOG(Info, Rtsp) << "RTSP client" << (ok ? "finished" : "failed") << "command" << kindText(kind);
    if (!ok)
        emit commandFailed(kind);
    if (!ok && d.setupDone && kind != InjectorCommand_SendSetup && !d.terminated &&
        d.rtspClient->url() != d.sessionUrl) {
        // A session request was redirected: the client is setting up on the new server, where the session goes on.
        KLOG(Info, Rtsp) << "RTSP session moved to" << d.rtspClient->url();
        releaseDemuxHold();
        if (!d.restoreKept) {
            const bool play = kind == InjectorCommand_UpdateSource;
            d.restorePosition = play ? d.requestedOffset : double(d.offset);
            d.restoreScale = play ? double(d.requestedScale) : double(d.scale);
            d.restoreKept = true;
        }
        restoreSession(false);
        return;
    }
    switch (kind) {
    case InjectorCommand_SendSetup:
        finishSetup(ok);
        break;
    case InjectorCommand_UpdateSource:
        if (finishPlay(ok))
            return;
        break;
    case InjectorCommand_Pause:
        finishPause(ok);
        break;
    case InjectorCommand_GetPosition:
    case InjectorCommand_Unknown:
        d.offset = d.rtspClient->currentPosition();
        break;
    default:
        break;
    }
    if (ok && !d.noSignal)
        emitCommandFinished(kind);
    else if (kind == InjectorCommand_UpdateSource)
        releaseDemuxHold(); // the player calls no endCommand for it
    KLOG(Debug, Rtsp) << "RTSP command" << kindText(kind) << "finished";
    d.currentCommand = InjectorCommand_Unknown;
    // A failure that closed the connection (a request that could not be written) is a break like any other.
    if (!ok && d.setupDone && !d.terminated && !d.rtspClient->isConnected()) {
        d.reconnectTimer.start();
        return;
    }
    executeNextCommand();
}

void InjectorRtsp::finishSetup(bool ok) {
    InjectorRtspPrivate& d = rd();
    if (!ok)
        return;
    d.sessionUrl = d.rtspClient->url();
    bool isIpv4 = false;
    const quint32 source = d.rtspClient->mediaSource().toIPv4Address(&isIpv4);
    d.acceptedSender = isIpv4 ? htonl(source) : 0;
    if (!d.setupDone) {
        d.setupDone = true;
        d.duration = d.rtspClient->duration();
        d.durationKnown = true;
        const int timeout = Settings::instance()->value(QLatin1String(kReplyTimeoutKey)).toInt();
        if (timeout > 0)
            d.rtspClient->setReplyTimeoutInterval(timeout);
        if (d.duration > 0.0)
            emit durationUpdated();
        return;
    }
    KLOG(Info, Rtsp) << "postpone demux until PLAY command is processed";
    std::lock_guard<std::mutex> lock(d.dataMutex);
    d.demuxPostponed = true;
    d.skippedBytes = 0;
}

bool InjectorRtsp::finishPlay(bool ok) {
    InjectorRtspPrivate& d = rd();
    if (!ok) {
        d.skipIncomingData(false);
        d.oldPlayData = OldPlayNone; // the server goes on with the play it had
        const bool changed = d.scale != d.requestedScale || d.offset != d.requestedOffset;
        if (changed && d.rtspClient->lastError() == RtspClient::AssetNotFound) {
            d.currentCommand = InjectorCommand_Unknown;
            releaseDemuxHold();
            updateSourceStream(d.offset, d.scale);
            return true;
        }
        return false;
    }
    d.reconnectAttempts = 0;
    d.playedOnce = true;
    d.restoreKept = false;
    if (d.eofFsm)
        d.eofFsm->onEvent(RtspEofFsm::Event_Playing);
    const double before = d.scale;
    const double requested = d.requestedScale;
    // Trick play back to normal: the pages of the skipped stretch are stale. (The demultiplexer reads the next
    // tables afresh after the flush below.)
    if (before != requested && !scaleIsZero(before) && qFuzzyCompare(requested, 1.0))
        clearTeletextCache();
    // The same scale again means a jump in the same stream, as does a silent play far from where we stood: its CA
    // stream is announced anew. A new scale keeps the descrambler as it is.
    const bool discontinuity =
        before == requested ||
        (d.noSignal && (d.requestedOffset < d.offset || d.requestedOffset > d.offset + kSilentJumpSeconds));
    d.scale = (requested > 1.0 || requested < -1.0) ? d.rtspClient->scale() : requested;
    d.offset = d.requestedOffset;
    watchQuietInput();
    if (discontinuity)
        resetVerimatrixCas();
    d.skipIncomingData(false);
    d.stalePts = host() ? host()->lastPts() : -1;
    return false;
}

// Resumed at the scale played before, without a position, the server goes on after the last of its stream sent
// before the pause: what is buffered is that stream's and plays on. Anything else starts a new time line.
bool InjectorRtsp::playGoesOn() const {
    const InjectorRtspPrivate& d = rd();
    return !d.playPositioned && d.requestedScale == d.playedScale;
}

// The PLAY in flight starts elsewhere in the asset: it asks for a position, or turns the direction (the old play's
// last run is not where the new one begins). A new speed the same way goes on from where the server's stream stands.
bool InjectorRtsp::playStartsElsewhere() const {
    const InjectorRtspPrivate& d = rd();
    return d.playPositioned || (d.requestedScale > 0.0) != (d.playedScale > 0.0);
}

// The server has gone over to the new play: what follows its reply is kept, and what the old play left in the
// decoders and the demultiplexer goes first. The play completes only with the position reply after it; data that
// arrives meanwhile is the new play's own.
void InjectorRtsp::onPlayAnswered() {
    InjectorRtspPrivate& d = rd();
    if (d.currentCommand != InjectorCommand_UpdateSource)
        return;
    d.playAnsweredUs = vex_clockGetTimeEx();
    d.playReplyCame();
    if (!d.playedOnce || !playGoesOn()) {
        const double start = d.rtspClient->playStart();
        d.timelineStart = start >= 0.0 ? start : d.requestedOffset;
        d.timelineElsewhere = playStartsElsewhere();
        d.pictureBeforeTimeline = host() ? host()->lastPts() : -1;
        if (d.playedOnce)
            flushToNewTimeline();
        // Back to normal play from a trick speed the server goes on from where its stream has got to, ahead of the
        // picture by all that was buffered: the decoders start again on it, as at a jump.
        d.resumedElsewhere = d.playedOnce && !d.playPositioned && scaleType(d.requestedScale) == 2;
    }
    d.playedScale = d.requestedScale;
    d.skipIncomingData(false);
}

void InjectorRtsp::finishPause(bool ok) {
    InjectorRtspPrivate& d = rd();
    if (!ok)
        return;
    if (!qFuzzyCompare(double(d.scale), 1.0))
        clearTeletextCache();
    d.reconnectAttempts = 0;
    if (d.eofFsm)
        d.eofFsm->onEvent(RtspEofFsm::Event_Paused);
    // The picture stands on what is buffered, and the server resumes after the last of it: nothing is flushed.
    d.scale = 0.0;
    watchQuietInput();
}

void InjectorRtsp::emitCommandFinished(int kind) {
    // After a play the injecting thread waits until the player has restarted what it needs (commandHandled), so
    // that the new data does not go into decoders about to be flushed.
    if (kind == InjectorCommand_UpdateSource) {
        InjectorRtspPrivate& d = rd();
        const bool held = streamsFound();
        d.finishedPlaysHeld.append(held);
        if (held) {
            std::lock_guard<std::mutex> lock(d.dataMutex);
            ++d.blockCounter;
        }
    }
    emit commandFinished(kind);
}

void InjectorRtsp::commandHandled(int command) {
    InjectorRtspPrivate& d = rd();
    // Until the player's decoders are there the loop is started by them, not by the first play. What counts is
    // what was known when the play ended: the streams may be found while the player has yet to hear of it, and a
    // loop started then would feed decoders that are not there yet. Found just before the play's end, the player
    // may hear of that end before it hears of the streams: then its decoders have not said they are ready.
    if (command == InjectorCommand_UpdateSource) {
        const bool held = d.finishedPlaysHeld.isEmpty() ? streamsFound() : d.finishedPlaysHeld.takeFirst();
        if (!held || !d.decodersReadied) {
            unblockInjection();
            return;
        }
    }
    InjectorNetwork::commandHandled(command);
}

void InjectorRtsp::decodersReady() {
    rd().decodersReadied = true;
    InjectorNetwork::decodersReady();
}

void InjectorRtsp::endCommand(int command) {
    if (command == InjectorCommand_UpdateSource)
        releaseDemuxHold();
}

void InjectorRtsp::releaseDemuxHold() {
    InjectorRtspPrivate& d = rd();
    std::lock_guard<std::mutex> lock(d.dataMutex);
    if (!d.demuxPostponed)
        return;
    KLOG(Info, Rtsp) << "resume demux after PLAY command has been processed (bytes skipped:" << qint64(d.skippedBytes)
                     << ")";
    d.skippedBytes = 0;
    d.demuxPostponed = false;
    d.dataCondition.notify_all();
}

bool InjectorRtsp::pause() {
    enqueueCommand({{kName, kPause}});
    executeNextCommand();
    return true;
}

// The network base refuses trick play, as live multicast must; RTSP goes back to the general rule on purpose.
bool InjectorRtsp::requestSpeed(double speed) {
    return InjectorAbstract::requestSpeed(speed); // NOLINT(bugprone-parent-virtual-call)
}

bool InjectorRtsp::requestResume() {
    return InjectorAbstract::requestResume(); // NOLINT(bugprone-parent-virtual-call)
}

// Position, scale and source updates.

bool InjectorRtsp::updateSourceStream(double position, double scale) {
    InjectorRtspPrivate& d = rd();
    QVariantMap command{{kName, kPlay}, {kOffset, position}};
    if (qAbs(scale) < kSlowestSpeed) {
        command.insert(kScale, 1.0);
        command.insert(kNoSignal, 1);
    } else {
        command.insert(kScale, scale);
        command.insert(kNoSignal, 0);
        if (d.transport == TransportUdp && !d.rtspClient->tidewellVersion().isEmpty())
            command.insert(kChangeUdpPort, int(PortChangeWanted));
    }
    d.requestedPosition = position;
    enqueueCommand(command);
    executeNextCommand();
    return true;
}

bool InjectorRtsp::updateSourceStreamScale(double scale) {
    enqueueCommand({{kName, kPlay}, {kScale, scale}});
    executeNextCommand();
    return true;
}

double InjectorRtsp::position() const {
    InjectorRtspPrivate& d = rd();
    // While a PLAY is awaited the clock still runs on the old position: the one asked for is the better answer.
    if (d.currentCommand == InjectorCommand_UpdateSource)
        return d.requestedOffset;
    return d.rtspClient ? d.rtspClient->currentPosition() : 0.0;
}

double InjectorRtsp::playbackPosition(qint64 lastPts) const {
    InjectorRtspPrivate& d = rd();
    // The picture on screen tells the time on the time line of the play that brought it. Until a picture of a new
    // play is shown, backwards (runs of pictures, each further back) and for a pause-live asset (whose positions
    // count back from live), the clock tells.
    if (d.scale < 0.0 || isPauseLive() || lastPts < 0 || lastPts == d.pictureBeforeTimeline)
        return position();
    // A server starts a play with a key frame, where its range says: the time line counts from the first one. A
    // server that starts a play elsewhere (a position, or forwards again from a rewind) where the bytes of the time
    // are, inside a group of pictures, sends the pictures before the key frame first: its range is the time of the
    // first of them, of the run of stamps that leads unbroken to the key frame. A picture before that is still the
    // old play's. A new speed the same way starts at a key frame, and the old play's last datagrams may lead on to it
    // unbroken: it counts from the key frame. A stream that marks no key frames counts from its first stamps.
    const qint64 key = firstKeyFramePts();
    const qint64 run = d.timelineElsewhere ? keyFrameRunPts() : -1;
    const qint64 start = key >= 0 && run >= 0 ? run : key;
    const qint64 origin = start >= 0 ? start : timelineOrigin();
    if (origin < 0 || Timestamp33::difference(lastPts, origin) < 0)
        return position();
    if (key < 0)
        return timelinePosition(d.timelineStart, lastPts);
    return d.timelineStart + double(Timestamp33::elapsedSince(lastPts, start)) / Timestamp33::kClockHz;
}

void InjectorRtsp::processTimerValue(TimerType type, TimerSource source, float value) {
    InjectorRtspPrivate& d = rd();
    if (type == 3 && source == 2 && videoPipeline() && videoPipeline()->bytesInjected() > 0)
        return;
    if (d.rtspClient)
        d.rtspClient->processTimerValue(type, source, value);
}

void InjectorRtsp::onRtspPositionUpdated(double position) {
    InjectorRtspPrivate& d = rd();
    KLOG(Info, Rtsp) << "Rtsp position updated to" << position << "from" << double(d.offset) << "seconds";
    d.offset = position;
    emit positionAdjusted();
}

} // namespace Kestrel
