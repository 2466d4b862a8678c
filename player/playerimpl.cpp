#include "player/playerimpl.h"

#include "core/log.h"
#include "core/timestamp33.h"
#include "ffmpeg/injectorffmpeg.h"
#include "hls/injectorhls.h"
#include "injectors/injectortransportstream.h"
#include "injectors/tracklog.h"
#include "kestrel/outputs.h"
#include "kestrel/persistentenv.h"
#include "kestrel/power.h"
#include "kestrel/settings.h"
#include "kestrel/urlcreatordelegate.h"
#include "platform/nexusdecoderpipeline.h"
#include "platform/nexusplatform.h"
#include "platform/nexusvideo.h"
#include "player/injectorchoice.h"
#include "player/playeraudiocompanion.h"
#include "player/playersubtitlescompanion.h"
#include "player/playerteletextcompanion.h"
#include "player/playervideocompanion.h"
#include "settings/casclients.h"
#include <QAuthenticator>
#include <QUrlQuery>

#include <algorithm>
#include <cmath>
#include <utility>

namespace Kestrel {

using namespace PlayerTypes;

namespace {
// The stored aspect ratio mode, as its number.
constexpr char kAspectRatioKey[] = "player.video.aspect_ratio";
/// Seconds beyond either end of any media: where an infinite target asks to go, as every other target out there does.
constexpr double kBeyondAnyEndSeconds = 1e9;
} // namespace

PlayerImpl::PlayerImpl(QObject* parent)
    : QObject(parent) {
    registerInjectorEventTypes();
    qRegisterMetaType<PlayerTypes::State>("Kestrel::PlayerTypes::State");
    qRegisterMetaType<PlayerTypes::Event>("Kestrel::PlayerTypes::Event");
    m_startTimer.setSingleShot(true);
    m_startTimer.setInterval(kStartTimeoutMs);
    connect(&m_startTimer, &QTimer::timeout, this, &PlayerImpl::onStartTimeout);
    m_drainTimer.setInterval(kDrainPollMs);
    m_chunkRestartTimer.setInterval(kDrainPollMs);
    connect(&m_chunkRestartTimer, &QTimer::timeout, this, &PlayerImpl::restartDecodersWhenDrained);
    connect(&m_drainTimer, &QTimer::timeout, this, &PlayerImpl::checkDrained);
    m_clockHoldTimer.setInterval(kDrainPollMs);
    connect(&m_clockHoldTimer, &QTimer::timeout, this, &PlayerImpl::checkHeldClock);
    m_errorDrainTimer.setInterval(kDrainPollMs);
    connect(&m_errorDrainTimer, &QTimer::timeout, this, &PlayerImpl::checkPlayedOutBeforeError);
    m_ptsTimer.setInterval(kPtsPollMs);
    connect(&m_ptsTimer, &QTimer::timeout, this, &PlayerImpl::onPtsTimer);
    m_reverseTimer.setSingleShot(true);
    m_reverseTimer.setInterval(kReverseStepMs);
    connect(&m_reverseTimer, &QTimer::timeout, this, &PlayerImpl::displayNextFakeRewindFrame);
    bool ok = false;
    const int mode = get_persistent_env(QLatin1String(kAspectRatioKey)).toInt(&ok);
    if (ok && mode >= Aspect_Auto && mode <= Aspect_4x3Safe)
        m_aspectMode = AspectRatioMode(mode);
}

PlayerImpl::~PlayerImpl() {
    reset();
}

bool PlayerImpl::play(const PlayArgs& args) {
    KLOG(Info, Player) << Q_FUNC_INFO << args.url;
    if (!args.url.isValid() || args.url.scheme().isEmpty()) {
        KLOG(Warning, Player) << "refusing to play an invalid URL:" << args.url;
        return false;
    }
    if (!NexusPlatform::instance()->isInitialized()) {
        KLOG(Warning, Player) << "refusing to play before Kestrel::init brought the platform up";
        return false;
    }
    if (args.playerType != MainPlayer) {
        KLOG(Warning, Player) << "refusing a picture-in-picture or mosaic request: the box has one video decoder";
        return false;
    }
    if (Power::instance()->currentPowerProfile() != Power::Active) {
        KLOG(Warning, Player) << "refusing to play in standby";
        return false;
    }
    if (args.premium && !Outputs::instance()->canPlaybackPremiumContent()) {
        KLOG(Warning, Player) << "refusing premium content: the outputs do not allow it now";
        return false;
    }
    if (m_injector) {
        emitEvent(Event_AboutToStop);
        reset();
    }
    PlayArgs request = args;
    request.url = UrlCreatorDelegate::delegate()->rewriteUrl(args.url);
    if (!request.url.isValid() || request.url.scheme().isEmpty()) {
        KLOG(Warning, Player) << "the URL hook gave an invalid URL for" << args.url;
        return false;
    }
    if (!isOpenableLocalFile(request.url, "refusing to play"))
        return false;
    if (!m_rtspServerType.isEmpty() && !request.values.contains(QStringLiteral("rtspServerType")))
        request.values.insert(QStringLiteral("rtspServerType"), m_rtspServerType);
    // A client the application started for protected content learns what is played now.
    setWidevineContent(request.url);
    InjectorAbstract* injector = InjectorChoice::create(request, this, {m_user, m_password});
    if (!injector)
        return false;

    m_play = Play(); // nothing of a play before carries over
    m_play.args = request;
    m_play.sessionId = ++m_lastSessionId == 0 ? ++m_lastSessionId : m_lastSessionId;
    m_injector = injector;
    m_liveInjector = injector;
    injector->setHost(this);
    injector->setSessionId(m_play.sessionId);
    injector->setPauseLiveHint(request.pauseLive);
    applyRequestSettings(injector);
    connectInjector(injector);

    setState(Starting);
    m_startTimer.start();
    if (!injector->start(request.url, request.startOffset, request.audioPid, request.subtitlesPid)) {
        // A refused start is a failed start: the same path, whatever the injector emitted. Like every other failure
        // of an accepted request it reaches the application after play() has returned, so that one which ends its
        // event loop on the Error event has entered that loop.
        const uint session = m_play.sessionId;
        QMetaObject::invokeMethod(
            this,
            [this, session] {
                if (m_injector && m_play.sessionId == session)
                    failPlayRequest(Error_StartFailed, "injector failed to start");
            },
            Qt::QueuedConnection);
    }
    return true;
}

void PlayerImpl::applyRequestSettings(InjectorAbstract* injector) {
    injector->setPreferences(injectorPreferences(m_play.args.url));
    if (m_minimumBitrate > 0 || m_maximumBitrate > 0)
        injector->limitAdaptiveStreamingBitrates(m_minimumBitrate, m_maximumBitrate);
    if (!m_user.isEmpty())
        injector->setAuthData(credentials());
}

QAuthenticator* PlayerImpl::credentials() const {
    auto* authenticator = new QAuthenticator;
    authenticator->setUser(m_user);
    authenticator->setPassword(m_password);
    return authenticator;
}

void PlayerImpl::setBitrateLimits(int minimum, int maximum) {
    m_minimumBitrate = minimum > 0 ? minimum : -1;
    m_maximumBitrate = maximum > 0 ? maximum : -1;
    if (m_injector)
        m_injector->limitAdaptiveStreamingBitrates(m_minimumBitrate, m_maximumBitrate);
}

void PlayerImpl::setCredentials(const QString& user, const QString& password) {
    m_user = user;
    m_password = password;
    KLOG(Info, Player) << (user.isEmpty() ? "credentials cleared" : "credentials set");
    // The play under way takes them for its next request, and a source waiting for an answer goes on with them.
    if (m_injector && !user.isEmpty())
        m_injector->setAuthData(credentials());
}

bool PlayerImpl::setSubtitlesTrack(int pid) {
    if (!m_injector)
        return false;
    if (pid >= 0 && pid != TrackInfo::NoPid && !m_injector->subtitlesTracks().contains(quint16(pid)))
        return false;
    return m_injector->setSubtitlesTrack(pid);
}

namespace {

// The single preference first, then the list; each language once.
QStringList languagePreference(const QString& single, QStringList languages) {
    languages.removeAll(QString());
    if (!single.isEmpty()) {
        for (int i = languages.size() - 1; i >= 0; --i) {
            if (languages.at(i).compare(single, Qt::CaseInsensitive) == 0)
                languages.removeAt(i);
        }
        languages.prepend(single);
    }
    return languages;
}

bool isMulticast(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("igmp") || scheme == QLatin1String("udp");
}

} // namespace

InjectorPreferences PlayerImpl::injectorPreferences(const QUrl& url) {
    Settings* settings = Settings::instance();
    InjectorPreferences preferences;
    preferences.audioLanguages =
        languagePreference(settings->preferredAudioLanguage(), settings->preferredAudioLanguageList());
    preferences.subtitlesLanguages =
        languagePreference(settings->preferredSubtitlesLanguage(), settings->preferredSubtitlesLanguageList());
    preferences.demuxMode =
        settings->preferedDemuxMode() == Settings::HardwareDemux ? Settings::HardwareDemux : Settings::SoftwareDemux;
    // A multicast URL may ask for its own demultiplexing: "demux=0" in software, "demux=1" in hardware.
    const QUrlQuery query(url);
    if (isMulticast(url) && query.hasQueryItem(QStringLiteral("demux"))) {
        bool ok = false;
        const int mode = query.queryItemValue(QStringLiteral("demux")).toInt(&ok);
        if (ok && (mode == Settings::SoftwareDemux || mode == Settings::HardwareDemux))
            preferences.demuxMode = Settings::DemuxMode(mode);
        else
            KLOG(Warning, Player) << "ignoring the demux mode" << query.queryItemValue(QStringLiteral("demux")) << "of"
                                  << url << "- expected 0 or 1";
    }
    bool ok = false;
    const int timeout = settings->value(QStringLiteral("injector.cas.stream_key_get_timeout_msec")).toInt(&ok);
    preferences.streamKeyTimeoutMs = ok && timeout >= 0 ? timeout : -1;
    KLOG(Debug, Player) << "injector preferences: audio" << preferences.audioLanguages << "subtitles"
                        << preferences.subtitlesLanguages << "demux" << int(preferences.demuxMode)
                        << "stream key time-out" << preferences.streamKeyTimeoutMs;
    return preferences;
}

void PlayerImpl::connectInjector(InjectorAbstract* injector) {
    const auto queued = Qt::QueuedConnection;
    connect(injector, &InjectorAbstract::aboutToStart, this, &PlayerImpl::onInjectorAboutToStart, queued);
    connect(injector, &InjectorAbstract::failedToStart, this, &PlayerImpl::onInjectorFailedToStart, queued);
    connect(injector, &InjectorAbstract::connectionTerminated, this, &PlayerImpl::onInjectorConnectionTerminated,
            queued);
    connect(injector, &InjectorAbstract::commandFinished, this, &PlayerImpl::onInjectorCommandFinished, queued);
    connect(injector, &InjectorAbstract::commandFailed, this, &PlayerImpl::onInjectorCommandFailed, queued);
    connect(injector, &InjectorAbstract::endOfMediaReached, this, &PlayerImpl::onInjectorEndOfMedia, queued);
    connect(injector, &InjectorAbstract::eof, this, &PlayerImpl::onInjectorEof, queued);
    connect(injector, &InjectorAbstract::audioTrackChanged, this, &PlayerImpl::onInjectorAudioTrackChanged, queued);
    connect(injector, &InjectorAbstract::teletextTrackChanged, this, &PlayerImpl::onInjectorTeletextTrackChanged,
            queued);
    connect(injector, &InjectorAbstract::subtitlesTrackChanged, this, &PlayerImpl::onInjectorSubtitlesTrackChanged,
            queued);
    connect(injector, &InjectorAbstract::tracksUpdated, this, &PlayerImpl::onInjectorTracksChanged, queued);
    connect(injector, &InjectorAbstract::durationUpdated, this, &PlayerImpl::onInjectorDurationUpdated, queued);
    connect(injector, &InjectorAbstract::streamEvent, this, &PlayerImpl::onInjectorStreamEvent, queued);
    connect(injector, &InjectorAbstract::bufferIsFull, this, &PlayerImpl::onInjectorBufferIsFull, queued);
    connect(injector, &InjectorAbstract::endOfChunkReached, this, &PlayerImpl::onInjectorEndOfChunk, queued);
    connect(injector, &InjectorAbstract::positionAdjusted, this, &PlayerImpl::onInjectorPositionAdjusted, queued);
    connect(injector, &InjectorAbstract::restartAfterChunk, this, &PlayerImpl::onInjectorRestartAfterChunk, queued);
    // A seek index's outcome, with the PID of its track.
    auto indexEvent = [this](Event kind) {
        return [this, kind](int pid, const QUrl&) {
            if (isCurrent(sender()))
                emitEvent(kind, pid);
        };
    };
    connect(injector, &InjectorAbstract::indexBuildDone, this, indexEvent(Event_IndexBuildDone), queued);
    // A server refused the play request's credentials, or asked for some when there were none: the application
    // may answer with `setCredentials` while the source waits. Told once a play request.
    connect(
        injector, &InjectorAbstract::authRequired, this,
        [this](const QUrl& url) {
            if (!isCurrent(sender()) || m_play.authenticationAsked)
                return;
            m_play.authenticationAsked = true;
            KLOG(Warning, Player) << "the server asks for credentials:" << url;
            emitEvent(Event_AuthenticationRequired);
        },
        queued);
    connect(injector, &InjectorAbstract::indexBuildFailed, this, indexEvent(Event_IndexBuildFailed), queued);
    connect(
        injector, &InjectorAbstract::bitratesUpdated, this,
        [this] {
            if (isCurrent(sender()))
                emitEvent(Event_BitratesUpdated);
        },
        queued);
    connect(
        injector, &InjectorAbstract::artworkUpdated, this,
        [this] {
            if (isCurrent(sender()))
                emitEvent(Event_ArtworkUpdated);
        },
        queued);
}

bool PlayerImpl::isCurrent(QObject* sender) const {
    if (sender && sender == m_injector.data())
        return true;
    KLOG(Debug, Player) << "ignoring a signal from an injector that is no longer current";
    return false;
}

void PlayerImpl::stop() {
    if (!m_injector && m_state == Idle)
        return;
    KLOG(Info, Player) << Q_FUNC_INFO;
    emitEvent(Event_AboutToStop);
    reset();
}

void PlayerImpl::reset() {
    m_startTimer.stop();
    m_drainTimer.stop();
    m_errorDrainTimer.stop();
    m_play.errorPending = false;
    followReverseStepping(false);
    m_chunkRestartTimer.stop();
    stopCompanions();
    stopSubtitles();
    delete m_teletext; // detaches from the injector before it goes
    m_teletext = nullptr;
    if (InjectorAbstract* injector = m_injector.data()) {
        m_liveInjector = nullptr;
        injector->stop(); // joins the injector's threads: nothing emits after this
        injector->disconnect(this);
        delete injector;
    }
    m_injector = nullptr;
    m_play = Play(); // AboutToStop or Error tells the application of a buffering under way
    setState(Idle);
}

void PlayerImpl::failPlayRequest(ErrorCode code, const char* reason) {
    KLOG(Error, Player) << reason << "- resetting the player";
    const uint session = m_play.sessionId;
    const QUrl url = m_play.args.url;
    reset();
    emit event(Event_Error, code);
    emit eventEx(Event_Error, {{"sessionId", session}, {"url", url}, {"value", int(code)}});
}

void PlayerImpl::setState(State state) {
    if (m_state == state)
        return;
    if (state != Starting && state != Started)
        m_startTimer.stop();
    KLOG(Info, Player) << "player state" << stateName(m_state) << "->" << stateName(state);
    m_state = state;
    emit stateChanged(state);
}

void PlayerImpl::emitEvent(Event kind, int value) {
    KLOG(Debug, Player) << "event" << eventName(kind) << value;
    emit event(kind, value);
    emit eventEx(kind, {{"sessionId", m_play.sessionId}, {"url", m_play.args.url}, {"value", value}});
}

void PlayerImpl::onInjectorPositionAdjusted() {
    if (!isCurrent(sender()))
        return;
    // In trick play a seek is answered in the stream itself, with no command to finish; otherwise the command's
    // end tells, and a source's own word on its position is no positioning of the application's.
    if (scaleType(m_play.speed) != 1)
        return;
    if (m_play.trackRepositionRequested && !m_play.positionRequested) {
        m_play.trackRepositionRequested = false;
        return; // the application asked for a track, not for a position
    }
    if (!m_play.positionRequested || m_state != Positioning)
        return;
    if (!std::isnan(m_play.queuedPosition)) {
        requestQueuedPosition();
        return;
    }
    setState(playingStateFor(m_play.speed));
    finishPositioning();
}

State PlayerImpl::playingStateFor(double speed) const {
    switch (scaleType(speed)) {
    case 0:
        return Paused;
    case 2:
        return Playing;
    default:
        return Trick;
    }
}

void PlayerImpl::onInjectorAboutToStart() {
    if (!isCurrent(sender()))
        return;
    // From here the decoders have the same time to start as the injector had to find the streams.
    m_startTimer.start();
    KLOG(Info, Player) << "streams found:" << m_injector->audioTracks();
    setState(Started);
    emitEvent(Event_TracksUpdated);
    startCompanions();
    if (!checkDecodersStarted())
        return;
    startSubtitles();
    m_injector->decodersReady(); // the inputs are attached: data may flow
}

bool PlayerImpl::checkDecodersStarted() {
    // The same questions as the starts themselves ask: a stream the box's decoders were to take.
    const bool videoFailed = m_injector->feedsBoxVideoDecoder() && !m_video;
    const bool audioFailed = m_injector->feedsBoxAudioDecoder() && !m_audio;
    if (!videoFailed && !audioFailed)
        return true;
    if (!m_video && !m_audio) {
        // Nothing of the media can be shown: ending it as played out would report success.
        failPlayRequest(Error_StartFailed, "no decoder takes the media's streams");
        return false;
    }
    KLOG(Error, Player) << "the" << (videoFailed ? "pictures" : "sound") << "cannot be decoded: the"
                        << (videoFailed ? "sound" : "pictures") << "play alone";
    emitEvent(Event_TracksUpdated);
    return true;
}

bool PlayerImpl::startCompanions(qint64 showFrom) {
    m_play.showFrom = showFrom;
    const bool video = startVideoCompanion();
    const bool started = startAudioCompanion() || video;
    if (started || m_teletext)
        m_ptsTimer.start(kPtsPollMs);
    return started;
}

bool PlayerImpl::startVideoCompanion() {
    auto* software = qobject_cast<InjectorSoftware*>(m_injector.data());
    if (!software || !software->feedsBoxVideoDecoder())
        return false;
    NexusDecoderPipeline* videoPipeline = software->videoPipeline()->boxDecoderInput();
    m_video = new PlayerVideoCompanion(this);
    m_video->setOpeningRate(clockRateFor(m_play.speed)); // a paused play's clock stands from the start on
    m_play.videoDecoding = false;
    m_play.videoRanDry = false;
    connect(m_video, &PlayerVideoCompanion::videoEvent, this, &PlayerImpl::onVideoEvent, Qt::QueuedConnection);
    m_video->setPtsReference([software] { return software->ptsReference(); });
    const qint64 mediaStart = software->firstShownPts();
    const bool later = m_play.showFrom >= 0 && (mediaStart < 0 || Timestamp33::isBefore(mediaStart, m_play.showFrom));
    if (m_video->start(videoPipeline, software->videoType(), later ? m_play.showFrom : mediaStart)) {
        PlayerVideoCompanion::applyAspectRatio(m_aspectMode, m_videoWindow);
        return true;
    }
    KLOG(Error, Player) << "failed to start the video decoder for" << codecTypeToString(software->videoType());
    delete m_video;
    m_video = nullptr;
    return false;
}

bool PlayerImpl::startAudioCompanion() {
    auto* software = qobject_cast<InjectorSoftware*>(m_injector.data());
    if (!software || !software->feedsBoxAudioDecoder())
        return false;
    NexusDecoderPipeline* audioPipeline = software->audioPipeline()->boxDecoderInput();
    m_audio = new PlayerAudioCompanion(this);
    m_audio->setOpeningRate(clockRateFor(m_play.speed)); // and a track change does not run it
    m_play.audioDecoding = false;
    m_play.audioRanDry = false;
    connect(m_audio, &PlayerAudioCompanion::audioEvent, this, &PlayerImpl::onAudioEvent, Qt::QueuedConnection);
    // A track the injector takes up after a track change's repositioning starts with the pictures, not before them.
    if (m_audio->start(audioPipeline, software->audioType(), m_play.showFrom)) {
        m_audioSettings.apply(); // the reconnection reset the platform's volume, mute and downmix
        return true;
    }
    KLOG(Error, Player) << "failed to start the audio decoder for" << codecTypeToString(software->audioType());
    delete m_audio;
    m_audio = nullptr;
    return false;
}

qint64 PlayerImpl::stopCompanions() {
    m_ptsTimer.stop();
    m_play.lastPts = -1;
    m_play.teletextPts = -1;
    m_play.pictureSize = 0;
    delete m_audio; // stops the decoders, detaches the input before closing it
    m_audio = nullptr;
    qint64 shown = -1;
    if (m_video) {
        m_video->stop();
        shown = m_video->firstPictureShown() ? m_video->lastPts() : -1;
    }
    delete m_video;
    m_video = nullptr;
    return shown;
}

void PlayerImpl::downmixAudio(bool downmix) {
    if (downmix == m_audioSettings.downmix())
        return;
    m_audioSettings.setDownmix(downmix);
    if (m_audio) {
        delete m_audio; // the outputs are routed anew for the codec when it starts again
        m_audio = nullptr;
        startAudioCompanion();
    }
}

void PlayerImpl::followOutputs(QObject* outputs) {
    connect(outputs, SIGNAL(aspectRatioChanged()), this, SLOT(onOutputsChanged()));
    connect(outputs, SIGNAL(modeChanged()), this, SLOT(onOutputsChanged()));
}

void PlayerImpl::onOutputsChanged() {
    KLOG(Info, Player) << "the outputs changed; the video windows follow the display";
    if (m_video)
        PlayerVideoCompanion::applyAspectRatio(m_aspectMode, m_videoWindow);
}

bool PlayerImpl::setAspectRatioMode(AspectRatioMode mode) {
    if (mode < Aspect_Auto || mode > Aspect_4x3Safe) {
        KLOG(Warning, Player) << "refusing the unknown aspect ratio mode" << int(mode);
        return false;
    }
    m_aspectMode = mode;
    set_persistent_env(QLatin1String(kAspectRatioKey), QString::number(int(mode)));
    PlayerVideoCompanion::applyAspectRatio(m_aspectMode, m_videoWindow);
    return true;
}

bool PlayerImpl::setVideoWindow(const QRect& window) {
    if (window.width() < 0 || window.height() < 0) {
        KLOG(Warning, Player) << "refusing a video window of negative size";
        return false;
    }
    m_videoWindow = window.isEmpty() ? QRect() : window;
    PlayerVideoCompanion::applyAspectRatio(m_aspectMode, m_videoWindow);
    return true;
}

void PlayerImpl::keepClockRate() {
    const int rate = clockRateFor(m_play.speed);
    if (rate != 1)
        setDecoderRate(rate);
}

void PlayerImpl::setDecoderRate(int rate) {
    // A stopped clock moves no picture but after a seek: the position is looked at less often until it runs again,
    // and the player looks for the video companion.
    const bool paused = rate == 0;
    m_play.clockStopped = paused;
    m_ptsTimer.setInterval(paused ? kPausedPtsPollMs : kPtsPollMs);
    if (m_video)
        m_video->setPaused(paused);
    wakePictureLooks();
    // One clock serves both decoders.
    if (m_video)
        m_video->setRate(rate);
    else if (m_audio)
        m_audio->setRate(rate);
}

qint64 PlayerImpl::ptsReference() const {
    // The decoders give 32 bits of the time stamp; the injector knows the 33rd.
    return m_injector ? m_injector->ptsReference() : -1;
}

void PlayerImpl::onPtsTimer() {
    const qint64 pts = m_play.lastPts;
    const qint64 teletextPts = m_play.teletextPts;
    const quint64 pictureSize = m_play.pictureSize;
    if (m_video && m_play.clockStopped)
        m_video->poll(); // its own looks stop with the clock
    pollLastPts();
    // A paused picture moves only after a control or with a decoder's word, and each of them wakes the looks: once
    // looks a whole period apart found nothing moved, they rest. A positioning still waits for its picture.
    const bool pause = m_play.clockStopped && scaleIsZero(m_play.speed) && (m_video || m_audio) &&
                       m_ptsTimer.interval() == kPausedPtsPollMs && !m_play.positionAwaitsPicture;
    const bool moved = pts != m_play.lastPts || teletextPts != m_play.teletextPts || pictureSize != m_play.pictureSize;
    if (!pause || moved) {
        m_play.steadyLooks = 0;
        return;
    }
    if (++m_play.steadyLooks >= kSteadyLooksToRest)
        m_ptsTimer.stop();
}

void PlayerImpl::wakePictureLooks() {
    m_play.steadyLooks = 0;
    // The timer runs whenever a decoder does, but while a pause rests.
    if (!m_ptsTimer.isActive() && (m_video || m_audio))
        m_ptsTimer.start();
}

void PlayerImpl::pollLastPts() {
    bool shown = false;
    if (m_video && m_video->firstPictureShown() && m_video->lastPts() >= 0) {
        m_play.lastPts = m_video->lastPts();
        shown = true;
    } else if (!m_video && m_audio && m_audio->lastPts() >= 0) {
        const qint64 written = ptsReference(); // as for pictures: the injector's newest stamp first
        m_play.lastPts = Timestamp33::complete32(m_audio->lastPts(), written >= 0 ? written : qint64(m_play.lastPts));
        shown = true;
    }
    if (shown && m_play.positionAwaitsPicture) {
        // The picture of the new place is on screen: the position follows it from here.
        m_play.positionAwaitsPicture = false;
        m_play.heldPosition = kNoPosition;
        // A source that runs on its own clock brought it while the picture was held: it pauses there, or it would
        // run on ahead of the held play.
        if (std::exchange(m_play.pauseAtPicture, false) && scaleIsZero(m_play.speed) && m_injector)
            m_injector->requestSpeed(0.0);
    }
    m_play.teletextPts = m_teletext ? m_teletext->ownClock() : -1;
    TrackInfo picture;
    if (m_video && m_video->videoTrackInfo(picture))
        m_play.pictureSize = quint64(quint32(picture.width)) << 32 | quint32(picture.height);
}

void PlayerImpl::onInjectorFailedToStart() {
    if (isCurrent(sender()))
        failPlayRequest(Error_StartFailed, "injector failed to start");
}

void PlayerImpl::onStartTimeout() {
    if (m_injector && m_state == Starting) {
        failPlayRequest(Error_StartFailed, "start time-out: no streams found");
    } else if (m_injector && m_state == Started) {
        if (showsTeletextOnly()) {
            KLOG(Warning, Player) << "no picture or sound came: the media shows its teletext alone";
            return;
        }
        failPlayRequest(Error_StartFailed, "start time-out: no decoder started");
    }
}

void PlayerImpl::onInjectorTracksChanged() {
    if (isCurrent(sender()))
        emitEvent(Event_TracksUpdated);
}

void PlayerImpl::onInjectorAudioTrackChanged(int pid) {
    if (!isCurrent(sender()))
        return;
    KLOG(Info, Player) << "audio track changed to pid" << pid;
    delete m_audio;
    m_audio = nullptr;
    if (startAudioCompanion())
        keepClockRate();
    m_injector->decodersReady();
    emitEvent(Event_TracksUpdated);
}

void PlayerImpl::onInjectorDurationUpdated() {
    if (isCurrent(sender()))
        emitEvent(Event_DurationUpdated);
}

void PlayerImpl::onInjectorStreamEvent(StreamEvent streamEvent) {
    if (!isCurrent(sender()) || streamEvent.type != StreamEvent::BandwidthChanged || streamEvent.values.size() < 2)
        return;
    emit eventEx(EventEx_StreamBandwidthChanged, {{"sessionId", streamEvent.sessionId},
                                                  {"url", streamEvent.url},
                                                  {"oldBandwidth", streamEvent.values.at(0)},
                                                  {"newBandwidth", streamEvent.values.at(1)}});
}

void PlayerImpl::onVideoEvent(VideoEvent videoEvent) {
    if (!m_injector)
        return;
    wakePictureLooks(); // a first picture, or a new format, may show on a stopped clock
    switch (videoEvent.type) {
    case VideoEvent::DecodingStarted:
        m_play.videoDecoding = true;
        if (m_state == Started) {
            setState(playingStateFor(m_play.speed));
            emitEvent(Event_DecodingStarted);
        }
        break;
    case VideoEvent::FirstPictureDisplayed:
        if (videoEvent.payload >= 0)
            m_play.lastPts = videoEvent.payload;
        if (!m_play.firstPictureDisplayed.exchange(true))
            emit firstPictureDisplayed();
        break;
    case VideoEvent::CodecChanged: // a new picture format: fit it again
        PlayerVideoCompanion::applyAspectRatio(m_aspectMode, m_videoWindow);
        break;
    case VideoEvent::BufferEmpty:
        KLOG(Debug, Player) << "the video decoder ran dry";
        noteRanDry(m_video, &m_play.videoRanDry, &m_play.videoTakenAtDry);
        // A picture that stands while the sound plays on is the channel's pace (a radio channel's still picture),
        // not a source gone dry: the audio decoder tells when the sound stops too.
        if (soundPlaysOn()) {
            KLOG(Debug, Player) << "the video decoder ran dry while the sound plays on: no buffering";
            break;
        }
        enterRebuffering();
        break;
    case VideoEvent::BufferLow:
        m_injector->reportDecoderBuffer(InjectorAbstract::SwitchReason_VideoBufferLow);
        break;
    case VideoEvent::BufferHigh: // room to spare: an adaptive source may look for a better variant now
        m_injector->reportDecoderBuffer(InjectorAbstract::SwitchReason_VideoBufferHigh);
        break;
    case VideoEvent::NewPicture:
    case VideoEvent::Displayed:
        if (videoEvent.payload >= 0)
            m_play.lastPts = videoEvent.payload;
        break;
    default:
        break;
    }
    m_injector->onVideoEvent(videoEvent);
}

void PlayerImpl::onAudioEvent(AudioEvent audioEvent) {
    if (!m_injector)
        return;
    wakePictureLooks();
    if (audioEvent.type == AudioEvent::BufferEmpty) {
        noteRanDry(m_audio, &m_play.audioRanDry, &m_play.audioTakenAtDry);
        // Sound only, or the picture ran dry before the sound did: the audio decoder tells.
        if (!m_video || stillDry(m_video, m_play.videoRanDry, m_play.videoTakenAtDry))
            enterRebuffering();
    }
    if (audioEvent.type == AudioEvent::DecodingStarted)
        m_play.audioDecoding = true;
    // Whichever decoder starts first starts the play: a stream whose video does not decode still plays its sound.
    if (audioEvent.type == AudioEvent::DecodingStarted && m_state == Started) {
        setState(playingStateFor(m_play.speed));
        emitEvent(Event_DecodingStarted);
    }
}

bool PlayerImpl::pause() {
    if (!m_injector || m_state == Idle || m_state == Starting)
        return false;
    if (!takenOrHeld(sourceTakes([this] { return m_injector->requestSpeed(0.0); }), HeldPlay::Pause))
        return false;
    // The picture stands from the moment the pause is taken, however long the source takes to say so.
    holdPicture();
    return true;
}

void PlayerImpl::holdPicture() {
    followReverseStepping(false);
    m_play.speed = 0.0;
    setDecoderRate(0);
    if (m_subtitles)
        m_subtitles->pause();
    if (m_state == Playing || m_state == Trick)
        setState(Paused);
}

bool PlayerImpl::resume() {
    if (!m_injector || m_state == Idle || m_state == Starting)
        return false;
    const SourceAnswer answer = sourceTakes([this] { return m_injector->requestResume(); });
    if (!takenOrHeld(answer, HeldPlay::Resume))
        return false;
    if (answer != SourceAnswer::Taken)
        return true; // asked again at the command's end
    m_play.pauseAtPicture = false;
    // A source that went on after a positioning while the picture was held has nothing to answer: the clock runs.
    if (scaleIsZero(m_play.speed) && !m_play.positionRequested && scaleType(m_injector->scale()) == 2)
        onInjectorResumed();
    return true;
}

void PlayerImpl::onInjectorResumed() {
    m_play.speed = 1.0;
    setDecoderRate(clockRateFor(m_play.speed));
    if (m_subtitles)
        m_subtitles->resume();
    if (m_state == Paused)
        setState(Playing);
}

bool PlayerImpl::setPosition(double asked) {
    // NaN is no place in the media (and means "none" to the positioning kept below); +inf lies past the end, -inf
    // before the start, and both go on as finite numbers, which the sources can compute with.
    if (std::isnan(asked)) {
        KLOG(Warning, Player) << "refusing to position at" << asked;
        return false;
    }
    asked = std::clamp(asked, -kBeyondAnyEndSeconds, kBeyondAnyEndSeconds);
    if (!m_injector || m_state == Idle || m_state == Starting)
        return false;
    const double seconds = targetInMedia(asked);
    if (std::isnan(seconds)) {
        KLOG(Warning, Player) << "the position" << asked << "lies before the media - refused";
        return false;
    }
    if (seconds != asked)
        KLOG(Info, Player) << "the position" << asked << "lies outside the media: the play goes to" << seconds;
    if (m_play.positionRequested || m_play.trackRepositionRequested) {
        // One positioning at a time: the newest of those asked meanwhile follows when it is done, and the burst
        // ends in one PositionAdjusted, for the last.
        m_play.queuedPosition = seconds;
        m_play.heldPosition = seconds;
        setState(Positioning);
        return true;
    }
    const SourceAnswer answer = sourceTakes([&] { return m_injector->requestPosition(seconds, m_play.speed); });
    if (answer != SourceAnswer::Taken) {
        if (answer == SourceAnswer::Refused)
            return false;
        KLOG(Info, Player) << "the source carries out a command: the position" << seconds << "waits for its end";
        m_play.positionAfterCommand = seconds;
        m_play.heldPosition = seconds;
        setState(Positioning);
        return true;
    }
    m_play.positionRequested = true;
    m_play.heldPosition = seconds;
    m_play.positionAwaitsPicture = false;
    m_play.pauseAtPicture = false;
    setState(Positioning);
    return true;
}

bool PlayerImpl::setSpeed(double newSpeed) {
    if (!m_injector || m_state == Idle || m_state == Starting)
        return false;
    if (qFuzzyCompare(newSpeed + 1.0, m_play.speed + 1.0) && std::isnan(m_play.requestedSpeed))
        return true; // played already: nothing changes
    if (!std::isfinite(newSpeed) || !m_injector->playsSpeed(newSpeed)) {
        KLOG(Warning, Player) << "the source does not play speed" << newSpeed << "- refused";
        return false;
    }
    if (scaleIsZero(newSpeed))
        return pause();
    const SourceAnswer answer = sourceTakes([&] { return m_injector->requestSpeed(newSpeed); });
    if (!takenOrHeld(answer, HeldPlay::Speed, newSpeed))
        return false;
    if (answer != SourceAnswer::Taken)
        return true; // asked again at the command's end
    m_play.requestedSpeed = newSpeed;
    m_play.pauseAtPicture = false;
    return true;
}

double PlayerImpl::speed() const {
    return m_play.speed;
}

double PlayerImpl::position() const {
    const double held = m_play.heldPosition;
    if (!std::isnan(held))
        return held; // a positioning is under way, or its first picture is still to be shown
    InjectorAbstract* injector = m_liveInjector;
    // Without a decoder clock, a stream that carries only teletext is where its teletext is.
    const qint64 pts = m_play.lastPts >= 0 ? qint64(m_play.lastPts) : qint64(m_play.teletextPts);
    return injector ? injector->playbackPosition(pts) : 0.0;
}

double PlayerImpl::duration() const {
    return m_injector ? m_injector->duration() : 0.0;
}

QPair<QDateTime, QDateTime> PlayerImpl::availableInterval() const {
    if (const auto* hls = qobject_cast<const InjectorHLS*>(m_injector.data()))
        return hls->availableInterval();
    return {};
}

QUrl PlayerImpl::url() const {
    return m_injector ? m_injector->url() : QUrl();
}

TracksInfoMap PlayerImpl::audioTracks() const {
    return m_injector ? m_injector->audioTracks() : TracksInfoMap();
}

TracksInfoMap PlayerImpl::subtitlesTracks() const {
    return m_injector ? m_injector->subtitlesTracks() : TracksInfoMap();
}

quint16 PlayerImpl::currentAudioTrack() const {
    return m_injector ? m_injector->currentAudioPid() : TrackInfo::NoPid;
}

bool PlayerImpl::setAudioTrack(quint16 pid) {
    if (!m_injector || !m_injector->audioTracks().contains(pid))
        return false;
    const bool change = pid != m_injector->currentAudioPid();
    if (!m_injector->setAudioTrack(pid))
        return false;
    // A source read ahead of the picture holds the old track's sound for as far as it has read, to its end for a
    // small file: the new track is taken from the picture on screen, as a positioning there does, without the
    // application's PositionAdjusted. A track of a file of its own is opened at that picture already.
    const bool external = m_injector->audioTracks().value(pid).external;
    if (change && !external && readsAheadOfThePicture() && m_state != Starting && m_state != Started &&
        !m_play.positionRequested && m_injector->requestPosition(position(), m_play.speed))
        m_play.trackRepositionRequested = true;
    return true;
}

bool PlayerImpl::readsAheadOfThePicture() const {
    return !(m_injector->type() & InjectorAbstract::Type_Network) && m_injector->duration() > 0.0;
}

Artwork* PlayerImpl::currentArtwork() const {
    auto* injector = qobject_cast<InjectorFFMPEG*>(m_injector.data());
    return injector ? injector->currentArtwork() : nullptr;
}

bool PlayerImpl::statistics(StreamStatistics& figures) const {
    return m_injector && m_injector->acquireStreamStatistics(&figures);
}

bool PlayerImpl::videoTrackInfo(TrackInfo& info) const {
    return m_video && m_video->videoTrackInfo(info);
}

QRect PlayerImpl::fullFrameWindow() const {
    if (!m_video)
        return QRect();
    NexusPlatform* platform = NexusPlatform::instance();
    const QSize display = NexusVideo::displaySize(platform->displayHandleHD());
    if (display.isEmpty())
        return QRect();
    const int lines = int(platform->gfxResolutionNativeWindow());
    // The graphics layer: 1280 x 720 or 1920 x 1080 for HD, 720 pixels wide for SD.
    const QSize graphics(lines >= 720 ? lines * 16 / 9 : 720, lines);
    const QRect window = m_videoWindow.isEmpty() ? QRect(QPoint(), display) : m_videoWindow;
    const double sx = double(graphics.width()) / display.width();
    const double sy = double(graphics.height()) / display.height();
    return QRect(int(window.x() * sx), int(window.y() * sy), int(window.width() * sx), int(window.height() * sy));
}

bool PlayerImpl::isPlayingPremiumContent() const {
    return m_injector && m_play.args.premium;
}

void PlayerImpl::requestSpeed(double newSpeed) {
    QMetaObject::invokeMethod(
        this, [this, newSpeed] { setSpeed(newSpeed); }, Qt::QueuedConnection);
}

void PlayerImpl::requestDecodersReinit() {
    // The decoder companions restart their decoders here; without them there is nothing to restart.
    KLOG(Warning, Player) << "decoders reinitialisation requested";
}

void PlayerImpl::requestDecodersFlush() {
    KLOG(Info, Player) << "decoders flush requested";
}

// ---- teletext

void PlayerImpl::onInjectorTeletextTrackChanged(int) {
    if (!isCurrent(sender()))
        return;
    if (!m_teletext) {
        m_teletext = new PlayerTeletextCompanion(this);
        connect(m_teletext, &PlayerTeletextCompanion::teletextEvent, this, &PlayerImpl::onTeletextEvent,
                Qt::QueuedConnection);
    }
    if (!m_teletext->init(m_injector))
        KLOG(Error, Player) << "teletext of" << m_play.args.url << "cannot be decoded";
    if (!m_ptsTimer.isActive())
        m_ptsTimer.start(kPtsPollMs); // the teletext's own clock, when no decoder has one
    m_teletext->setDefaultLanguage(m_teletextLanguage);
    m_teletext->setWatchedPage(m_teletextMagazine, m_teletextPage);
}

void PlayerImpl::onTeletextEvent(const TeletextEvent& event) {
    if (event.type != TeletextEvent::PageUpdated)
        return;
    // The page was shown at its time on the teletext's own clock; the position read on the event is at least that
    // time, not what the last poll of that clock saw, however late this thread came to the poll.
    if (m_teletext)
        m_play.teletextPts = m_teletext->ownClock();
    emitEvent(Event_TeletextPageUpdated, event.payload.value);
}

TracksInfoMap PlayerImpl::teletextTracks() const {
    return m_injector ? m_injector->teletextTracks() : TracksInfoMap();
}

void PlayerImpl::setTeletextPage(int magazine, int page) {
    m_teletextMagazine = magazine >= 1 && magazine <= 8 ? static_cast<unsigned char>(magazine) : 0xFF;
    m_teletextPage = static_cast<unsigned char>(page & 0xFF);
    if (m_teletext)
        m_teletext->setWatchedPage(m_teletextMagazine, m_teletextPage);
}

QSharedPointer<TeletextPage> PlayerImpl::teletextPage(int magazine, int page) const {
    if (!m_teletext || magazine < 1 || magazine > 8 || page < 0 || page > 0xFF)
        return {};
    return m_teletext->page(static_cast<unsigned char>(magazine), static_cast<unsigned char>(page));
}

void PlayerImpl::setRtspServerType(const QString& type) {
    m_rtspServerType = type;
}

void PlayerImpl::setDefaultTeletextLanguage(const QString& code) {
    m_teletextLanguage = code.toLower();
    if (m_teletext)
        m_teletext->setDefaultLanguage(code);
}

} // namespace Kestrel
