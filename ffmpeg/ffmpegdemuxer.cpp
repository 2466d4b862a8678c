/*
 * Opens the byte source of a play URL, puts an FFmpeg context over it and hands out PES packets
 * one at a time, mixing in the sound of a separate audio input when one is chosen. initialize()
 * must succeed before readPacket() delivers anything; settings such as headers and credentials are
 * stored first and copied into the context there. Two clocks, m_mainTime and m_externalTime,
 * decide which input is read next, and a positioning or a change of external audio restarts them.
 * External tracks get PIDs of their own, and the index builder's reports find their input by URL
 * under m_externalMutex.
 */
#include "ffmpeg/ffmpegdemuxer.h"

#include "core/log.h"
#include "core/timestamp33.h"
#include "ffmpeg/externalaudio.h"
#include "ffmpeg/ffmpegcontext.h"
#include "kestrel/settings.h"
#include "kestrel/urlcreatordelegate.h"
#include "sources/httpdevice.h"
#include "sources/transferpolicy.h"

#include <QElapsedTimer>
#include <QFile>

namespace Kestrel {

namespace {

// Length of one wait in createHttpSource(); between waits the abort flag is looked at, so a stop
// request is noticed after about half a second at the latest.
constexpr int kConnectWaitMs = 500;
const char kExternalAudioUserAgent[] = "ZP";

/// A PES time stamp relative to the input's first one; -1 when either is unknown.
qint64 sinceStart(int64_t pts, qint64 first) {
    if (pts == AV_NOPTS_VALUE || pts < 0)
        return -1;
    return pts - qMax<qint64>(0, first);
}

bool isHttp(const QString& scheme) {
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

} // namespace

FFMPEGDemuxer::FFMPEGDemuxer(const std::atomic<bool>* abort)
    : m_abort(abort)
    , m_indexBuilder(std::make_unique<IndexBuilder>(abort)) {
    // Set before any buildIndex() call, so that the first report already has a receiver.
    m_indexBuilder->delegate(this);
}

FFMPEGDemuxer::~FFMPEGDemuxer() {
    m_indexBuilder.reset(); // first: its thread reports into what follows
    releaseMainContext();
    m_currentExternalAudio.reset();
    // The sources of external inputs belong to the demuxer and are reachable only through their
    // contexts, so they are closed and deleted while the list still holds those contexts.
    for (const QSharedPointer<ExternalAudio>& audio : m_externalAudio) {
        QIODevice* source = audio->context()->source();
        if (source) {
            source->close();
            delete source;
        }
    }
}

void FFMPEGDemuxer::releaseMainContext() {
    if (!m_main)
        return;
    QIODevice* source = m_main->source(); // a reconnection may have replaced the one we made
    // The context goes before the device it reads from; the pointer was fetched first because it
    // can only be had through the context.
    m_main.reset();
    if (source) {
        source->close();
        delete source;
    }
}

void FFMPEGDemuxer::setHttpHeaderParams(const QMap<QString, QString>& headers) {
    m_httpHeaders = headers;
}

// The values are kept for the context that initialize() makes later, and also passed on at once
// when one exists.
void FFMPEGDemuxer::setCacheDirectory(const QString& directory, qint64 sizeLimit, int mode, int extra) {
    m_cacheDirectory = directory;
    m_cacheSizeLimit = sizeLimit;
    m_cacheMode = mode;
    m_cacheExtra = extra;
    if (m_main)
        m_main->setCacheDirectory(directory, sizeLimit, mode, extra);
}

void FFMPEGDemuxer::setMimeType(const QString& mime) {
    m_mimeType = mime;
    if (m_main)
        m_main->setMimeType(mime);
}

// Null has two meanings here: opening failed, or the scheme is neither file nor HTTP. In the
// second case m_error is left as it was, and initialize() goes on with FFmpeg's own I/O.
QIODevice* FFMPEGDemuxer::createSource(const QUrl& url, const QString& userAgent) {
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("file"))
        return createFileSource(url);
    if (isHttp(scheme))
        return createHttpSource(url, userAgent);
    return nullptr;
}

QFile* FFMPEGDemuxer::createFileSource(const QUrl& url) {
    auto* file = new QFile(url.toLocalFile());
    if (file->open(QIODevice::ReadOnly))
        return file;
    KLOG(Error, Ffmpeg) << "Failed to open" << file->fileName() << ":" << file->errorString();
    m_error = OpenFailed;
    delete file;
    return nullptr;
}

// Returns a device that is open but perhaps not yet connected; createHttpSource() does the
// waiting. The caller owns it.
HttpDevice* FFMPEGDemuxer::newHttpDevice(const QUrl& url, const QString& userAgent) {
    auto* device = new HttpDevice(url, userAgent, 0, false, nullptr);
    if (initializeHttpSource(device) == 0)
        return device;
    delete device;
    return nullptr;
}

HttpDevice* FFMPEGDemuxer::createHttpSource(const QUrl& url, const QString& userAgent) {
    HttpDevice* device = newHttpDevice(url, userAgent);
    if (!device)
        return nullptr;
    // The transfer rule's answer wait, or the setting's when shorter: a server that accepts and never answers ends
    // the start as it ends every other path, after one connection, rather than by the player's start time-out.
    const int settingMs = Settings::instance()->value(QStringLiteral("player.http.connection_timeout_msec")).toInt();
    const int answerWaitMs =
        int(settingMs > 0 ? qMin<qint64>(settingMs, TransferPolicy::kAnswerWaitMs) : TransferPolicy::kAnswerWaitMs);
    QElapsedTimer timer;
    timer.start();
    // The time is checked only before a wait, so the total can overrun by almost one slice: with a
    // limit of 1200 ms, full waits start at 0, 500 and 1000 and the last ends near 1500.
    while (timer.elapsed() < answerWaitMs) {
        if (abort()) {
            KLOG(Warning, Ffmpeg) << "Injector aborted";
            delete device;
            return nullptr;
        }
        if (device->waitForConnected(kConnectWaitMs))
            return device;
        if (device->state() == HttpDevice::State_Error)
            break;
    }
    // The two codes lead to different ends in initialize(): after OpenFailed it still tries
    // FFmpeg's own I/O, after ReconnectFailed it gives up. An error state that comes from a
    // missing answer therefore belongs with the time-out.
    if (device->state() == HttpDevice::State_Error && !device->unanswered()) {
        KLOG(Warning, Ffmpeg) << "Failed to connect";
        m_error = OpenFailed;
    } else {
        KLOG(Error, Ffmpeg) << url.toDisplayString() << "gave no answer in" << answerWaitMs << "ms";
        m_error = ReconnectFailed;
    }
    // Has to be read before the device is deleted; credentialsRefused() reports it afterwards.
    m_credentialsRefused = device->credentialsRefused();
    delete device;
    return nullptr;
}

int FFMPEGDemuxer::initializeHttpSource(HttpDevice* device) {
    if (UrlCreatorDelegate::delegate()->urlAccepted()) {
        KLOG(Info, Ffmpeg) << "Disabling reconnect source's feature";
        device->enableReconnect(false);
    }
    // Headers and credentials are handed over before open(), so the device has them when it
    // starts.
    for (auto it = m_httpHeaders.constBegin(); it != m_httpHeaders.constEnd(); ++it)
        device->setRequestHeaderValue(it.key(), it.value());
    device->setCredentials(m_user, m_password);
    if (device->open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return 0;
    KLOG(Warning, Ffmpeg) << "Failed to open http source";
    return -1;
}

int FFMPEGDemuxer::initializePreStartSource(const QUrl& url, QIODevice* device) {
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("file"))
        return initializePreStartFileSource(device);
    if (isHttp(scheme))
        return initializePreStartHttpSource(device);
    KLOG(Warning, Ffmpeg) << "Unknown source scheme";
    return -1;
}

int FFMPEGDemuxer::initializePreStartFileSource(QIODevice*) {
    KLOG(Warning, Ffmpeg) << "Prestart file source is not supported";
    return -1;
}

// The device was opened by whoever made it, so it is only configured here, neither opened nor
// waited for. A device of another type, or null, fails the cast and is refused.
int FFMPEGDemuxer::initializePreStartHttpSource(QIODevice* device) {
    auto* http = qobject_cast<HttpDevice*>(device);
    if (!http) {
        KLOG(Warning, Ffmpeg) << "Unsupported prestart http source format";
        return -1;
    }
    if (UrlCreatorDelegate::delegate()->urlAccepted()) {
        KLOG(Info, Ffmpeg) << "Disabling reconnect source's feature";
        http->enableReconnect(false);
    }
    for (auto it = m_httpHeaders.constBegin(); it != m_httpHeaders.constEnd(); ++it)
        http->setRequestHeaderValue(it.key(), it.value());
    return 0;
}

// Takes ownership of preStartDevice whatever the outcome: it is deleted on refusal, and otherwise
// goes with the main context. An earlier main context and its source are released first.
int FFMPEGDemuxer::initialize(const QUrl& url, const QString& userAgent, QIODevice* preStartDevice) {
    releaseMainContext();
    m_userAgent = userAgent;
    QIODevice* source = nullptr;
    if (preStartDevice) {
        if (initializePreStartSource(url, preStartDevice) < 0) {
            KLOG(Warning, Ffmpeg) << "Prestart source initialization failed";
            delete preStartDevice;
            return -1;
        }
        source = preStartDevice;
    } else {
        source = createSource(url, userAgent);
        if (!source) {
            // A server that gave no answer would not answer FFmpeg's own reader either: asked again, it would only
            // be waited for once more.
            if (abort() || m_error == ReconnectFailed)
                return -1;
            KLOG(Warning, Ffmpeg) << "Failed to create source. Will try to use default FFMPEG I/O";
        }
    }
    // source may be null here; the context then has no device and FFmpeg opens the name set below
    // itself.
    m_main = QSharedPointer<FFMPEGContext>::create(source, m_abort);
    // The plain local path is used only when our own file device is open. Without a device the
    // encoded URL is passed, as FFmpeg has to open it by that name.
    m_main->setFileName(source && url.isLocalFile() ? url.toLocalFile() : QString::fromUtf8(url.toEncoded()));
    m_main->setHttpRequest(userAgent, m_httpHeaders);
    m_main->setCredentials(m_user, m_password);
    m_main->setMimeType(m_mimeType);
    m_main->setCacheDirectory(m_cacheDirectory, m_cacheSizeLimit, m_cacheMode, m_cacheExtra);
    if (m_main->initialize() < 0) {
        KLOG(Error, Ffmpeg) << "Main context initialization failed";
        // Also closes and deletes the source, a pre-start device included.
        releaseMainContext();
        return -1;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("file"))
        m_sourceKind = FileSource;
    else if (isHttp(scheme))
        m_sourceKind = HttpSource;
    return 0;
}

// Takes no lock on purpose: readPacket() holds m_externalMutex while it reads, so waiting for the
// mutex here would mean waiting for the very read that is to be ended.
void FFMPEGDemuxer::abortSource() {
    if (m_main)
        m_main->abortSource();
}

int FFMPEGDemuxer::readExternal(const QSharedPointer<ExternalAudio>& audio, std::vector<uint8_t>& buffer, int* pid,
                                int* durationMs) {
    const QSharedPointer<FFMPEGContext> context = audio->context();
    int64_t pts = AV_NOPTS_VALUE;
    const int result = context->readPESPacket(buffer, pid, durationMs, &pts);
    // The end and an error are treated alike. Returning 0 tells the caller that this call brought
    // no packet, without reporting the end of the whole media; with m_externalEnded set, the next
    // readPacket() turns to the main context.
    if (context->eof() || result < 0) {
        m_externalEnded = true; // the main media goes on alone
        return 0;
    }
    *pid = audio->oldToNewPid(*pid);
    if (result > 0 && *pid == m_playingAudioPid) {
        const qint64 time = sinceStart(pts, context->firstPts());
        if (time >= 0) {
            // Sound from before the first picture after joining or positioning is not played.
            if (m_syncTime >= 0 && time < m_syncTime)
                *pid = TrackInfo::NoPid;
            m_externalTime = qMax(m_externalTime, time);
        }
    }
    return result;
}

int FFMPEGDemuxer::readPacket(std::vector<uint8_t>& buffer, int* pid, int* durationMs) {
    std::lock_guard<std::mutex> lock(m_externalMutex);
    if (!m_main)
        return -1;
    int duration = 0;
    int result = 0;
    const QSharedPointer<ExternalAudio> external = m_currentExternalAudio;
    // By time stamps: the input that is behind is read next, the main media alone once the other has ended.
    if (external && !m_externalEnded && (m_externalTime <= m_mainTime || m_main->eof())) {
        result = readExternal(external, buffer, pid, &duration);
    } else {
        int64_t pts = AV_NOPTS_VALUE;
        result = m_main->readPESPacket(buffer, pid, &duration, &pts);
        if (result > 0 && pts != AV_NOPTS_VALUE)
            m_lastPts = Timestamp33::mask(pts);
        if (result > 0 && *pid == m_playingVideoPid) {
            const qint64 time = sinceStart(pts, m_main->firstPts());
            if (time >= 0) {
                // Pictures arrive in decoding order, so their stamps can step back: 0, 10800,
                // 3600, 7200 leaves the clock at 10800. The maximum keeps it from running
                // backwards.
                m_mainTime = qMax(m_mainTime, time);
                // Only the first picture with a usable stamp after a positioning sets the limit;
                // later ones find m_syncTime already set.
                if (m_syncOnPicture && m_syncTime < 0)
                    m_syncTime = time;
            }
        }
    }
    if (durationMs)
        *durationMs = duration;
    if (m_sourceKind == HttpSource && m_prebuffering && result >= 1) {
        m_prebufferedBytes += result;
        const int limit = Settings::instance()->value(QStringLiteral("player.http.prebuffering_size")).toInt();
        // The limit must be exceeded, not just reached: with a limit of 1000, packets of 600 and
        // 400 bytes keep prebuffering on and the next byte ends it. A limit of 0 ends it with the
        // first packet.
        if (m_prebufferedBytes > limit)
            finishPrebuffering();
    }
    return result;
}

void FFMPEGDemuxer::prebuffer() {
    m_prebufferedBytes = 0;
    m_prebuffering = true;
}

void FFMPEGDemuxer::finishPrebuffering() {
    m_prebufferedBytes = 0;
    m_prebuffering = false;
    // When called from readPacket(), m_externalMutex is held during this signal, so a directly
    // connected slot must not call tracks(), eof() or another method that locks it.
    emit prebufferingFinished();
}

int FFMPEGDemuxer::setPosition(double seconds) {
    std::lock_guard<std::mutex> lock(m_externalMutex);
    if (!m_main)
        return 0;
    const int result = m_main->setPositionInSeconds(seconds);
    // The external input follows only when the main one has moved. Its end mark is cleared first,
    // since it may have run out before the jump.
    if (result == 1 && m_currentExternalAudio) {
        m_currentExternalAudio->context()->resetEOF();
        m_currentExternalAudio->context()->setPositionInSeconds(seconds);
    }
    restartInterleaving(true);
    return result;
}

// The clocks only ever grow through qMax, so they must go back to 0 here: after a jump from 10 s
// to 2 s, a clock left at 900000 would ignore stamps around 180000 and the choice of input would
// be wrong.
void FFMPEGDemuxer::restartInterleaving(bool syncOnPicture) {
    m_mainTime = m_externalTime = 0;
    m_syncTime = -1;
    m_syncOnPicture = syncOnPicture;
    m_externalEnded = false;
}

void FFMPEGDemuxer::setPlayingPids(int videoPid, int audioPid, int subtitlePid, double playbackPosition) {
    std::lock_guard<std::mutex> lock(m_externalMutex);
    m_playingVideoPid = videoPid;
    m_playingAudioPid = audioPid;
    if (videoPid != TrackInfo::NoPid) {
        // Null when the PID is one of the main media's own, which ends the mixing. Another track
        // of the same external input gives the same object, so nothing is repositioned.
        const QSharedPointer<ExternalAudio> chosen = findExternalAudio(audioPid);
        if (chosen != m_currentExternalAudio) {
            // Joining in step: the sound starts at the picture on screen, behind what was read of the film.
            m_currentExternalAudio = chosen;
            restartInterleaving(false);
            if (chosen) {
                chosen->context()->resetEOF();
                chosen->context()->setPositionInSeconds(qMax(0.0, playbackPosition));
            }
        }
    }
    if (m_main)
        m_main->setPlayingPids(videoPid, audioPid, subtitlePid);
}

QList<TrackInfo> FFMPEGDemuxer::tracks() const {
    std::lock_guard<std::mutex> lock(m_externalMutex);
    QList<TrackInfo> list = m_main ? m_main->tracks() : QList<TrackInfo>();
    appendExternalAudioTracks(list);
    return list;
}

// Numbers external tracks with PIDs not yet in use, searching upwards from the first listed one.
// With main PIDs 256 and 257, an external file's tracks 0 and 1 become 258 and 259, and a second
// file starts at 260. The map is rebuilt on each call and is what readExternal() translates with,
// so the list passed in must already hold the main tracks.
void FFMPEGDemuxer::appendExternalAudioTracks(QList<TrackInfo>& tracks) const {
    for (const QSharedPointer<ExternalAudio>& audio : m_externalAudio) {
        QList<int> taken;
        for (const TrackInfo& track : tracks)
            taken << track.pid;
        int candidate = taken.isEmpty() ? 0 : taken.first();
        QMap<int, int> map;
        for (TrackInfo track : audio->context()->tracks()) {
            while (taken.contains(candidate))
                ++candidate;
            map.insert(track.pid, candidate);
            taken << candidate;
            track.pid = quint16(candidate);
            track.indexed = audio->isIndexed();
            track.external = true;
            // The password is left out because this text goes out with the track list.
            track.externalResource = audio->url().toString(QUrl::RemovePassword);
            tracks << track;
        }
        audio->setPidMap(map);
    }
}

bool FFMPEGDemuxer::addExternalAudio(const QUrl& url) {
    // Opening, with its possible wait for a server, happens before m_externalMutex is taken.
    // Unlike in initialize(), there is no fallback to FFmpeg's own I/O when no source can be made.
    QIODevice* source = createSource(url, QString::fromLatin1(kExternalAudioUserAgent));
    if (!source) {
        KLOG(Error, Ffmpeg) << "Failed to create source" << url;
        return false;
    }
    auto context = QSharedPointer<FFMPEGContext>::create(source, m_abort);
    context->setFileName(url.isLocalFile() ? url.toLocalFile() : QString::fromUtf8(url.toEncoded()));
    context->setHttpRequest(QString::fromLatin1(kExternalAudioUserAgent), m_httpHeaders);
    context->setCredentials(m_user, m_password);
    if (context->initialize() < 0) {
        KLOG(Warning, Ffmpeg) << "External audio context initialization failed" << url;
        // The context is dropped before the device it was reading from.
        context.reset();
        source->close();
        delete source;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_externalMutex);
        m_externalAudio << QSharedPointer<ExternalAudio>::create(url, context);
        // Its PIDs are known before its index can be reported for them.
        QList<TrackInfo> listed = m_main ? m_main->tracks() : QList<TrackInfo>();
        appendExternalAudioTracks(listed);
    }
    m_tracksChanged = true;
    // Started last and outside the lock: buildDone() looks the input up by URL and drops the index
    // if it is not in the list yet.
    m_indexBuilder->buildIndex(url, m_user, m_password);
    return true;
}

