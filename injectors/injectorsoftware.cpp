/*
 * Runs one injecting thread and hands its data blocks to a video and an audio decoder pipeline,
 * keeping the track lists, chosen PIDs and stored subtitles beside them. startThread creates the
 * thread, which waitForLoopStart holds back until decodersReady, or a handled source update, calls
 * startLoop. To reposition, interruptInjection breaks a blocked write and resumeInjection allows
 * writing again; terminateThread wakes every wait used here and joins. Track state is guarded by
 * trackMutex, the start gate by stateMutex and the idle sleep by idleMutex. None of these is
 * recursive, so a method that locks one must not be called with it held.
 */
#include "injectors/injectorsoftware_p.h"

#include "core/log.h"
#include "injectors/injectorhost.h"
#include "platform/nexusdecoderpipeline.h"

namespace Kestrel {

namespace {

// Limits for a single pipeline call, not for a whole array of blocks: injectDataBlocks calls again
// after a partial write, with the full time each time.
constexpr int kAudioInjectTimeoutMs = 5000;
constexpr int kVideoInjectTimeoutMs = 30000;

// Atomic because it is shared by all injectors; each constructor reads it once, so a change
// affects only injectors made later.
std::atomic<InjectorSoftware::PipelineFactory> g_pipelineFactory{&makePlatformDecoderPipeline};

} // namespace

void InjectorSoftware::setPipelineFactory(PipelineFactory factory) {
    g_pipelineFactory = factory;
}

// The private object must be an InjectorSoftwarePrivate, since sd() casts back to it without a
// check.
InjectorSoftware::InjectorSoftware(InjectorSoftwarePrivate& d, QObject* parent)
    : InjectorAbstract(d, parent) {
    addType(Type_Software);
    // With a null factory both pipelines stay empty; the inject methods then report success and
    // drop the data.
    if (PipelineFactory factory = g_pipelineFactory) {
        d.videoPipeline = factory(this, AbstractDecoderPipeline::Video);
        d.audioPipeline = factory(this, AbstractDecoderPipeline::Audio);
    }
}

// A std::thread destroyed while still joinable ends the process, so the join must happen before
// the private object goes.
InjectorSoftware::~InjectorSoftware() {
    // Subclasses stop in their destructors; this is the last line of defence for the thread.
    terminateThread();
}

InjectorSoftwarePrivate& InjectorSoftware::sd() const {
    return static_cast<InjectorSoftwarePrivate&>(*d_ptr);
}

QUrl InjectorSoftware::url() const {
    return sd().url;
}

AbstractDecoderPipeline* InjectorSoftware::videoPipeline() const {
    return sd().videoPipeline.get();
}

AbstractDecoderPipeline* InjectorSoftware::audioPipeline() const {
    return sd().audioPipeline.get();
}

// Records wishes only. chooseAudioTrack follows the audio wish if the track list has that PID; the
// PIDs in use are set by setCurrentPids.
void InjectorSoftware::setPids(quint16 video, quint16 audio, quint16 subtitles) {
    std::lock_guard<std::mutex> lock(sd().trackMutex);
    sd().wantedVideoPid = video;
    sd().wantedAudioPid = audio;
    sd().wantedSubtitlesPid = subtitles;
}

// Does not switch by itself: the PID waits for takePendingAudioPid, and a second request made
// before then replaces the first. True means stored, not that the track exists.
bool InjectorSoftware::setAudioTrack(int pid) {
    std::lock_guard<std::mutex> lock(sd().trackMutex);
    sd().pendingAudioPid = quint16(pid);
    return true;
}

bool InjectorSoftware::setSubtitlesTrack(int pid) {
    std::lock_guard<std::mutex> lock(sd().trackMutex);
    // A negative pid asks for no subtitles and needs its own marker, because -1 cut to 16 bits
    // would read as PID 65535.
    sd().pendingSubtitlesPid = pid < 0 ? kNoSubtitlesWanted : quint16(pid);
    return true;
}

// Reading and resetting under one lock hands each request out once and cannot wipe one that
// arrives in between. NoPid means nothing was asked.
quint16 InjectorSoftware::takePendingAudioPid() {
    std::lock_guard<std::mutex> lock(sd().trackMutex);
    const quint16 pid = sd().pendingAudioPid;
    sd().pendingAudioPid = TrackInfo::NoPid;
    return pid;
}

void InjectorSoftware::setPreferredAudioLanguages(const QStringList& languages) {
    std::lock_guard<std::mutex> lock(sd().trackMutex);
    sd().preferredAudioLanguages = languages;
}

void InjectorSoftware::setPreferences(const InjectorPreferences& preferences) {
    InjectorAbstract::setPreferences(preferences);
    // The base keeps the whole structure; the languages are copied here as well because the track
    // choice reads them under trackMutex.
    std::lock_guard<std::mutex> lock(sd().trackMutex);
    sd().preferredAudioLanguages = preferences.audioLanguages;
    sd().preferredSubtitlesLanguages = preferences.subtitlesLanguages;
}

// The order of the languages outranks that of the tracks: with ger, eng preferred and the tracks
// 201 eng, 202 ger, the result is 202. The list is copied first so that the search runs without
// the lock.
quint16 InjectorSoftware::preferredSubtitlesPid(const TracksInfoMap& tracks) const {
    QStringList languages;
    {
        std::lock_guard<std::mutex> lock(sd().trackMutex);
        languages = sd().preferredSubtitlesLanguages;
    }
    for (const QString& language : languages) {
        for (const TrackInfo& track : tracks) {
            // An empty preference is skipped, or it would match the first track that has no
            // language.
            if (!language.isEmpty() && track.language.compare(language, Qt::CaseInsensitive) == 0)
                return track.pid;
        }
    }
    return TrackInfo::NoPid;
}

// An empty list means that no codec is ruled out, see chooseAudioTrack.
void InjectorSoftware::setSupportedAudioCodecs(const QList<CodecType>& codecs) {
    std::lock_guard<std::mutex> lock(sd().trackMutex);
    sd().supportedAudioCodecs = codecs;
}

quint16 InjectorSoftware::currentVideoPid() const {
    std::lock_guard<std::mutex> lock(sd().trackMutex);
    return sd().videoPid;
}

quint16 InjectorSoftware::currentAudioPid() const {
    std::lock_guard<std::mutex> lock(sd().trackMutex);
    return sd().audioPid;
}

TracksInfoMap InjectorSoftware::teletextTracks() const {
    std::lock_guard<std::mutex> lock(sd().trackMutex);
    return sd().teletextTracks;
}

quint16 InjectorSoftware::currentTeletextPid() const {
    std::lock_guard<std::mutex> lock(sd().trackMutex);
    return sd().teletextPid;
}

void InjectorSoftware::setTeletextTracks(const TracksInfoMap& tracks) {
    const quint16 pid = tracks.isEmpty() ? TrackInfo::NoPid : tracks.firstKey();
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(sd().trackMutex);
        sd().teletextTracks = tracks;
        changed = sd().teletextPid != pid;
        sd().teletextPid = pid;
    }
    // Emitted after the lock is released, so that a directly connected slot can call
    // currentTeletextPid without blocking on the same mutex.
    if (changed)
        emit teletextTrackChanged(pid);
}

