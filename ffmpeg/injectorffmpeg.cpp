// The FFmpeg injector's life cycle and its injecting thread: start-up, the read loop and stopping.
#include "ffmpeg/injectorffmpeg_p.h"

#include "core/log.h"
#include "ffmpeg/ffmpegcontext.h"
#include "ffmpeg/ffmpegdemuxer.h"
#include "injectors/injectorhost.h"
#include "injectors/tracklog.h"
#include "kestrel/settings.h"
#include "kestrel/urlcreatordelegate.h"

#include <QAuthenticator>
#include <QElapsedTimer>
#include <QIODevice>
#include <QUrlQuery>

#include <cerrno>
#include <cstring>

namespace Kestrel {

namespace {

constexpr int kReadBufferSize = 1024 * 1024;
constexpr int kNoDataWaitMs = 50;
// The longest wait for the decoder buffers. When it runs out, injecting goes on as if they were
// ready.
constexpr int kPipelineWaitMs = 5000;
constexpr int kPipelinePollMs = 100;
constexpr int kPipelineEmptyThreshold = 4096;
/// Audio read before the first picture is held so that both start together, but not without bound.
constexpr int kMaxHeldAudioBytes = 2 * 1024 * 1024;
/// Subtitle files get the PIDs from 57007 on, far from any stream of the media.
constexpr int kSubtitleFilePidOffset = 8529;

} // namespace

// A device still held here was never taken over by the injecting thread, which clears the pointer
// when it passes the device on.
InjectorFFMPEGPrivate::~InjectorFFMPEGPrivate() {
    demuxer.reset();
    delete preStartDevice;
}

InjectorFFMPEG::InjectorFFMPEG(QIODevice* device, QObject* parent)
    : InjectorFFMPEG(0.0, device, parent) {}

InjectorFFMPEG::InjectorFFMPEG(double durationHint, QIODevice* device, QObject* parent)
    : InjectorSoftware(*new InjectorFFMPEGPrivate, parent) {
    setObjectName(QStringLiteral("ffmpeg injector"));
    fd().durationHint = durationHint;
    // The injector takes the device over and removes its QObject parent, which would otherwise
    // delete it as well. Only the first demuxer created by the thread receives it.
    fd().preStartDevice = device;
    if (device)
        device->setParent(nullptr);
}

InjectorFFMPEG::InjectorFFMPEG(InjectorFFMPEGPrivate& d, QObject* parent)
    : InjectorSoftware(d, parent) {}

// The thread must be stopped here, while this class's overrides still work: a virtual call made
// from a base destructor would no longer reach them.
InjectorFFMPEG::~InjectorFFMPEG() {
    stop();
}

// The cast holds because each constructor hands the base an InjectorFFMPEGPrivate.
InjectorFFMPEGPrivate& InjectorFFMPEG::fd() const {
    return static_cast<InjectorFFMPEGPrivate&>(*d_ptr);
}

void InjectorFFMPEG::setCacheDirectory(const QString& directory, qint64 sizeLimit, qint8 mode, qint64 extra) {
    fd().cacheDirectory = directory;
    fd().cacheSizeLimit = sizeLimit;
    fd().cacheMode = mode;
    fd().cacheExtra = extra;
}

// Takes ownership of the authenticator and deletes it on return, keeping only the name and
// password; null clears both. The mutex is needed because the injecting thread reads the pair when
// it creates a demuxer, so new credentials count from the next demuxer on.
void InjectorFFMPEG::setAuthData(QAuthenticator* authenticator) {
    std::unique_ptr<QAuthenticator> owned(authenticator);
    InjectorFFMPEGPrivate& d = fd();
    std::lock_guard<std::mutex> lock(d.credentialsMutex);
    d.user = owned ? owned->user() : QString();
    d.password = owned ? owned->password() : QString();
}

void InjectorFFMPEG::setHttpHeaderParams(const QMap<QString, QString>& headers) {
    fd().httpHeaders = headers;
}

void InjectorFFMPEG::setSourceSize(qint64) {}

void InjectorFFMPEG::setStreamSource(StreamSource kind) {
    fd().streamSource = kind;
}

// Resets what belongs to one play request and starts the thread. The media is opened there, in
// thread_body, so the result tells only about the thread; a failure to open is reported later by
// failedToStart.
bool InjectorFFMPEG::internalStart(const QUrl& url, double offset, quint16 audioPid, quint16 subtitlesPid) {
    InjectorFFMPEGPrivate& d = fd();
    setState(Initializing);
    d.url = url;
    const QUrlQuery query(url);
    const double queryOffset = query.queryItemValue(QStringLiteral("offset")).toDouble();
    // An offset in the URL's query wins over the argument: with offset=30 in the query and an
    // argument of 5, play starts at 30. If the query's value is absent, unreadable or 0, the
    // argument counts.
    const double start = queryOffset == 0.0 ? offset : queryOffset;
    d.duration = 0.0;
    d.offset = start;
    d.startOffset = start;
    d.scale = 1.0;
    d.requestedScale = 1.0;
    bool ok = false;
    const double queryDuration = query.queryItemValue(QStringLiteral("duration")).toDouble(&ok);
    // The query's duration only fills a gap: a hint that is already set is kept.
    if (ok && queryDuration > 0.0 && d.durationHint == 0.0)
        d.durationHint = queryDuration;
    setPids(TrackInfo::NoPid, audioPid, subtitlesPid);
    setAudioTrack(audioPid);
    setSubtitlesTrack(subtitlesPid);
    {
        // The subtitles asked for at the start are shown from the start: nothing is pending.
        std::lock_guard<std::mutex> lock(d.trackMutex);
        d.videoPid = d.audioPid = TrackInfo::NoPid;
        d.subtitlesPid = d.pendingSubtitlesPid;
    }
    d.atAbsoluteEnd = false;
    return startThread();
}

bool InjectorFFMPEG::internalStop() {
    InjectorFFMPEGPrivate& d = fd();
    KLOG(Debug, Injector) << "stopping ffmpeg injector ...";
    // The flag is set before anything that wakes the thread, so that a wait or read cut short
    // below finds it set and is not simply started again.
    d.stopFlag = true;
    d.streamSource = StreamSource_None;
    clearLoopStarted();
    setState(Idle);
    d.terminationPipe.terminate();
    {
        // A read blocked in the HTTP client ends at once; the demuxer is deleted only after the join.
        std::lock_guard<std::mutex> lock(d.snapshotMutex);
        // installDemuxer swaps the demuxer under this same mutex, so the object cannot be replaced
        // and deleted while its source is being aborted.
        if (d.demuxer)
            d.demuxer->abortSource();
    }
    terminateThread();
    setState(Idle); // the thread may have moved on before it saw the stop
    setPids(TrackInfo::NoPid, TrackInfo::NoPid, TrackInfo::NoPid);
    setCurrentPids(TrackInfo::NoPid, TrackInfo::NoPid, TrackInfo::NoPid);
    {
        // The thread is gone by now, so nothing reads from the demuxer any more. The snapshot is
        // cleared under the same lock, which also lets go of the artwork that refreshSnapshot
        // carries over from one snapshot to the next.
        std::lock_guard<std::mutex> lock(d.snapshotMutex);
        d.demuxer.reset();
        d.snapshot = FfmpegSnapshot();
    }
    // Assigning a new vector gives the memory back; clear() would keep the whole buffer allocated.
    d.readBuffer = std::vector<uint8_t>();
    KLOG(Debug, Injector) << "ffmpeg injector stopped ...";
    return true;
}

// Returns an initialised demuxer that the caller owns, or null. The device is given up on every
// path: deleted here when the URL is invalid, otherwise handed to initialize, so the caller must
// not use it again.
FFMPEGDemuxer* InjectorFFMPEG::createDemuxer(const QUrl& url, QIODevice* preStartDevice) {
    InjectorFFMPEGPrivate& d = fd();
    d.lastError = 0;
    if (!url.isValid()) {
        delete preStartDevice;
        KLOG(Warning, Injector) << "malformed URI:" << url;
        return nullptr;
    }
    // The demuxer shares the injector's stop flag because internalStop cannot reach it through
    // d.demuxer until installDemuxer has run, and opening the media happens before that.
    auto demuxer = std::make_unique<FFMPEGDemuxer>(&d.stopFlag);
    demuxer->setHttpHeaderParams(d.httpHeaders);
    {
        std::lock_guard<std::mutex> lock(d.credentialsMutex);
        demuxer->setCredentials(d.user, d.password);
    }
    demuxer->setCacheDirectory(d.cacheDirectory, d.cacheSizeLimit, int(d.cacheMode), int(d.cacheExtra));
    demuxer->setMimeType(d.mimeType);
    if (demuxer->initialize(url, Settings::instance()->httpUserAgent(), preStartDevice) >= 0)
        return demuxer.release();
    KLOG(Warning, Injector) << "Failed to initialize demuxer";
    if (demuxer->credentialsRefused())
        askForCredentials(url); // the application learns why; the start fails all the same
    // lastError becomes 2 when opening failed and 3 when reconnecting failed; it stays 0 for other
    // failures, an invalid URL included.
    if (demuxer->error() == FFMPEGDemuxer::OpenFailed)
        d.lastError = 2;
    else if (demuxer->error() == FFMPEGDemuxer::ReconnectFailed)
        d.lastError = 3;
    return nullptr;
}

// Takes ownership of the demuxer and makes it the current one, for the first start as well as for
// a continuation. The signals are connected before it is published. The caller runs findStreams
// afterwards, since the track maps still describe the old source.
void InjectorFFMPEG::installDemuxer(FFMPEGDemuxer* demuxer) {
    InjectorFFMPEGPrivate& d = fd();
    connect(demuxer, &FFMPEGDemuxer::prebufferingFinished, this, &InjectorAbstract::bufferIsFull);
    connect(demuxer, &FFMPEGDemuxer::indexBuildFailed, this, &InjectorAbstract::indexBuildFailed);
    connect(demuxer, &FFMPEGDemuxer::indexBuildDone, this, &InjectorFFMPEG::onIndexBuildDone);
    std::unique_ptr<FFMPEGDemuxer> old;
    {
        std::lock_guard<std::mutex> lock(d.snapshotMutex);
        // The old demuxer is only moved out under the lock and deleted after it, so that threads
        // waiting for the snapshot are not held up while it closes.
        old = std::move(d.demuxer);
        d.demuxer.reset(demuxer);
    }
    const bool replacing = old != nullptr;
    old.reset();
    refreshSnapshot();
    if (currentArtwork())
        emit artworkUpdated();
    if (replacing) {
        // The sound added to the old source plays with the new one too, from where the picture stands.
        for (const QUrl& url : d.externalAudio)
            demuxer->addExternalAudio(url);
    }
    if (d.durationHint > 0.0) {
        KLOG(Debug, Injector) << "duration hint is" << d.durationHint;
        demuxer->setDuration(d.durationHint);
    }
    // Read after the hint has been applied, so that the hint shows in it. The second refresh then
    // publishes what the added audio and the hint changed since the first one.
    d.duration = demuxer->duration();
    refreshSnapshot();
}

bool InjectorFFMPEG::addSource(const QUrl& url, double position, CodecClass codecClass) {
    KLOG(Debug, Injector) << " path = " << url;
    if (codecClass == CodecClass_Audio)
        return addSourceAudio(url, position);
    if (codecClass == CodecClass_Subtitles)
        return addSourceSubtitle(url, position);
    return false;
}

// Only queues the URL. The injecting thread opens it at its next pass, so true does not mean that
// the audio could be opened.
bool InjectorFFMPEG::addSourceAudio(const QUrl& url, double) {
    InjectorFFMPEGPrivate& d = fd();
    std::lock_guard<std::mutex> lock(d.demuxerMutex);
    d.requestedExternalAudio << url;
    return true;
}

// Takes local files only and, unlike added audio, reads the file at once on the calling thread.
bool InjectorFFMPEG::addSourceSubtitle(const QUrl& url, double) {
    InjectorFFMPEGPrivate& d = fd();
    if (url.scheme() != QLatin1String("file"))
        return false;
    const QString path = url.toLocalFile();
    {
        std::lock_guard<std::mutex> lock(d.subtitleMutex);
        if (d.externalSubtitles.containsExternalResource(path))
            return false; // a file is added once
    }
    return processExternalSubtFile(path);
}

bool InjectorFFMPEG::processExternalSubtFile(const QString& path) {
    InjectorFFMPEGPrivate& d = fd();
    SubtitlePackets packets;
    TrackInfo track;
    // The file is parsed before a lock is taken, so a slow or large file does not hold up the
    // thread that injects.
    if (!parseSubtitleFile(path, packets, track))
        return false; // a file that cannot be read changes nothing
    {
        std::lock_guard<std::mutex> lock(d.subtitleMutex);
        const quint16 key = d.externalSubtitles.generateUniquePID();
        // The PID is the key less the offset, wrapped to 16 bits: key 0 would give 65536 - 8529 =
        // 57007, key 1 gives 57008. externalSubtitles is indexed by the key, the track maps by the
        // PID.
        track.pid = quint16((key - kSubtitleFilePidOffset) & 0xFFFF);
        d.externalSubtitles.insert(key, track);
        d.externalSubtitlePids.insert(path, track.pid);
        pushSubtitleMap(track.pid, packets);
        // trackMutex is taken inside subtitleMutex. Code that needs both must keep this order, or
        // two threads could each wait for the lock the other holds.
        std::lock_guard<std::mutex> tracks(d.trackMutex);
        d.subtitlesTracks.insert(track.pid, track);
    }
    KLOG(Info, Injector) << "subtitle file" << path << "is track" << track.pid << "with" << packets.size() << "cues";
    // Emitted after both locks are released, so that a directly connected slot can ask for the
    // tracks without blocking on them.
    emit tracksUpdated();
    return true;
}

// Subtitle files are not among the demuxer's tracks. findStreams adds them through this method at
// each rebuild; without it they would drop out of the maps given to setTracks.
void InjectorFFMPEG::updateSubtitlesMap(TracksInfoMap& subtitles) const {
    std::lock_guard<std::mutex> lock(fd().subtitleMutex);
    for (const TrackInfo& track : fd().externalSubtitles)
        subtitles.insert(track.pid, track);
}

void InjectorFFMPEG::injectSubtitlesDataBlocks(const uint8_t* data, unsigned int size, quint16 pid) {
    InjectorFFMPEGPrivate& d = fd();
    const bool dvb = subtitlesTracks().value(pid).codecType == CodecType_Subtitles_DVB; // the filing track's codec
    SubtitlePacket packet;
    if (size <= 8) {
        KLOG(Debug, Injector) << "Too small size of block (less then PESPacket header)";
        return;
    }
    // lastPacketDurationMs belongs to the packet readRawData returned last, so a block must be
    // injected before the next read. A negative duration is passed as 0.
    if (!subtitlePacketFromPes(data, int(size), dvb, quint32(qMax(0, d.lastPacketDurationMs)), &packet))
        return;
    pushSubtitlePacket(pid, packet);
}

// Opens the audio queued by addSource. Without a demuxer the requests stay queued. They are
// swapped out under the lock and opened without it, so addSource does not wait for a slow source.
// Only audio that could be added is remembered in externalAudio, from which installDemuxer adds it
// to a replacement demuxer.
void InjectorFFMPEG::processRequestedExternalAudio() {
    InjectorFFMPEGPrivate& d = fd();
    if (!d.demuxer)
        return;
    QList<QUrl> requested;
    {
        std::lock_guard<std::mutex> lock(d.demuxerMutex);
        requested.swap(d.requestedExternalAudio);
    }
    if (requested.isEmpty())
        return;
    for (const QUrl& url : requested) {
        if (d.demuxer->addExternalAudio(url))
            d.externalAudio << url;
    }
    findStreams();
}

// Copies the demuxer's state so that other threads can read it without touching the demuxer. It
// asks the demuxer many questions without a lock and must therefore run where the demuxer cannot
// be replaced meanwhile; the mutex covers only the exchange of the finished snapshot.
void InjectorFFMPEG::refreshSnapshot() {
    InjectorFFMPEGPrivate& d = fd();
    FFMPEGDemuxer* demuxer = d.demuxer.get();
    FfmpegSnapshot snapshot;
    if (demuxer) {
        snapshot.hasDemuxer = true;
        snapshot.container = demuxer->streamContainer();
        snapshot.position = demuxer->position();
        snapshot.positionInBytes = demuxer->positionInBytes();
        snapshot.firstPts = demuxer->firstPts();
        snapshot.videoStartPts = demuxer->videoStartPts();
        snapshot.lastPts = demuxer->lastPts();
        snapshot.forcedFrameRate = demuxer->forcedFrameRate();
        snapshot.durationDetected = demuxer->durationDetected();
        snapshot.supportBypassingAudio = demuxer->supportBypassingAudio();
        snapshot.headerInfoCritical = demuxer->headerInfoCritical();
        snapshot.atEnd = demuxer->eof();
        snapshot.prebuffering = demuxer->isPrebuffering();
        if (const QSharedPointer<FFMPEGContext> context = demuxer->context()) {
            if (!context->currentArtwork()->empty())
                snapshot.artwork = context->currentArtwork();
        }
    }
    std::lock_guard<std::mutex> lock(d.snapshotMutex);
    // Artwork once shown stays readable until the play request ends or other artwork replaces it.
    if (!snapshot.artwork)
        snapshot.artwork = d.snapshot.artwork;
    d.snapshot = snapshot;
}

// Rebuilds the track maps from the demuxer, settles which tracks play and tells the demuxer. It
// locks subtitleMutex and trackMutex itself, one after the other, so it must be called with
// neither held.
void InjectorFFMPEG::findStreams() {
    InjectorFFMPEGPrivate& d = fd();
    const QList<TrackInfo> tracks = d.demuxer ? d.demuxer->tracks() : QList<TrackInfo>();
    TracksInfoMap video;
    TracksInfoMap audio;
    TracksInfoMap subtitles;
    quint16 videoPid = TrackInfo::NoPid;
    for (const TrackInfo& track : tracks) {
        KLOG(Debug, Injector) << track << track.chosen;
        if (track.skip)
            continue;
        if (track.isAudio()) {
            audio.insert(track.pid, track);
        } else if (track.isVideo()) {
            // At most one video track is kept: the first, unless a later one is marked chosen. Of
            // tracks A, B (chosen) and C, A is taken first, B replaces it and C is passed over.
            if (videoPid == TrackInfo::NoPid || track.chosen) {
                video.clear();
                video.insert(track.pid, track);
                videoPid = track.pid;
            }
        } else if (track.isSubtitles()) {
            subtitles.insert(track.pid, track);
        }
    }
    updateSubtitlesMap(subtitles);
    setTracks(video, audio, subtitles);
    {
        std::lock_guard<std::mutex> lock(d.trackMutex);
        d.videoPid = videoPid;
        // An audio track that still exists goes on playing. A PID that has vanished is cleared
        // before chooseAudioTrack runs, so that no stale choice is carried over.
        if (!audio.contains(d.audioPid))
            d.audioPid = TrackInfo::NoPid;
    }
    if (videoPid == TrackInfo::NoPid)
        KLOG(Notice, Injector) << "No video track in stream";
    chooseAudioTrack();
    // Comes last because the demuxer has to hear the final choice, after the video PID and the
    // audio track are settled.
    if (d.demuxer)
        d.demuxer->setPlayingPids(currentVideoPid(), currentAudioPid(), currentSubtPid(), playerPosition());
}

// Carries out the track switches other threads have asked for. The loop calls it between two
// packets, so a packet is never routed half by the old choice and half by the new.
void InjectorFFMPEG::applyTrackSwitches() {
    InjectorFFMPEGPrivate& d = fd();
    bool subtitlesChanged = false;
    {
        std::lock_guard<std::mutex> lock(d.trackMutex);
        if (d.pendingSubtitlesPid != d.subtitlesPid) {
            // The value for no subtitles is turned into NoPid, and both fields end up equal, so
            // the next pass sees no difference and the signal is emitted once per switch.
            d.subtitlesPid = d.pendingSubtitlesPid == kNoSubtitlesWanted ? TrackInfo::NoPid : d.pendingSubtitlesPid;
            d.pendingSubtitlesPid = d.subtitlesPid;
            subtitlesChanged = true;
        }
    }
    if (subtitlesChanged)
        emit subtitlesTrackChanged(currentSubtPid());
    const quint16 pending = takePendingAudioPid();
    if (pending == TrackInfo::NoPid)
        return;
    const quint16 previous = currentAudioPid();
    {
        std::lock_guard<std::mutex> lock(d.trackMutex);
        // The pending PID has already been taken, so a switch to an unknown track is dropped, not
        // retried, and the current track plays on.
        if (!d.audioTracks.contains(pending)) {
            KLOG(Warning, Injector) << "no audio track with pid" << pending;
            return;
        }
        d.audioPid = pending;
    }
    // Runs after the block above has released trackMutex, which findStreams locks again.
    findStreams();
    if (previous != currentAudioPid()) {
        if (AbstractDecoderPipeline* pipeline = audioPipeline())
            pipeline->resetBuffer();
        emit audioTrackChanged(currentAudioPid());
        // Sound written before the player has attached the decoder again would be lost.
        waitForPipelines(false, audioPipeline());
    }
}

// Returns false only when a stop was requested; a timeout counts as success. A null `only` means
// both the video and the audio pipeline.
bool InjectorFFMPEG::waitForPipelines(bool untilEmpty, AbstractDecoderPipeline* only) {
    // Until a pipeline has drained (untilEmpty), or the player has attached the decoders again.
    auto done = [this, untilEmpty, only] {
        const QList<AbstractDecoderPipeline*> pipelines =
            only ? QList<AbstractDecoderPipeline*>{only}
                 : QList<AbstractDecoderPipeline*>{videoPipeline(), audioPipeline()};
        bool any = false;
        for (AbstractDecoderPipeline* pipeline : pipelines) {
            if (!pipeline)
                continue;
            // One pipeline that meets the condition is enough, and absent ones are passed over.
            // When there is none at all, there is nothing to wait for and the wait ends at once.
            any = true;
            if (untilEmpty ? pipeline->isBufferEmpty(kPipelineEmptyThreshold) : pipeline->bufferUsage() != -1)
                return true;
        }
        return !any;
    };
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (stopRequested())
            return false;
        if (clock.elapsed() >= kPipelineWaitMs) {
            KLOG(Info, Injector) << "timeout while waiting for decoder buffers empty";
            return true;
        }
        idleWait(kPipelinePollMs);
    }
    return !stopRequested();
}