QSharedPointer<ExternalAudio> FFMPEGDemuxer::externalAudioFromPid(int pid) const {
    std::lock_guard<std::mutex> lock(m_externalMutex);
    return findExternalAudio(pid);
}

// Does not lock, because buildDone() and buildFailed() call it with m_externalMutex held and a
// std::mutex cannot be taken twice by one thread. The last match wins when a URL was added more
// than once.
QSharedPointer<ExternalAudio> FFMPEGDemuxer::externalAudioFromUrl(const QUrl& url) const {
    QSharedPointer<ExternalAudio> found;
    for (const QSharedPointer<ExternalAudio>& audio : m_externalAudio) {
        if (audio->url() == url)
            found = audio;
    }
    return found;
}

void FFMPEGDemuxer::buildDone(const QUrl& url) {
    QList<int> pids;
    {
        std::lock_guard<std::mutex> lock(m_externalMutex);
        const QSharedPointer<ExternalAudio> audio = externalAudioFromUrl(url);
        // reset() in the destructor clears m_indexBuilder before it deletes the builder, so a
        // report arriving during destruction stops here.
        if (!audio || !m_indexBuilder)
            return;
        const IndexBlob blob = m_indexBuilder->getIndex(url);
        if (blob.isEmpty() || !blob.entries())
            return;
        // Counts the complete entries the data can hold, so that a larger stated count does not
        // read past its end: with 24-byte entries, 100 bytes give 4 even if 5 are announced.
        const int whole = int(blob.entries()->size() / int(sizeof(AVIndexEntry)));
        audio->context()->updateIndexEntries(reinterpret_cast<const AVIndexEntry*>(blob.entries()->constData()),
                                             qMin(blob.entriesCount(), whole));
        audio->setIndexed(true);
        pids = audio->pidMap().values();
    }
    // Signals go out after the lock is released, one for each track of the input, so a directly
    // connected slot can call tracks() or externalAudioFromPid() without blocking on the mutex.
    for (int pid : pids)
        emit indexBuildDone(pid, url);
}