quint16 InjectorSoftware::currentSubtPid() const {
    std::lock_guard<std::mutex> lock(sd().trackMutex);
    return sd().subtitlesPid;
}

CodecType InjectorSoftware::videoType() const {
    std::lock_guard<std::mutex> lock(sd().trackMutex);
    // value() gives a default TrackInfo when the current PID is not listed, so the result is then
    // that default's codec.
    return sd().videoTracks.value(sd().videoPid).codecType;
}

CodecType InjectorSoftware::audioType() const {
    std::lock_guard<std::mutex> lock(sd().trackMutex);
    return sd().audioTracks.value(sd().audioPid).codecType;
}

TracksInfoMap InjectorSoftware::videoTracks() const {
    std::lock_guard<std::mutex> lock(sd().trackMutex);
    return sd().videoTracks;
}

TracksInfoMap InjectorSoftware::audioTracks() const {
    std::lock_guard<std::mutex> lock(sd().trackMutex);
    return sd().audioTracks;
}

TracksInfoMap InjectorSoftware::subtitlesTracks() const {
    std::lock_guard<std::mutex> lock(sd().trackMutex);
    return sd().subtitlesTracks;
}

// The track chosen is a language: where a new list (a map that reorders its streams, a variant that lists them
// otherwise) gives its PID another language and still offers the language elsewhere, the language is followed.
quint16 InjectorSoftware::pidKeepingTheLanguage(const TracksInfoMap& before, const TracksInfoMap& after, quint16 pid) {
    const auto chosen = before.constFind(pid);
    if (chosen == before.constEnd() || chosen->language.isEmpty())
        return pid;
    const auto same = after.constFind(pid);
    if (same != after.constEnd() && same->language.compare(chosen->language, Qt::CaseInsensitive) == 0)
        return pid;
    // Example: 102 was ger and the new list has 101 ger, 102 eng, so 101 is returned. If ger is
    // gone altogether the PID stays 102, and chooseAudioTrack replaces it only if the new list
    // lacks it.
    for (const TrackInfo& track : after)
        if (track.language.compare(chosen->language, Qt::CaseInsensitive) == 0)
            return track.pid;
    return pid;
}

