/*
 * Holds what injectors have in common and the default answers of those that override nothing.
 * `start` and `stop` wrap the subclass's `internalStart` and `internalStop` in a statistics
 * session, and the `request...` calls turn a player's wish into the source calls a subclass
 * overrides. Most defaults refuse, with false, an empty result, -1 or `NoPid`, so a subclass
 * states only what it can do. The state is guarded by `stateMutex` and announced through
 * `stateCondition`, and the teletext companion has a mutex of its own.
 */
#include "injectors/injectorabstract_p.h"
#include "injectors/injectorhost.h"
#include "injectors/teletextsink.h"

#include "core/log.h"
#include "kestrel/spyprotocol.h"

#include <QAuthenticator>
#include <QtMath>

#include <cmath>

namespace Kestrel {

// The names are string literals, so the pointer stays valid. Callers have to expect null for a
// command without a name.
const char* injectorCommandName(int command) {
    switch (command) {
    case InjectorCommand_Unknown:
        return "InjectorCommand_Unknown";
    case InjectorCommand_UpdateSource:
        return "InjectorCommand_UpdateSource";
    case InjectorCommand_Pause:
        return "InjectorCommand_Pause";
    case InjectorCommand_SendSetup:
        return "InjectorCommand_SendSetup";
    case InjectorCommand_GetPosition:
        return "InjectorCommand_GetPosition";
    default:
        return nullptr; // InjectorCommand_Resume included: logs print it as a number
    }
}

// `qFuzzyCompare` compares relative to the smaller value, which leaves no tolerance beside zero.
// Moving both sides up by 1 gives one of about 1e-12: 1e-13 counts as zero, 0.001 does not.
bool scaleIsZero(double scale) {
    return qFuzzyCompare(scale + 1.0, 1.0);
}

// Gives 0 for a pause, 2 for normal speed and 1 for all else, so 0.5, -1.0 and 8.0 are all 1. NaN
// also ends up as 1, which is why `playsSpeed` sorts it out beforehand.
int scaleType(double scale) {
    if (scaleIsZero(scale))
        return 0;
    return qFuzzyCompare(scale, 1.0) ? 2 : 1;
}

// The private object is handed in, so a subclass can pass one that extends
// `InjectorAbstractPrivate`.
InjectorAbstract::InjectorAbstract(InjectorAbstractPrivate& d, QObject* parent)
    : QObject(parent)
    , d_ptr(&d) {
    registerInjectorEventTypes();
}

InjectorAbstract::~InjectorAbstract() = default;

bool InjectorAbstract::start(const QUrl& url, double offset, quint16 audioPid, quint16 subtitlesPid) {
    KLOG(Info, Injector) << Q_FUNC_INFO << url << "offset" << offset << "audio pid" << audioPid << "subtitles pid"
                         << subtitlesPid;
    // Opened before the source so that the session covers the start itself. It reports
    // `sessionId`, which therefore has to be set before `start`.
    startStatSession();
    // Stored before `internalStart`, so the subclass can already read it there, and kept even when
    // the start fails.
    d_ptr->originalUrl = url;
    return internalStart(url, offset, audioPid, subtitlesPid);
}

bool InjectorAbstract::stop() {
    KLOG(Debug, Injector) << Q_FUNC_INFO;
    const bool stopped = internalStop();
    // Ends the session whether or not `internalStop` succeeded; its result is only passed on.
    stopStatSession();
    return stopped;
}

void InjectorAbstract::setState(State state) {
    std::lock_guard<std::mutex> lock(d_ptr->stateMutex);
    setStateLocked(state);
}

// The caller must hold `stateMutex`. `setState` takes it itself, and the mutex is not recursive,
// so code that already holds it has to call this one.
void InjectorAbstract::setStateLocked(State state) {
    if (d_ptr->state != state) {
        KLOG(Info, Injector) << "changing injector state:" << int(d_ptr->state) << "->" << int(state);
        d_ptr->state = state;
    }
    // Woken even without a change: a thread may wait for the start flag that came with this call.
    d_ptr->stateCondition.notify_all();
}

InjectorAbstract::State InjectorAbstract::currentState() const {
    std::lock_guard<std::mutex> lock(d_ptr->stateMutex);
    return d_ptr->state;
}

// Returns at once when the state is already reached, and false when `ms` runs out first. The state
// is looked at again only after waking, so one that is entered and left quickly can be missed.
bool InjectorAbstract::waitState(State state, int ms) const {
    std::unique_lock<std::mutex> lock(d_ptr->stateMutex);
    return d_ptr->stateCondition.wait_for(lock, std::chrono::milliseconds(ms), [&] { return d_ptr->state == state; });
}

void InjectorAbstract::emitAboutToStart() {
    KLOG(Info, Injector) << "injector is about to start";
    emit aboutToStart();
}

// Flags only add up; nothing here takes one away again.
void InjectorAbstract::addType(int flag) {
    d_ptr->typeFlags |= flag;
}

int InjectorAbstract::type() const {
    return d_ptr->typeFlags;
}

QUrl InjectorAbstract::originalUrl() const {
    return d_ptr->originalUrl;
}

QUrl InjectorAbstract::url() const {
    return d_ptr->url;
}

unsigned int InjectorAbstract::sessionId() const {
    return d_ptr->sessionId;
}

void InjectorAbstract::setSessionId(unsigned int id) {
    d_ptr->sessionId = id;
}

double InjectorAbstract::offset() const {
    return d_ptr->offset;
}

double InjectorAbstract::scale() const {
    return d_ptr->scale;
}

double InjectorAbstract::requestedScale() const {
    return d_ptr->requestedScale;
}

double InjectorAbstract::duration() const {
    return d_ptr->duration;
}

int InjectorAbstract::streamSource() const {
    return d_ptr->streamSource;
}

int InjectorAbstract::injectorLastError() const {
    return d_ptr->lastError;
}

QString InjectorAbstract::endFailure() const {
    return {};
}

unsigned int InjectorAbstract::getInputOverruns() const {
    return d_ptr->inputOverruns;
}

void InjectorAbstract::setPauseLiveHint(bool hint) {
    d_ptr->pauseLiveHint = hint;
}

bool InjectorAbstract::pauseLiveHint() const {
    return d_ptr->pauseLiveHint;
}

void InjectorAbstract::setMimeType(const QString& mime) {
    d_ptr->mimeType = mime;
}

void InjectorAbstract::setPreferences(const InjectorPreferences& preferences) {
    d_ptr->preferences = preferences;
}

InjectorPreferences InjectorAbstract::preferences() const {
    return d_ptr->preferences;
}

void InjectorAbstract::setHost(InjectorHost* host) {
    d_ptr->host = host;
}

InjectorHost* InjectorAbstract::host() const {
    return d_ptr->host;
}

// This and the next three are the calls that reach the source. False means that the injector
// cannot do it, and the `request...` methods below hand that answer on.
bool InjectorAbstract::updateSourceStream(double, double) {
    return false;
}

bool InjectorAbstract::updateSourceStreamScale(double) {
    return false;
}

bool InjectorAbstract::pause() {
    return false;
}

bool InjectorAbstract::resume() {
    return false;
}

// Asking for 30 s at speed 0 becomes `updateSourceStream(30, 1.0)`; a speed other than zero is
// passed on unchanged.
bool InjectorAbstract::requestPosition(double seconds, double speed) {
    // A paused play is positioned as a playing one: the player holds the picture, the source brings the new place.
    return updateSourceStream(seconds, scaleIsZero(speed) ? 1.0 : speed);
}

// Speed 0 goes to `pause`, since a source may have no notion of a scale of zero.
bool InjectorAbstract::requestSpeed(double speed) {
    return scaleIsZero(speed) ? pause() : updateSourceStreamScale(speed);
}

// Goes through the scale and not through `resume`: a subclass that overrides `resume` alone still
// answers false here.
bool InjectorAbstract::requestResume() {
    return updateSourceStreamScale(1.0);
}

bool InjectorAbstract::takeResumedElsewhere() {
    return false;
}

void InjectorAbstract::decodersReady() {}

void InjectorAbstract::commandHandled(int) {}

void InjectorAbstract::chunkHandled() {}

// A subclass that counts chunks in `chunkHandled` thus counts the overtaken ones too, unless it
// tells them apart by overriding this.
void InjectorAbstract::chunkOvertaken() {
    chunkHandled();
}

// The stamp is ignored: without a clock of its own the injector can name only the offset it holds.
double InjectorAbstract::playbackPosition(qint64) const {
    return offset();
}

bool InjectorAbstract::isSameStream(const QUrl&) const {
    return false;
}

bool InjectorAbstract::isRealTimeStream() const {
    return false;
}

bool InjectorAbstract::isStreamed() const {
    return false;
}

bool InjectorAbstract::isLiveStreamed() const {
    return false;
}

bool InjectorAbstract::isPauseLive() const {
    return false;
}

bool InjectorAbstract::durationDetected() const {
    return false;
}

bool InjectorAbstract::canSetPosition() const {
    return false;
}

bool InjectorAbstract::seekIsProcessing() const {
    return false;
}

bool InjectorAbstract::supportBypassingAudio() const {
    return true;
}

bool InjectorAbstract::needNORAPVideoInjection() const {
    return false;
}

QSet<int> InjectorAbstract::supportedSpeeds() const {
    return {};
}

// Pause and normal speed are always playable. Other speeds must be whole numbers listed in
// `supportedSpeeds`: 2.0 rounds to 2 and is looked up, while 0.5 rounds to 1, differs from it and
// is refused. With the empty default set only 0 and 1 remain.
bool InjectorAbstract::playsSpeed(double speed) const {
    if (!std::isfinite(speed))
        return false; // no speed at all, and rounding it to a whole one would overflow
    if (scaleType(speed) != 1)
        return true;
    // A live stream is read as it is made: faster than that, the play runs into the present and stands there.
    if (speed > 1.0 && isLiveStreamed())
        return false;
    const int whole = qRound(speed);
    return qFuzzyCompare(double(whole), speed) && supportedSpeeds().contains(whole);
}

bool InjectorAbstract::isReadAtPlayersPace() const {
    return false;
}

bool InjectorAbstract::stepsInReverse() const {
    return false;
}

bool InjectorAbstract::hasPictureOrSound() const {
    return true;
}

bool InjectorAbstract::feedsBoxVideoDecoder() const {
    return false;
}

bool InjectorAbstract::feedsBoxAudioDecoder() const {
    return false;
}

qint64 InjectorAbstract::ptsReference() const {
    return -1;
}

bool InjectorAbstract::trickStampsRunAtTheSpeed() const {
    return false;
}

bool InjectorAbstract::commandPending() const {
    return false;
}

bool InjectorAbstract::runsOnItsOwnClock() const {
    return false;
}

bool InjectorAbstract::injectedNothingSinceReset() const {
    return false;
}

QString InjectorAbstract::streamContainer() const {
    return QString();
}

int InjectorAbstract::forcedFrameRate() const {
    return -1;
}

// Fills in the three fields known here and leaves the others as the caller set them, so a subclass
// can call this and add its own.
bool InjectorAbstract::acquireStreamStatistics(StreamStatistics* statistics) const {
    if (!statistics)
        return false;
    statistics->streamSource = streamSource();
    statistics->inputOverruns = getInputOverruns();
    statistics->subtitlesBufferUsage = d_ptr->subtitlesBufferUsage;
    return true;
}

void InjectorAbstract::reportDecoderBuffer(SwitchReason) {}

bool InjectorAbstract::limitAdaptiveStreamingBitrates(int, int) {
    return false;
}

// The signal is sent only when a host is there that says it answers; false tells the caller that
// no credentials will come and that it should not wait.
bool InjectorAbstract::askForCredentials(const QUrl& url) {
    const InjectorHost* asked = host();
    if (!asked || !asked->answersCredentials())
        return false;
    emit authRequired(url);
    return true;
}

// The callee owns the authenticator, so even an injector without use for it has to delete it; an
// override takes over that duty. Null is allowed.
void InjectorAbstract::setAuthData(QAuthenticator* authenticator) {
    delete authenticator;
}

void InjectorAbstract::endCommand(int) {}

void InjectorAbstract::processTimerValue(TimerType, TimerSource, float) {}

TracksInfoMap InjectorAbstract::videoTracks() const {
    return {};
}

TracksInfoMap InjectorAbstract::audioTracks() const {
    return {};
}

TracksInfoMap InjectorAbstract::subtitlesTracks() const {
    return {};
}

TracksInfoMap InjectorAbstract::teletextTracks() const {
    return {};
}

quint16 InjectorAbstract::currentVideoPid() const {
    return TrackInfo::NoPid;
}

quint16 InjectorAbstract::currentAudioPid() const {
    return TrackInfo::NoPid;
}

quint16 InjectorAbstract::currentSubtPid() const {
    return TrackInfo::NoPid;
}

quint16 InjectorAbstract::currentTeletextPid() const {
    return TrackInfo::NoPid;
}

bool InjectorAbstract::setAudioTrack(int) {
    return false;
}

bool InjectorAbstract::setSubtitlesTrack(int) {
    return false;
}

void InjectorAbstract::onVideoEvent(VideoEvent) {}

// Waits for a `feedTeletext` or `clearTeletextCache` in progress, so after passing null the old
// companion is no longer in use here and may be destroyed.
void InjectorAbstract::setTeletextCompanion(TeletextSink* companion) {
    std::lock_guard<std::mutex> lock(d_ptr->teletextMutex);
    d_ptr->teletext = companion;
    d_ptr->teletextAttached = companion != nullptr;
}

void InjectorAbstract::clearTeletextCache() {
    std::lock_guard<std::mutex> lock(d_ptr->teletextMutex);
    if (d_ptr->teletext)
        d_ptr->teletext->clearCache();
}

// The mutex is held during `addPes`, so the sink must not call back into the teletext methods that
// lock it. False means that there is no companion or that it did not take the data.
bool InjectorAbstract::feedTeletext(const quint8* data, int size, bool start) {
    std::lock_guard<std::mutex> lock(d_ptr->teletextMutex);
    return d_ptr->teletext && d_ptr->teletext->addPes(data, size, start);
}

// Reads the separate flag and not the pointer, so the question does not wait for a running
// `addPes`.
bool InjectorAbstract::hasTeletextCompanion() const {
    return d_ptr->teletextAttached;
}

// Both only touch a reporter that the application made: the framework never creates one.
void InjectorAbstract::startStatSession() {
    if (SpyProtocol* spy = SpyProtocol::existing()) {
        spy->get_stat_data(0, 0, nullptr, 0, sessionId());
        spy->enableSignalEmulation(true);
    }
}

void InjectorAbstract::stopStatSession() {
    if (SpyProtocol* spy = SpyProtocol::existing()) {
        // The session id 0 in the last place marks the end, where `startStatSession` passes the
        // real one.
        spy->get_stat_data(0, 0, nullptr, 0, 0);
        spy->enableSignalEmulation(false);
    }
}

} // namespace Kestrel