void FFMPEGDemuxer::buildFailed(const QUrl& url) {
    KLOG(Warning, Ffmpeg) << "Index build for url" << url << "failed";
    QList<int> pids;
    {
        std::lock_guard<std::mutex> lock(m_externalMutex);
        // For a URL that is not in the list no signal is sent. The input itself stays in the list
        // and can still be played, without being marked as indexed.
        if (const QSharedPointer<ExternalAudio> audio = externalAudioFromUrl(url))
            pids = audio->pidMap().values();
    }
    for (int pid : pids)
        emit indexBuildFailed(pid, url);
}

QSharedPointer<ExternalAudio> FFMPEGDemuxer::findExternalAudio(int pid) const {
    QSharedPointer<ExternalAudio> found;
    for (const QSharedPointer<ExternalAudio>& audio : m_externalAudio) {
        if (audio->containsPid(pid))
            found = audio;
    }
    return found;
}

bool FFMPEGDemuxer::tracksChanged() {
    const bool changed = m_tracksChanged;
    m_tracksChanged = false;
    return changed;
}

QString FFMPEGDemuxer::streamContainer() const {
    const MediaFormatShPtr format = m_main ? m_main->mediaFormat() : MediaFormatShPtr();
    return format ? format->displayName() : QString();
}

double FFMPEGDemuxer::duration() const {
    // Like the other queries below, it gives a fixed fallback while there is no main context.
    return m_main ? m_main->getDurationInSec() : -1.0;
}