void InjectorSoftware::setTracks(const TracksInfoMap& video, const TracksInfoMap& audio,
                                 const TracksInfoMap& subtitles) {
    std::lock_guard<std::mutex> lock(sd().trackMutex);
    // Must come before the maps are replaced, since it compares the old audio list with the new
    // one.
    sd().audioPid = pidKeepingTheLanguage(sd().audioTracks, audio, sd().audioPid);
    sd().videoTracks = video;
    sd().audioTracks = audio;
    sd().subtitlesTracks = subtitles;
}

void InjectorSoftware::setCurrentPids(quint16 video, quint16 audio, quint16 subtitles) {
    std::lock_guard<std::mutex> lock(sd().trackMutex);
    sd().videoPid = video;
    sd().audioPid = audio;
    sd().subtitlesPid = subtitles;
}

// Picks in falling order: the current track if still listed, the wanted PID, the preferred
// languages, then the first track with a supported codec. If nothing fits, audioPid is left as it
// was, even though the list does not contain it.
void InjectorSoftware::chooseAudioTrack() {
    std::lock_guard<std::mutex> lock(sd().trackMutex);
    const TracksInfoMap& tracks = sd().audioTracks;
    if (tracks.isEmpty() || tracks.contains(sd().audioPid))
        return;
    if (tracks.contains(sd().wantedAudioPid)) {
        sd().audioPid = sd().wantedAudioPid;
        return;
    }
    auto supported = [this](const TrackInfo& track) {
        return sd().supportedAudioCodecs.isEmpty() || sd().supportedAudioCodecs.contains(track.codecType);
    };
    // Language outranks codec: with ger, eng preferred, an unsupported ger track wins over a
    // supported eng one. Within one language the first supported track is taken, and the first of
    // any codec only when none is supported.
    for (const QString& language : sd().preferredAudioLanguages) {
        const TrackInfo* firstOfLanguage = nullptr;
        for (const TrackInfo& track : tracks) {
            if (track.language.compare(language, Qt::CaseInsensitive) != 0)
                continue;
            if (supported(track)) {
                sd().audioPid = track.pid;
                return;
            }
            if (!firstOfLanguage)
                firstOfLanguage = &track;
        }
        if (firstOfLanguage) {
            sd().audioPid = firstOfLanguage->pid;
            return;
        }
    }
    for (const TrackInfo& track : tracks) {
        if (supported(track)) {
            sd().audioPid = track.pid;
            return;
        }
    }
}

void InjectorSoftware::startLoop() {
    // One change: a thread that finds the loop started finds the injector working, and replays what it stored.
    std::lock_guard<std::mutex> lock(sd().stateMutex);
    sd().loopStarted = true;
    // This also wakes the waiters on stateCondition, so waitForLoopStart needs no separate
    // notification.
    setStateLocked(Working);
}

// Closes the gate again, so that the next waitForLoopStart blocks until startLoop; the injector's
// state is left alone.
void InjectorSoftware::clearLoopStarted() {
    std::lock_guard<std::mutex> lock(sd().stateMutex);
    sd().loopStarted = false;
}

// Called by the injecting thread before it writes. False means stop, even when the loop was
// started too, so the caller has to leave.
bool InjectorSoftware::waitForLoopStart() {
    std::unique_lock<std::mutex> lock(sd().stateMutex);
    sd().stateCondition.wait(lock, [this] { return sd().loopStarted || sd().stopFlag; });
    return !sd().stopFlag;
}

void InjectorSoftware::decodersReady() {
    // The loop is marked as started before the wake, so that the woken thread already finds it
    // open.
    startLoop();
    wakeIdle(); // what came before the decoders is written at once, not after the thread's next idle sleep
}

void InjectorSoftware::commandHandled(int command) {
    // Only a source update opens the gate again; other commands leave it as it is.
    if (command == InjectorCommand_UpdateSource)
        startLoop();
}

bool InjectorSoftware::stopRequested() const {
    return sd().stopFlag;
}