// Called after a read that changed the tracks. The PIDs are noted before findStreams so that a
// mere addition can be told from a change of what plays. False means that a stop came during a
// wait, and the loop ends.
bool InjectorFFMPEG::changeStreamSet() {
    KLOG(Info, Injector) << "PMT has been updated";
    const quint16 videoBefore = currentVideoPid();
    const quint16 audioBefore = currentAudioPid();
    findStreams();
    emit tracksUpdated();
    if (currentVideoPid() == videoBefore && currentAudioPid() == audioBefore)
        return true; // tracks were added (external audio): what plays goes on
    KLOG(Info, Injector) << "waiting for decoders buffers empty";
    // The decoders are given time to use up the old tracks' data before the change is announced,
    // since the signals below make the player move on to the new tracks.
    if (!waitForPipelines(true)) {
        KLOG(Info, Injector) << "injector termination requested while waiting for decoder buffers empty";
        return false;
    }
    emit videoTrackChanged(currentVideoPid());
    emit subtitlesTrackChanged(currentSubtPid());
    if (currentAudioPid() != audioBefore) {
        // The player attaches the audio decoder anew for the new track.
        if (AbstractDecoderPipeline* pipeline = audioPipeline())
            pipeline->resetBuffer();
        emit audioTrackChanged(currentAudioPid());
        if (!waitForPipelines(false, audioPipeline())) {
            KLOG(Info, Injector) << "injector termination requested while waiting for decoder buffers to be set";
            return false;
        }
    }
    return true;
}