void FFMPEGDemuxer::setDuration(double seconds) {
    if (m_main)
        m_main->setDurationHint(seconds);
}

double FFMPEGDemuxer::position() const {
    return m_main ? m_main->positionInSeconds() : -1.0;
}

qint64 FFMPEGDemuxer::positionInBytes() const {
    return m_main ? m_main->positionInBytes() : -1;
}

int FFMPEGDemuxer::currentTracksVersion() const {
    return m_main ? m_main->currentTracksVersion() : -1;
}

bool FFMPEGDemuxer::headerInfoCritical() const {
    return m_main && m_main->headerInfoCritical();
}

bool FFMPEGDemuxer::durationDetected() const {
    return m_main && m_main->durationDetected();
}

qint64 FFMPEGDemuxer::lastPts() const {
    return m_lastPts;
}

qint64 FFMPEGDemuxer::firstPts() const {
    const qint64 first = m_main ? m_main->firstPts() : -1;
    // -1 is sorted out before masking, because its low 33 bits would read as the valid stamp
    // 8589934591.
    return first == -1 ? -1 : Timestamp33::mask(first);
}

qint64 FFMPEGDemuxer::videoStartPts() const {
    return m_main ? m_main->videoStartPts() : -1;
}

float FFMPEGDemuxer::forcedFrameRate() const {
    return m_main ? m_main->forcedFrameRate() : -1.0f;
}

bool FFMPEGDemuxer::supportBypassingAudio() const {
    return m_main && m_main->supportBypassingAudio();
}

bool FFMPEGDemuxer::eof() const {
    std::lock_guard<std::mutex> lock(m_externalMutex);
    // m_externalEnded is set only by a read that meets the end, so after the main media has
    // finished, readPacket() must go on being called until the external sound has run out too.
    return m_main && m_main->eof() && (!m_currentExternalAudio || m_externalEnded);
}

bool FFMPEGDemuxer::sourceFailed() const {
    return m_main && m_main->sourceFailed();
}

} // namespace Kestrel