// A wake that comes before the wait is not lost: after wakeIdle, idleWait(100) returns at once and
// the following one sleeps its full 100 ms. Several wakes before a wait count as one.
void InjectorSoftware::idleWait(int ms) {
    std::unique_lock<std::mutex> lock(sd().idleMutex);
    sd().idleCondition.wait_for(lock, std::chrono::milliseconds(ms),
                                [this] { return bool(sd().stopFlag) || sd().idleWoken; });
    sd().idleWoken = false;
}

void InjectorSoftware::wakeIdle() {
    std::lock_guard<std::mutex> lock(sd().idleMutex);
    sd().idleWoken = true;
    sd().idleCondition.notify_all();
}

bool InjectorSoftware::startThread() {
    // A thread whose body has returned is still joinable, so a new one starts only after
    // terminateThread has joined the old one.
    if (sd().thread.joinable())
        return true;
    KLOG(Info, Injector) << "Starting injecting thread ...";
    // terminateThread leaves the stop and abort flags set, so they must be cleared before the new
    // thread exists, or it would stop at once.
    sd().stopFlag = false;
    setAbortFlag(false);
    clearLoopStarted();
    try {
        sd().thread = std::thread([this] { thread_body(); });
    } catch (const std::system_error& error) {
        KLOG(Error, Injector) << "cannot create the injecting thread:" << error.what();
        return false;
    }
    return true;
}

// The flag changes while both pipelines are locked, so code holding either lock never sees it
// change midway. The locks are taken video first and released in reverse; keep one order
// everywhere to avoid a deadlock.
void InjectorSoftware::setAbortFlag(bool value) {
    for (AbstractDecoderPipeline* pipeline : {videoPipeline(), audioPipeline()}) {
        if (pipeline)
            pipeline->lock();
    }
    sd().abortFlag = value;
    for (AbstractDecoderPipeline* pipeline : {audioPipeline(), videoPipeline()}) {
        if (pipeline)
            pipeline->unlock();
    }
}

// The flag has to be set before the flush: a writer woken by the flush would otherwise find it
// clear and fill the emptied buffer with old data. It stays set until resumeInjection.
void InjectorSoftware::interruptInjection() {
    setAbortFlag(true);
    // The writer waiting for room wakes and sees the flag; what it had written is old data.
    for (AbstractDecoderPipeline* pipeline : {videoPipeline(), audioPipeline()}) {
        if (pipeline)
            pipeline->flush();
    }
}

void InjectorSoftware::resumeInjection() {
    // Passes the stop flag rather than false, so that a resume during termination does not let the
    // writer block again.
    setAbortFlag(sd().stopFlag);
}

// Blocks until thread_body returns, so it must not run in the injecting thread or with a lock held
// that this thread needs. The flags are set before the wakes, so each woken wait sees the stop. A
// repeated call finds nothing to join and returns.
void InjectorSoftware::terminateThread() {
    if (!sd().thread.joinable())
        return;
    KLOG(Info, Injector) << "Stopping injecting thread ...";
    sd().stopFlag = true;
    setAbortFlag(true);
    {
        // Taking the mutex closes the gap between a waiter's check of stopFlag and its sleep; a
        // notification sent in that gap would be lost. The idle wait below needs the same.
        std::lock_guard<std::mutex> lock(sd().stateMutex);
        sd().stateCondition.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(sd().idleMutex);
        sd().idleCondition.notify_all();
    }
    // A writer waiting for room is woken by a flush; the data is being dropped anyway.
    for (AbstractDecoderPipeline* pipeline : {videoPipeline(), audioPipeline()}) {
        if (pipeline)
            pipeline->flush();
    }
    sd().thread.join();
}

// A pipeline may take only part of the blocks, so the next call goes on behind them: of 10 blocks,
// 4 taken leaves blocks + 4 and a count of 6. Returns false only if a stop came before all were
// taken; a count of 0 is true at once.
bool InjectorSoftware::injectDataBlocks(AbstractDecoderPipeline* pipeline, BinaryBlock* blocks, int count,
                                        int timeoutMs) {
    int done = 0;
    while (done < count && !sd().stopFlag) {
        const int taken = pipeline->injectDataBlocks(blocks + done, count - done, timeoutMs, &sd().abortFlag);
        done += taken;
        // A full video buffer is normal while paused (scale 0), and audio is simply tried again,
        // so neither asks for new decoders.
        if (done < count && pipeline->type() == AbstractDecoderPipeline::Video && !scaleIsZero(scale()) &&
            !sd().stopFlag) {
            KLOG(Warning, Injector) << "Video buffer is full for a long time. Will do decoders reinit ";
            playerDecodersReinit();
        }
    }
    return done >= count;
}

