// The player engine's side of subtitles (one companion per play request of a software injector), and of the sound
// and subtitles the application adds from files of their own.
#include "core/localfile.h"
#include "core/log.h"
#include "ffmpeg/injectorffmpeg.h"
#include "ffmpeg/subtitlepackets.h"
#include "injectors/injectorsoftware.h"
#include "injectors/injectortsfile.h"
#include "kestrel/settings.h"
#include "player/playerimpl.h"
#include "player/playersubtitlescompanion.h"

namespace Kestrel {

using namespace PlayerTypes;

// A local file that would hold the application's thread in open() (a FIFO), or never end (a device), is refused
// before anything opens it; a file of another scheme is for its source to judge.
bool PlayerImpl::isOpenableLocalFile(const QUrl& url, const char* refusal) {
    QString why;
    if (!url.isLocalFile() || opensWithoutWaiting(url.toLocalFile(), &why))
        return true;
    KLOG(Warning, Player) << refusal << url << "- it is" << why.toLatin1().constData();
    return false;
}

bool PlayerImpl::loadExternalAudio(const QUrl& url) {
    auto* injector = qobject_cast<InjectorFFMPEG*>(m_injector.data());
    return injector && url.isValid() && isOpenableLocalFile(url, "refusing the sound") &&
           injector->addSource(url, position(), CodecClass_Audio);
}

bool PlayerImpl::loadExternalSubtitles(const QUrl& url) {
    if (url.isValid() && !isOpenableLocalFile(url, "refusing the subtitles"))
        return false;
    if (auto* injector = qobject_cast<InjectorFFMPEG*>(m_injector.data()))
        return url.isValid() && injector->addSource(url, position(), CodecClass_Subtitles);
    // A transport-stream file keeps the file's cues beside its own subtitle streams.
    auto* file = qobject_cast<InjectorTsFile*>(m_injector.data());
    if (!file || !url.isValid() || !url.isLocalFile())
        return false;
    SubtitlePackets cues;
    TrackInfo track;
    return parseSubtitleFile(url.toLocalFile(), cues, track) && file->addSubtitleFile(track, cues);
}

void PlayerImpl::startSubtitles() {
    auto* injector = qobject_cast<InjectorSoftware*>(m_injector.data());
    if (m_subtitles || !injector)
        return;
    const bool useStapi = Settings::instance()->value(QStringLiteral("player.subtitles.dvb.use_stapi")).toBool();
    m_subtitles = new PlayerSubtitlesCompanion(useStapi, this);
    connect(m_subtitles, &PlayerSubtitlesCompanion::subtEvent, this, &PlayerImpl::onSubtEvent);
    m_subtitles->setOffset(float(m_subtitlesOffset));
    if (!m_subtitles->init(injector)) {
        KLOG(Info, Player) << "failed to init subtitles companion";
        return; // kept for a subtitle track that comes later
    }
    if (!m_subtitles->start()) {
        KLOG(Warning, Player) << "SubtitlesCompanion failed to start!";
        return;
    }
    if (m_subtitlesVisible)
        m_subtitles->show();
}

void PlayerImpl::stopSubtitles() {
    if (!m_subtitles)
        return;
    if (m_subtitles->state() == PlayerSubtitlesCompanion::Running)
        m_subtitles->stop();
    if (m_subtitles->state() == PlayerSubtitlesCompanion::Ready)
        m_subtitles->term();
    m_subtitles->disconnect(this);
    delete m_subtitles;
    m_subtitles = nullptr;
}

void PlayerImpl::onInjectorSubtitlesTrackChanged(int) {
    if (!isCurrent(sender()))
        return;
    emitEvent(Event_TracksUpdated);
    if (!m_subtitles)
        return;
    if (!m_subtitles->reinit())
        return; // no track now, or one that cannot be decoded
    if (m_subtitlesVisible)
        m_subtitles->show();
}

void PlayerImpl::setSubtitlesVisible(bool visible) {
    m_subtitlesVisible = visible;
    if (!m_subtitles)
        return;
    if (visible)
        m_subtitles->show();
    else
        m_subtitles->hide();
}

void PlayerImpl::setSubtitlesOffset(double seconds) {
    m_subtitlesOffset = seconds;
    if (m_subtitles)
        m_subtitles->setOffset(float(seconds));
}

Subtitles PlayerImpl::currentSubtitles() const {
    return m_subtitles ? m_subtitles->getSubtitles() : Subtitles();
}

QSize PlayerImpl::videoPictureSize() const {
    const quint64 size = m_play.pictureSize;
    return QSize(int(size >> 32), int(size & 0xFFFFFFFFu));
}

void PlayerImpl::onSubtEvent(const SubtitlesEvent& subtitlesEvent) {
    if (!m_subtitles || sender() != m_subtitles)
        return; // from a companion of an earlier request
    switch (subtitlesEvent.type) {
    case SubtitlesEvent::Show:
        emitEvent(Event_SubtitlesChanged, 1);
        break;
    case SubtitlesEvent::Hide:
        emitEvent(Event_SubtitlesChanged, 0);
        break;
    case SubtitlesEvent::DecodingStarted:
        emitEvent(Event_SubtitlesDecodingStarted);
        break;
    case SubtitlesEvent::DecodingStopped:
        emitEvent(Event_SubtitlesDecodingStopped);
        break;
    default:
        break;
    }
}

} // namespace Kestrel
