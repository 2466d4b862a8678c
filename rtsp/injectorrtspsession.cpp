// The RTSP injector's session errors, reconnection and end-of-stream handling.

#include "core/log.h"
#include "injectors/injectorhost.h"
#include "rtsp/injectorrtsp.h"
#include "rtsp/injectorrtsp_p.h"
#include "rtsp/rtspeoffsm.h"
#include "sources/transferpolicy.h"

#include <kestrel/timing.h>

namespace Kestrel {

namespace {

// The injector's last error for a missing asset; the player tells it apart from other terminations.
const int kAssetNotFound = 2;

} // namespace

void InjectorRtsp::onRtspError(RtspClient::Error error) {
    InjectorRtspPrivate& d = rd();
    switch (error) {
    case RtspClient::AssetNotFound:
        KLOG(Error, Rtsp) << "RTSP asset not found !!!";
        d.rtspClient->teardown();
        d.lastError = kAssetNotFound;
        terminate();
        break;
    case RtspClient::RedirectionLoop:
        KLOG(Error, Rtsp) << "RTSP redirector looped !!!";
        d.rtspClient->teardown();
        terminate();
        break;
    case RtspClient::ReplyTimeout:
        KLOG(Error, Rtsp) << "RTSP server reply timeout !!!";
        d.rtspClient->dropConnection();
        d.reconnectTimer.start();
        break;
    case RtspClient::ConnectionClosed:
        KLOG(Error, Rtsp) << "RTSP server closed connection !!!";
        d.reconnectTimer.start();
        break;
    case RtspClient::PositionMismatch:
        KLOG(Error, Rtsp) << "RTSP server position significantly differs from calculated one !!!";
        d.reconnectTimer.start();
        break;
    case RtspClient::ProtocolFailure:
        KLOG(Error, Rtsp) << "RTSP protocol failure !!!";
        d.rtspClient->teardown();
        terminate();
        break;
    default:
        break;
    }
}

void InjectorRtsp::terminate() {
    InjectorRtspPrivate& d = rd();
    d.reconnectTimer.stop();
    if (d.terminated)
        return;
    d.terminated = true;
    releaseDemuxHold();
    emit connectionTerminated();
}

void InjectorRtsp::reconnect() {
    InjectorRtspPrivate& d = rd();
    if (d.terminated || currentState() == Idle)
        return;
    RtspClient* client = d.rtspClient.get();
    if (d.reconnectAttempts >= d.maxReconnectRetries) {
        KLOG(Error, Rtsp) << "Failed to restore RTSP connection after" << d.reconnectAttempts << "retries";
        client->teardown();
        terminate();
        return;
    }
    ++d.reconnectAttempts;
    // Taken once per break: a new connection restarts the client's clock at 0, so a second attempt in a row would
    // read that. A session that never played resumes where it was asked to start.
    if (!d.restoreKept) {
        d.restorePosition = d.playedOnce ? client->currentPosition() : d.startOffset;
        d.restoreScale = d.playedOnce ? client->scale() : 1.0;
        d.restoreKept = true;
    }
    KLOG(Info, Rtsp) << "Reconnecting" << d.reconnectAttempts << "time to RTSP asset" << client->url() << "at offset"
                     << d.restorePosition << "with scale" << d.restoreScale;
    client->teardown();
    restoreSession(true);
}

void InjectorRtsp::restoreSession(bool connect) {
    InjectorRtspPrivate& d = rd();
    d.commands.clear();
    d.commands.append({{QStringLiteral("name"), QStringLiteral("play")},
                       {QStringLiteral("offset"), d.restorePosition},
                       {QStringLiteral("scale"), d.restoreScale}});
    if (scaleIsZero(d.restoreScale))
        d.commands.append({{QStringLiteral("name"), QStringLiteral("pause")}});
    d.currentCommand = InjectorCommand_SendSetup;
    d.noSignal = false;
    if (connect)
        d.rtspClient->connect(d.rtspClient->url());
}

// End of stream.

double InjectorRtsp::shownPosition() const {
    InjectorHost* player = host();
    return playbackPosition(player ? player->lastPts() : -1);
}

// Whether the data that stopped coming stopped at the end of the asset. Only an asset of known duration played
// forwards has one, reached once the picture on screen is in its last seconds (the server sends a little ahead of
// the picture, the more the faster it plays). A live asset has none.
bool InjectorRtsp::dataEndsTheAsset() const {
    InjectorRtspPrivate& d = rd();
    if (isPauseLive() || !(d.duration > 0.0))
        return false;
    return shownPosition() >= d.duration - kNearEndSeconds * qMax(1.0, double(d.scale));
}

// A server that has stopped sending while its session stands, before the end of its asset, has paused (a busy
// server, a network that holds the data back): the decoders run dry and the player buffers, the data is taken up
// again as it comes, and only the live-silence rule ends the play (checkQuietInput).
void InjectorRtsp::bearSilence() {
    InjectorRtspPrivate& d = rd();
    const qint64 last = d.lastInputUs.load();
    if (last == 0 || d.silenceFromUs == last)
        return;
    d.silenceFromUs = last;
    KLOG(Warning, Rtsp) << "the server has sent nothing for" << (vex_clockGetTimeEx() - last) / 1000
                        << "ms before the end of the asset (picture at" << shownPosition() << "of" << double(d.duration)
                        << "s); waiting for it, at most" << TransferPolicy::kLiveSilenceMs << "ms";
}

void InjectorRtsp::onVideoEvent(VideoEvent event) {
    InjectorRtspPrivate& d = rd();
    switch (event.type) {
    case VideoEvent::BufferEmpty:
    case VideoEvent::BufferFull:
        if (!d.eofFsm)
            return;
        if (d.rtspClient && d.rtspClient->isConnected()) {
            if (bufferBytesAvailable() != 0)
                return;
            // The decoder's reports start a suspicion; only a tick a period later confirms it. A second report
            // at once would otherwise declare the end while the last pictures are still on their way.
            if (d.eofFsm->state() == RtspEofFsm::State_Suspect)
                return;
            KLOG(Info, Rtsp) << "TS buffer empty, suspecting EOF";
            d.eofFsm->onEvent(RtspEofFsm::Event_BufferEmpty);
        } else {
            KLOG(Info, Rtsp) << Q_FUNC_INFO << "RTSP socket disconnected";
        }
        break;
    case VideoEvent::FirstPictureDisplayed:
        KLOG(Info, Rtsp) << "first picture displayed";
        if (d.eofFsm)
            d.eofFsm->onEvent(RtspEofFsm::Event_FrameDecoded);
        break;
    default:
        break;
    }
}

void InjectorRtsp::checkEofConditions() {
    InjectorRtspPrivate& d = rd();
    if (!d.eofFsm)
        return;
    if (d.rtspClient && d.rtspClient->isConnected())
        d.eofFsm->onEvent(bufferBytesAvailable() > 0 ? RtspEofFsm::Event_BufferNotEmpty
                                                     : RtspEofFsm::Event_BufferEmpty);
    else
        d.eofFsm->onEvent(RtspEofFsm::Event_SocketDisconnected);
}

void InjectorRtsp::onEof() {
    InjectorRtspPrivate& d = rd();
    RtspClient* client = d.rtspClient.get();
    if (!client)
        return;
    if (client->isPauseLive() != 0.0 || client->scale() > 0.0) {
        if (!dataEndsTheAsset()) {
            bearSilence();
            return;
        }
        client->teardown();
        d.endOfData = true; // the injecting thread hands out what it still gathers, then reports the end
        return;
    }
    KLOG(Info, Rtsp) << "reached begin of file at position" << client->currentPosition();
    d.commands.prepend({{QStringLiteral("name"), QStringLiteral("pause")}});
    executeNextCommand();
}

} // namespace Kestrel