qint64 InjectorSoftware::firstShownPts() const {
    return -1;
}

qint64 InjectorSoftware::ptsReference() const {
    return -1;
}

// Subtitles or teletext alone do not count.
bool InjectorSoftware::hasPictureOrSound() const {
    return currentVideoPid() != TrackInfo::NoPid || currentAudioPid() != TrackInfo::NoPid;
}

bool InjectorSoftware::feedsBoxVideoDecoder() const {
    AbstractDecoderPipeline* pipeline = videoPipeline();
    return pipeline && pipeline->boxDecoderInput() && currentVideoPid() != TrackInfo::NoPid;
}

bool InjectorSoftware::feedsBoxAudioDecoder() const {
    AbstractDecoderPipeline* pipeline = audioPipeline();
    return pipeline && pipeline->boxDecoderInput() && currentAudioPid() != TrackInfo::NoPid;
}

void InjectorSoftware::playerDecodersReinit() {
    // The atomic pointer is read once, so the check and the call use the same host.
    if (InjectorHost* host = sd().host)
        host->requestDecodersReinit();
}

bool InjectorSoftware::injectVideoDataBlocks(BinaryBlock* blocks, int count) {
    AbstractDecoderPipeline* pipeline = videoPipeline();
    // Without a pipeline the blocks count as taken, so that the source runs on instead of failing.
    return !pipeline || injectDataBlocks(pipeline, blocks, count, kVideoInjectTimeoutMs);
}

bool InjectorSoftware::injectAudioDataBlocks(BinaryBlock* blocks, int count) {
    AbstractDecoderPipeline* pipeline = audioPipeline();
    return !pipeline || injectDataBlocks(pipeline, blocks, count, kAudioInjectTimeoutMs);
}

// Unlike interruptInjection this leaves the abort flag alone, so a writer may go on filling the
// pipelines straight away.
void InjectorSoftware::flushBuffers() {
    KLOG(Info, Injector) << "flushing software injector buffers";
    for (AbstractDecoderPipeline* pipeline : {videoPipeline(), audioPipeline()}) {
        if (pipeline)
            pipeline->flush();
    }
    sd().inputRate.reset();
    sd().subtitles.clear(false);
}

CodecType InjectorSoftware::subtitlesType(quint16 pid) const {
    return subtitlesTracks().value(pid).codecType;
}

void InjectorSoftware::getSubtitlePacket(quint16 pid, quint32 from, quint32 to, QList<SubtitlePacket>& out) {
    sd().subtitles.fetch(pid, from, to, out);
}

void InjectorSoftware::pushSubtitleMap(quint16 pid, const SubtitlePackets& packets) {
    sd().subtitles.replace(pid, packets);
}

void InjectorSoftware::pushSubtitlePacket(quint16 pid, const SubtitlePacket& packet) {
    const qint64 presented = host() ? host()->lastPts() : -1;
    // Converts 90 kHz ticks to milliseconds: 900000 becomes 10000. The unknown value is passed on
    // separately because -1 / 90 is 0 in integer division and would look like a real position.
    sd().subtitles.push(pid, packet, presented < 0 ? -1 : presented / 90);
}

void InjectorSoftware::clearSubtitleMap(bool all) {
    sd().subtitles.clear(all);
}

QList<SubtitlePacket> InjectorSoftware::storedSubtitlePackets(quint16 pid) const {
    return sd().subtitles.peek(pid);
}

void InjectorSoftware::countInputBytes(qint64 bytes) {
    sd().inputRate.add(bytes);
}

bool InjectorSoftware::acquireStreamStatistics(StreamStatistics* statistics) const {
    if (!InjectorAbstract::acquireStreamStatistics(statistics))
        return false;
    // The figures of an absent pipeline stay as the base class left them.
    if (AbstractDecoderPipeline* video = videoPipeline()) {
        statistics->videoBufferUsage = video->bufferUsage();
        statistics->videoInjectBitrate = video->injectBitrate();
    }
    if (AbstractDecoderPipeline* audio = audioPipeline()) {
        statistics->audioBufferUsage = audio->bufferUsage();
        statistics->audioInjectBitrate = audio->injectBitrate();
    }
    statistics->inputBitrate = sd().inputRate.bitsPerSecond();
    return true;
}

} // namespace Kestrel