// The injecting thread. It opens the media, announces the tracks, waits for the start of the loop
// and then reads one packet per pass until stopped. Added audio, track switches, pauses and seeks
// asked for elsewhere are taken up here between two packets, and the demuxer is created and
// replaced on this thread too.
void* InjectorFFMPEG::thread_body() {
    InjectorFFMPEGPrivate& d = fd();
    d.terminationPipe.reset();
    if (!d.terminationPipe.isValid())
        KLOG(Warning, Injector) << "failed to create termination command pipe:" << std::strerror(errno);
    QUrl url = d.url;
    // When the delegate supplies URLs, a start at a negative offset lies at another URL. An empty
    // answer leaves the one given to internalStart in place.
    if (UrlCreatorDelegate::delegate()->urlAccepted() && d.offset < 0.0) {
        const QUrl next = nextUrl(d.offset);
        if (!next.isEmpty())
            url = d.url = next;
    }
    QIODevice* preStart = d.preStartDevice;
    // The device is handed over once. Clearing the pointer keeps the private destructor from
    // deleting a device that has been passed on.
    d.preStartDevice = nullptr;
    FFMPEGDemuxer* demuxer = createDemuxer(url, preStart);
    d.urlStart = 0.0;
    if (!demuxer) {
        KLOG(Error, Injector) << "Failed create demuxer for url" << url << "error" << int(d.lastError);
        // The state is Idle before the signal goes out, so that a slot reacting to the failure
        // does not find the injector still initialising.
        setState(Idle);
        emit failedToStart();
        return nullptr;
    }
    installDemuxer(demuxer);
    d.atAbsoluteEnd = false;
    // Audio queued before the start is opened now, so that its tracks are already among those
    // announced by emitAboutToStart.
    processRequestedExternalAudio();
    if (d.offset != 0.0 && !isPauseLive()) {
        // The start position is taken before anything is read: a picture from before it would be shown first.
        // Where the media cannot be positioned so early, the loop's first positioning tries again.
        bool positioned = false;
        if (!UrlCreatorDelegate::delegate()->urlAccepted()) {
            std::lock_guard<std::mutex> lock(d.demuxerMutex);
            positioned = d.demuxer->setPosition(d.offset) == 1;
        }
        if (!positioned) {
            std::lock_guard<std::mutex> lock(d.seekMutex);
            d.pendingSeek = d.offset;
        }
    }
    onUpdateDuration(d.duration);
    d.readBuffer.assign(kReadBufferSize, 0);
    KLOG(Debug, Injector) << "buffer size" << kReadBufferSize << 63;
    findStreams();
    // A pending audio PID is taken and discarded: left in place, the first applyTrackSwitches of
    // the loop would treat it as a switch.
    takePendingAudioPid();
    setState(Working);
    emitAboutToStart(); // the tracks go with it: the player starts the decoders for the PIDs chosen
    if (!waitForLoopStart())
        return nullptr;
    acknowledgePause();
    KLOG(Debug, Injector) << "thread_body _____________________________ thread_body";

    qint64 videoPackets = 0;
    bool endReported = false;
    // Sound is held back only when there is also a picture to wait for; media with one of the two
    // plays at once.
    bool holdAudio = currentVideoPid() != TrackInfo::NoPid && currentAudioPid() != TrackInfo::NoPid;
    QByteArray heldAudio;
    auto releaseHeldAudio = [&] {
        holdAudio = false;
        if (!heldAudio.isEmpty()) {
            processRawData(reinterpret_cast<uint8_t*>(heldAudio.data()), unsigned(heldAudio.size()), currentAudioPid());
            heldAudio.clear();
        }
    };
    while (!stopRequested()) {
        processRequestedExternalAudio();
        // The exchange reads and clears the flag in one step, before the tracks are rebuilt. A
        // request that arrives during the rebuild therefore sets it again and is served at the
        // next pass.
        if (d.tracksRefreshRequested.exchange(false)) {
            findStreams();
            emit tracksUpdated();
        }
        applyTrackSwitches();
        acknowledgePause();
        double target = 0.0;
        // While sound is held for a first picture that has not come yet, a seek stays pending.
        // takeSeekTarget stands last in the condition so that the target is not taken, and lost,
        // on a pass that cannot use it.
        if ((currentVideoPid() == TrackInfo::NoPid || videoPackets > 0 || !holdAudio) && takeSeekTarget(&target)) {
            // The held sound comes from before the new position and must not be played there.
            // Clearing endReported lets the end be reported again if the seek lands on it.
            heldAudio.clear();
            internalSeek(target);
            endReported = false;
        }
        uint8_t* data = nullptr;
        int pid = -1;
        bool tracksChanged = false;
        const int n = readRawData(&data, &pid, &tracksChanged);
        countInputBytes(qMax(0, n));
        if (tracksChanged && !changeStreamSet())
            break;
        if (n <= 0) {
            if (!d.demuxer)
                break;
            const bool atEnd = d.demuxer->eof();
            // The end is reported once, however many passes find the source at its end. A source
            // that broke is told apart from one that finished.
            if (atEnd && !endReported) {
                releaseHeldAudio(); // nothing more comes: what was held plays now
                endReported = true;
                if (d.demuxer->sourceFailed()) {
                    KLOG(Error, Injector) << "the source failed before the end of the media";
                    emit connectionTerminated();
                } else {
                    emit endOfMediaReached(sessionId(), true);
                }
            } else if (endReported && !atEnd) {
                emit endOfMediaReached(sessionId(), false);
                endReported = false;
            }
            // A packet the context passed over is not the end: the next one is read at once.
            if (atEnd || n < 0)
                idleWait(kNoDataWaitMs);
            continue;
        }
        // The first picture ends the hold: its packet is passed on first and the held sound right
        // after it, at the bottom of the loop. Subtitles are not held and go straight through.
        if (pid == currentVideoPid()) {
            ++videoPackets;
            holdAudio = false;
        } else if (videoPackets > 0) {
            holdAudio = false;
        } else if (holdAudio && pid == currentAudioPid()) {
            heldAudio.append(reinterpret_cast<const char*>(data), n);
            // The packet that crosses the limit is already in the buffer and is released with the
            // rest. For sound of 256 kbit/s, 2097152 bytes at 32000 bytes per second are about 65
            // seconds.
            if (heldAudio.size() > kMaxHeldAudioBytes) {
                KLOG(Warning, Injector) << "no picture after" << HumanReadableSize{qint64(heldAudio.size())}
                                        << "of sound: the sound plays alone";
                releaseHeldAudio();
            }
            continue;
        }
        processRawData(data, unsigned(n), pid);
        if (!holdAudio)
            releaseHeldAudio();
    }
    KLOG(Debug, Injector) << "InjectorFFMPEG thread gently terminated";
    return nullptr;
}

