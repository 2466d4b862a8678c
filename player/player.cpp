/*
 * Presents playback as one process-wide object that hands its calls to an implementation object,
 * or to the audio settings held there. Signals come back the other way: those of the
 * implementation are emitted again as the facade's own, and a state change is also queued to the
 * outputs, which can ask back whether premium content plays. Frame capture goes round the
 * implementation, and the raw statistics record is put together here.
 */
#include "kestrel/player.h"

#include "core/singleton.h"
#include "injectors/injectorabstract.h"
#include "kestrel/outputs.h"
#include "kestrel/spyprotocol.h"
#include "kestrel/statisticsdelegate.h"

#include "platform/outputsimpl.h"
#include "player/framecapture.h"
#include "player/playerimpl.h"
#include <QDataStream>
#include <QIODevice>

namespace Kestrel {

KESTREL_SINGLETON(Player)

Player::Player()
    : d(new PlayerImpl(this)) {
    // Signal to signal: listeners connect to the facade alone and need not know the
    // implementation.
    connect(d, &PlayerImpl::stateChanged, this, &Player::stateChanged);
    connect(d, &PlayerImpl::event, this, &Player::event);
    connect(d, &PlayerImpl::eventEx, this, &Player::eventEx);
    connect(d, &PlayerImpl::firstPictureDisplayed, this, &Player::firstPictureDisplayed);
    // The outputs re-evaluate their protection of premium content at each new state.
    Outputs* outputs = Outputs::instance();
    // Queued, so the outputs react from the event loop, after the code that changed the state has
    // returned. By then the state may have moved on again.
    connect(this, &Player::stateChanged, outputs, &Outputs::onPlayerStateChanged, Qt::QueuedConnection);
    // ... and ask the player that lives then whether premium content plays.
    setPremiumContentQuery([] {
        // The query captures nothing and looks the player up at each call, because it can be
        // called after this object is gone. Without a player the answer is false.
        const Player* player = g_singletonHolder.peek();
        return player && player->isPlayingPremiumContent();
    });
    d->followOutputs(outputs);
}

Player::~Player() {
    delete d; // stops what plays while the facade's signals can still be emitted
}

bool Player::play(const PlayerTypes::PlayArgs& args) {
    return d->play(args);
}

bool Player::play(const QUrl& url) {
    PlayerTypes::PlayArgs args;
    // The other arguments keep the defaults of PlayArgs.
    args.url = url;
    return d->play(args);
}

void Player::stop() {
    d->stop();
}

bool Player::pause() {
    return d->pause();
}

bool Player::resume() {
    return d->resume();
}

bool Player::setPosition(double seconds) {
    return d->setPosition(seconds);
}

bool Player::setSpeed(double speed) {
    return d->setSpeed(speed);
}

Player::State Player::state() const {
    return d->state();
}

double Player::position() const {
    return d->position();
}

double Player::speed() const {
    return d->speed();
}

double Player::duration() const {
    return d->duration();
}

QUrl Player::url() const {
    return d->url();
}

uint Player::sessionId() const {
    return d->sessionId();
}

TracksInfoMap Player::audioTracks() const {
    return d->audioTracks();
}

TracksInfoMap Player::subtitlesTracks() const {
    return d->subtitlesTracks();
}

quint16 Player::currentAudioTrack() const {
    return d->currentAudioTrack();
}

bool Player::setAudioTrack(quint16 pid) {
    return d->setAudioTrack(pid);
}

bool Player::loadExternalAudio(const QUrl& url) {
    return d->loadExternalAudio(url);
}

bool Player::loadExternalSubtitles(const QUrl& url) {
    return d->loadExternalSubtitles(url);
}

Artwork* Player::currentArtwork() const {
    return d->currentArtwork();
}

bool Player::setSubtitlesTrack(int pid) {
    return d->setSubtitlesTrack(pid);
}

void Player::setSubtitlesVisible(bool visible) {
    d->setSubtitlesVisible(visible);
}

bool Player::subtitlesVisible() const {
    return d->subtitlesVisible();
}

void Player::setSubtitlesOffset(double seconds) {
    d->setSubtitlesOffset(seconds);
}

Subtitles Player::currentSubtitles() const {
    return d->currentSubtitles();
}

TracksInfoMap Player::teletextTracks() const {
    return d->teletextTracks();
}

void Player::setTeletextPage(int magazine, int page) {
    d->setTeletextPage(magazine, page);
}

QSharedPointer<TeletextPage> Player::teletextPage(int magazine, int page) const {
    return d->teletextPage(magazine, page);
}

void Player::setDefaultTeletextLanguage(const QString& code) {
    d->setDefaultTeletextLanguage(code);
}

void Player::setRTSPServerType(const QString& type) {
    d->setRtspServerType(type);
}

void Player::limitAdaptiveStreamingBitrates(int minimum, int maximum) {
    d->setBitrateLimits(minimum, maximum);
}

void Player::setCredentials(const QString& user, const QString& password) {
    d->setCredentials(user, password);
}

bool Player::videoTrackInfo(TrackInfo& info) const {
    return d->videoTrackInfo(info);
}

NexusSurfaceImage* Player::captureVideoFrame(const QSize& size) {
    // The namespace is needed: the bare name would find this method, which would then call itself
    // without end.
    return Kestrel::captureVideoFrame(size);
}

bool Player::setAspectRatioMode(PlayerTypes::AspectRatioMode mode) {
    return d->setAspectRatioMode(mode);
}

PlayerTypes::AspectRatioMode Player::aspectRatioMode() const {
    return d->aspectRatioMode();
}

bool Player::setVideoWindow(const QRect& window) {
    return d->setVideoWindow(window);
}

QRect Player::videoWindow() const {
    return d->videoWindow();
}

QRect Player::getFullFrameWindow() const {
    return d->fullFrameWindow();
}

bool Player::setVolume(float level, PlayerTypes::AudioOutputs outputs) {
    return d->audioSettings().setVolume(level, outputs);
}

float Player::volume(PlayerTypes::AudioOutputs outputs) const {
    return d->audioSettings().volume(outputs);
}

void Player::setMute(bool mute) {
    d->audioSettings().setMute(mute);
}

bool Player::isMuted() const {
    return d->audioSettings().isMuted();
}

void Player::downmixAudio(bool downmix) {
    d->downmixAudio(downmix);
}

void Player::setTranscodeDDPtoDDMode(PlayerTypes::TranscodeDDPtoDDMode mode) {
    d->audioSettings().setTranscodeMode(mode);
}

bool Player::statistics(StreamStatistics& statistics) const {
    return d->statistics(statistics);
}

// Does two jobs: it passes the current figures to the statistics delegate and the spy protocol,
// then writes them to the device. The device is checked only after the first job, so a call with a
// null device still reports the figures although it returns false. Without figures neither job is
// done.
bool Player::sendRawStats(QIODevice* device) {
    StreamStatistics figures;
    if (!d->statistics(figures))
        return false;
    StatisticsDelegate::delegate()->postAVStats(figures);
    SpyProtocol::instance()->pushKeepalive();
    if (!device || !device->isWritable())
        return false;
    // Read once, so the two flags below come from the same state and cannot both be set.
    const State now = state();
    QDataStream out(device);
    // Order and widths are the format, and a reader must take the fields the same way: 4 bytes for
    // the source, 1 for each flag, then ten numbers of 8 bytes, 86 in all. Trick play counts as
    // playing; in a state that is neither playing nor paused both flags are 0. Times go from
    // seconds to whole milliseconds, so 12.5 becomes 12500.
    out << qint32(figures.streamSource) << (now == PlayerTypes::Playing || now == PlayerTypes::Trick)
        << (now == PlayerTypes::Paused) << qint64(figures.videoBufferUsage) << qint64(figures.audioBufferUsage)
        << qint64(figures.videoInjectBitrate) << qint64(figures.audioInjectBitrate) << qint64(figures.inputBitrate)
        << qint64(figures.streamBitrate) << qint64(figures.inputOverruns) << qint64(position() * 1000)
        << qint64(duration() * 1000) << qint64(sessionId());
    // A short write gives false, and part of the record may then already be in the device.
    return out.status() == QDataStream::Ok;
}

bool Player::isPlayingPremiumContent() const {
    return d->isPlayingPremiumContent();
}

} // namespace Kestrel