// Reads one packet into d.readBuffer under demuxerMutex. On a positive result `*data` points into
// that buffer and holds only until the next read; otherwise it is left untouched. Zero or less
// means no data this time, and the loop then asks the demuxer whether that is the end.
int InjectorFFMPEG::readRawData(uint8_t** data, int* pid, bool* tracksChanged) {
    InjectorFFMPEGPrivate& d = fd();
    if (!d.demuxer)
        return -1;
    std::lock_guard<std::mutex> lock(d.demuxerMutex);
    FFMPEGDemuxer* demuxer = d.demuxer.get();
    applyPrebufferRequest();
    // Taken before the read, because reading a packet can itself bring new tracks to light; the
    // comparison afterwards shows it.
    const int version = demuxer->currentTracksVersion();
    int durationMs = 0;
    int n = 0;
    // A file at its end is not read again, while other sources are still asked, as they may yet
    // deliver more.
    if (!(demuxer->sourceKind() == FFMPEGDemuxer::FileSource && demuxer->eof()))
        n = demuxer->readPacket(d.readBuffer, pid, &durationMs);
    *tracksChanged = version != demuxer->currentTracksVersion();
    if (!*tracksChanged)
        *tracksChanged = demuxer->tracksChanged();
    d.lastPacketDurationMs = durationMs;
    if (n > 0) {
        d.duration = demuxer->duration();
        d.atAbsoluteEnd = false;
        *data = d.readBuffer.data();
        refreshSnapshot();
        return n;
    }
    // This may install another demuxer and delete the current one, so the local pointer must not
    // be used after it.
    const int result = endOfSource(pid);
    refreshSnapshot();
    return result == 0 ? n : result;
}

// Decides how to go on after a read without data. It runs with demuxerMutex held by readRawData,
// so nothing called from here may lock that mutex. When no continuation can be opened, the demuxer
// stays at its end and the loop reports it.
int InjectorFFMPEG::endOfSource(int* pid) {
    InjectorFFMPEGPrivate& d = fd();
    *pid = -1;
    if (!d.demuxer->eof())
        return 0; // nothing this time; the source goes on
    QUrl continuation;
    // A pause-live recording goes on with its next piece, right after what this one played: what the decoders hold
    // of this piece is still to be shown. A reconnection starts again at a position before that, so it goes.
    const bool nextPiece = isPauseLiveStreamed() && !nextUrl(0.0).isEmpty();
    // The call above asked with 0.0 just to learn whether there is a next piece; this one asks for
    // the piece that starts where the current one ends.
    if (nextPiece)
        continuation = nextUrl(d.demuxer->duration());
    else if (!isStreamed() && !isLiveStreamed() && UrlCreatorDelegate::delegate()->urlAccepted() &&
             d.demuxer->sourceFailed()) {
        // Only a source that broke is taken up again at a new URL; one that ended is the end of the media.
        KLOG(Warning, Injector) << "Some problems with source connection Reconnecting...";
        continuation = nextUrl(isPauseLive() ? playerPosition() : 0.0);
    }
    if (continuation.isEmpty()) {
        d.atAbsoluteEnd = true;
        return 0;
    }
    Settings* settings = Settings::instance();
    const int delayMs = qMax(0, settings->value(QStringLiteral("http.reconnect.delay.msec")).toInt());
    int attempts = settings->value(QStringLiteral("http.reconnect.attempts")).toInt();
    // With 3 attempts the body runs with 2, 1 and 0 left, so three times, and each failure is
    // followed by the delay. A setting of 0 makes no attempt and goes straight to the end. The
    // stop flag is tested before each try.
    while (--attempts >= 0 && !stopRequested()) {
        if (FFMPEGDemuxer* demuxer = createDemuxer(continuation, nullptr)) {
            // The flush comes before the new demuxer is installed, so that no packet from it can
            // be thrown away with the old data.
            if (!nextPiece) {
                flushBuffers();
                if (InjectorHost* host = d.host)
                    host->requestDecodersFlush();
            }
            installDemuxer(demuxer);
            findStreams();
            return 0;
        }
        idleWait(delayMs);
    }
    d.atAbsoluteEnd = true;
    return 0;
}

void InjectorFFMPEG::applyPrebufferRequest() {
    InjectorFFMPEGPrivate& d = fd();
    // The exchange takes the request and clears it, so each is acted on once. Other threads only
    // leave the request; the demuxer is touched here, just before a read and under demuxerMutex. A
    // request to finish is dropped when no prebuffering is going on.
    const int request = d.prebufferRequest.exchange(PrebufferRequest_None);
    if (request == PrebufferRequest_Start)
        d.demuxer->prebuffer();
    else if (request == PrebufferRequest_Finish && d.demuxer->isPrebuffering())
        d.demuxer->finishPrebuffering();
}

double InjectorFFMPEG::playerPosition() const {
    InjectorHost* host = fd().host;
    return host ? host->position() : 0.0;
}

// Routes a block by its PID. Blocks of video and audio tracks that are not playing are dropped
// without notice, and the result is true in either case.
bool InjectorFFMPEG::processRawData(uint8_t* data, unsigned int size, int pid) {
    if (size == 0)
        return true;
    BinaryBlock block;
    block.data = data;
    block.size = size;
    if (pid == currentVideoPid())
        injectVideoDataBlocks(&block, 1);
    else if (pid == currentAudioPid())
        injectAudioDataBlocks(&block, 1);
    else if (pid >= 0 && subtitlesTracks().contains(quint16(pid)))
        injectSubtitlesDataBlocks(data, size, quint16(pid)); // every subtitles track's cues are kept, shown or not
    return true;
}

// Only leaves a request for the injecting thread and tells the player. The PIDs are copied under
// the lock and the signals emitted without it, so a slot may ask for the current tracks. With both
// picture and sound playing the chunk's end is announced; otherwise a restart is asked for.
void InjectorFFMPEG::onSourceChanged(bool flush) {
    InjectorFFMPEGPrivate& d = fd();
    KLOG(Debug, Injector) << "line:" << 1145;
    quint16 previousVideo = TrackInfo::NoPid;
    quint16 previousAudio = TrackInfo::NoPid;
    {
        std::lock_guard<std::mutex> lock(d.trackMutex);
        previousVideo = d.videoPid;
        previousAudio = d.audioPid;
    }
    d.tracksRefreshRequested = true; // the injecting thread, which owns the demuxer, finds the streams
    // Called after the flag is set, so that a loop woken from its idle wait finds the request at
    // its next pass.
    wakeUp();
    if (previousVideo != TrackInfo::NoPid && previousAudio != TrackInfo::NoPid) {
        KLOG(Debug, Injector) << "line:" << 1156 << "emitting endOfChunkReached";
        emit endOfChunkReached(flush);
    } else
        emit restartAfterChunk(sessionId(), flush);
}

void InjectorFFMPEG::onIndexBuildDone(int pid, const QUrl& url) {
    // The demuxer belongs to the injecting thread: it rebuilds the tracks, with the indexed flag, at its next pass.
    fd().tracksRefreshRequested = true;
    wakeUp();
    emit indexBuildDone(pid, url);
}

void InjectorFFMPEG::onUpdateDuration(double newDuration) {
    fd().duration = newDuration;
    if (newDuration > 0.5)
        emit durationUpdated();
}

} // namespace Kestrel
