/*
 * Takes transport stream input on the injecting thread and writes the chosen video and audio PES
 * packets into the two decoder pipelines. Each block from readData() goes through processData(),
 * is descrambled and pushed into the demultiplexer, whose TsDemuxHandler callbacks choose the
 * program, record timestamps and append PES data to a video and an audio stage; injectStaged()
 * writes those stages out after the push. Until the tables are found, aboutToStart is sent and the
 * state is Working, input is stored, then replayed by enterWorking(). Other threads reach this
 * work through atomic flags, pending PIDs and the condition that restartDecoders() waits on.
 */
#include "injectors/injectortransportstream_p.h"

#include "core/log.h"
#include "core/timestamp33.h"
#include "injectors/injectorhost.h"
#include "injectors/tracklog.h"
#include "injectors/ts/pesheader.h"

#include <QtEndian>

#include <algorithm>

namespace Kestrel {

namespace {

constexpr std::uint8_t kPlcRecordMarker = 0xB8;
constexpr unsigned int kPlcHeaderSize = 8;
// The 8 header bytes plus at least one byte of data, so a record that passes this test has a
// complete header to read.
constexpr unsigned int kPlcMinRecordSize = 9;
// PCR counts at 27 MHz and PTS at 90 kHz: 27,000,000 / 300 = 90,000. Dividing puts both on one
// scale.
constexpr std::int64_t kPcrTicksPerPtsTick = 300;
/// A PES this far (3 s) or farther past a limit is taken for a jump, not for the limit being reached.
constexpr qint64 kPtsLimitWindow = 270001;
/// In a stream of several programs: the packets (about 0.75 MB) after which a program whose sound came but whose
/// pictures did not is played for its sound.
constexpr int kPacketsBeforeSoundOnly = 4096;
/// Tracks of subtitle files beside the stream take PIDs from here on, above every transport PID.
constexpr quint16 kFirstSubtitleFilePid = 0xDEAF;

/// Appends a whole PES packet to what waits for its decoder, under the stream id that decoder takes.
void stagePes(std::vector<std::uint8_t>& stage, const QByteArray& pes) {
    // An offset is kept, not a pointer, because the insert below may move the vector's memory. The
    // stage may already hold earlier packets, and the stream id is changed only in the one just
    // added.
    const std::size_t at = stage.size();
    stage.insert(stage.end(), pes.constData(), pes.constData() + pes.size());
    Ts::takeDecoderStreamId(stage.data() + at, std::size_t(pes.size()));
}

/// Whether `limit` lies at or before `lastPts`, the stream's newest injected PTS, on the wrapping clock.
bool limitAlreadyPassed(qint64 limit, qint64 lastPts, const char* kind) {
    // A limit of 0 means that none is set, and a negative lastPts that nothing was injected yet;
    // neither counts as passed. A limit equal to lastPts does.
    if (limit == 0 || lastPts < 0 || Timestamp33::isBefore(lastPts, limit))
        return false;
    KLOG(Debug, Injector) << "trying to set" << kind << "limit" << limit << "less than current PTS" << lastPts;
    return true;
}

} // namespace

InjectorTransportStream::InjectorTransportStream(InjectorTransportStreamPrivate& d, QObject* parent)
    : InjectorSoftware(d, parent) {
    addType(Type_TransportStream);
    d.audioTracksParser =
        std::make_unique<AudioTracksParser>([this](const TrackInfo& track) { onAudioTrackInspected(track); });
    // Only the streams being played count for the descrambler's watch; common encryption is decrypted apart.
    d.descrambler.setWatched([&d](std::uint16_t pid) {
        // The PIDs are read each time the descrambler asks, so a later track change needs no new
        // registration.
        return (pid == d.selectedVideoPid || pid == d.selectedAudioPid) && !d.cenc.describes(pid);
    });
}

InjectorTransportStream::~InjectorTransportStream() {
    td().audioTracksParser.reset(); // its thread calls back into this object
}

// Called from the parser's own thread, hence the track lock. The lock is released before
// tracksUpdated is emitted, so that a slot connected directly can read the track lists, whose
// access takes the same lock.
void InjectorTransportStream::onAudioTrackInspected(const TrackInfo& inspected) {
    {
        InjectorTransportStreamPrivate& d = td();
        std::lock_guard<std::mutex> lock(d.trackMutex);
        auto it = d.audioTracks.find(inspected.pid);
        if (it == d.audioTracks.end() || it->codecType != inspected.codecType)
            return; // the program changed meanwhile
        it->channels = inspected.channels;
        it->sampleRate = inspected.sampleRate;
    }
    emit tracksUpdated();
}

// Opens the audio tracks that the parser still wants to look at and closes those it is done with.
// The selected audio PID is left alone both times, since applyTrackChanges() sets its mode; that
// method must therefore run first, or a track just chosen could be closed here.
void InjectorTransportStream::selectAudioForInspection() {
    InjectorTransportStreamPrivate& d = td();
    for (quint16 pid : d.inspectedAudioPids) {
        if (pid != d.selectedAudioPid && !d.audioTracksParser->wants(pid))
            d.demuxer.setPidMode(pid, Ts::TsDemuxer::Ignore);
    }
    d.inspectedAudioPids.clear();
    for (const TrackInfo& track : qAsConst(d.program.audio)) {
        if (track.pid != d.selectedAudioPid && d.audioTracksParser->wants(track.pid)) {
            d.demuxer.setPidMode(track.pid, Ts::TsDemuxer::DeliverPes);
            d.inspectedAudioPids.append(track.pid);
        }
    }
}

InjectorTransportStreamPrivate& InjectorTransportStream::td() const {
    return static_cast<InjectorTransportStreamPrivate&>(*d_ptr);
}

QString InjectorTransportStream::streamContainer() const {
    return QStringLiteral("MPEG-2 TS");
}

qint64 InjectorTransportStream::firstPcr() const {
    return td().firstPcr;
}

qint64 InjectorTransportStream::firstVideoPts() const {
    return td().firstVideoPts;
}

qint64 InjectorTransportStream::firstKeyFramePts() const {
    return td().firstKeyFramePts;
}

qint64 InjectorTransportStream::keyFrameRunPts() const {
    return td().keyFrameRunPts;
}

qint64 InjectorTransportStream::lastVideoPts() const {
    return td().lastVideoPts;
}

// A held program is a strict filter: onPmt() ignores the map of every other one. A preferred
// program only gets a head start in preprocessPacket(), which turns to the others after
// kPacketsBeforeSoundOnly packets. 0 switches either off.
void InjectorTransportStream::holdToProgram(quint16 programNumber) {
    td().heldProgram = programNumber;
}

void InjectorTransportStream::preferProgram(quint16 programNumber) {
    td().preferredProgram = programNumber;
}

bool InjectorTransportStream::streamsFound() const {
    return td().aboutToStartSent;
}

// The newest picture's PTS, or the first sound's while no picture has come; -1 when there is
// neither.
qint64 InjectorTransportStream::ptsReference() const {
    return td().lastVideoPts >= 0 ? qint64(td().lastVideoPts) : qint64(td().firstAudioPts);
}

// Returns the PTS from which the position is counted, with the seconds played before it. After a
// clock jump both come from followClock() and are read under one lock, so that a start is never
// paired with the seconds of another jump. Before any jump the origin is the first video PTS, else
// the first audio PTS, else the first teletext PTS, which may still be -1.
qint64 InjectorTransportStream::clockOrigin(double* playedBefore) const {
    const InjectorTransportStreamPrivate& d = td();
    {
        std::lock_guard<std::mutex> lock(d.clockOriginMutex);
        if (d.clockStartPts >= 0) {
            *playedBefore = d.playedBeforeClock;
            return d.clockStartPts;
        }
    }
    *playedBefore = 0.0;
    return d.firstVideoPts >= 0 ? d.firstVideoPts : d.firstAudioPts >= 0 ? d.firstAudioPts : d.firstTeletextPts;
}

// While no timestamp is known, timelinePosition() gives -1 and the position stays at the offset.
double InjectorTransportStream::playbackPosition(qint64 lastPts) const {
    const double at = timelinePosition(offset(), lastPts);
    return at < 0.0 ? offset() : at;
}

qint64 InjectorTransportStream::timelineOrigin() const {
    double playedBefore = 0.0;
    return clockOrigin(&playedBefore);
}

// Seconds on the timeline, or -1 while there is no origin or no lastPts. With start 10, 5 seconds
// played before a jump, a new clock that began at 900000 and lastPts 1080000, the result is 10 + 5
// + 180000 / 90000 = 17. The elapsed time is taken on the wrapping clock, so a PTS that went
// through 33 bits still counts forward.
double InjectorTransportStream::timelinePosition(double start, qint64 lastPts) const {
    double playedBefore = 0.0;
    const qint64 first = clockOrigin(&playedBefore);
    if (lastPts < 0 || first < 0)
        return -1.0;
    return start + playedBefore + double(Timestamp33::elapsedSince(lastPts, first)) / Ts::kTimestampTicksPerSecond;
}

// Called by thread_body() after each block it processed, for injectors whose readData() lends out
// a buffer; by default there is nothing to give back.
void InjectorTransportStream::releaseData(int) {}

// Called by onPes() for each staged picture that has a PTS; does nothing by default.
void InjectorTransportStream::videoPtsUpdated(qint64) {}

// A block is released whether or not processData() recognised it, so a bad block is skipped and
// reading goes on. The loop ends only on a stop: a read that returns nothing is no end of the
// stream here.
void* InjectorTransportStream::thread_body() {
    while (!stopRequested()) {
        unsigned char* data = nullptr;
        const int size = readData(&data);
        if (size > 0 && data) {
            processData(data, unsigned(size));
            releaseData(size);
        } else {
            replayWhenReady(); // what was stored before the decoders came is not left waiting for more input
        }
    }
    return nullptr;
}

void InjectorTransportStream::flushBuffers() {
    InjectorSoftware::flushBuffers();
    td().flushRequested = true; // the injecting thread drops its partial packets at its next block
}

void InjectorTransportStream::flushToNewTimeline() {
    // Set before flushBuffers() raises flushRequested: the injecting thread looks at the timeline
    // flag only after it has taken the flush. In the other order it could take the flush first and
    // leave the timestamps of the old timeline standing.
    td().timelineRestartRequested = true;
    flushBuffers();
}

// The first byte tells how the block is framed: plain transport packets, or records that wrap
// them. True means only that the framing was recognised; a malformed record is logged or passed
// over further down. An empty block is accepted and does nothing.
bool InjectorTransportStream::processData(unsigned char* data, unsigned int size) {
    if (size == 0)
        return true;
    if (data[0] == Ts::TS_FRAME_SYNC_BYTE) {
        processTransportStream(data, size);
        return true;
    }
    if (data[0] == kPlcRecordMarker) {
        processPlcRecords(data, size);
        return true;
    }
    KLOG(Warning, Injector) << "bad buffer magic" << int(data[0]);
    return false;
}

// Unwraps records laid end to end. Each has an 8-byte header with the marker at byte 0, a
// little-endian 16-bit data offset at byte 2 and a 32-bit data length at byte 4; the length counts
// the bytes that the offset skips. With length 1322 and offset 6, the record carries 1316 bytes,
// which is 7 packets of 188.
void InjectorTransportStream::processPlcRecords(unsigned char* data, unsigned int size) {
    unsigned int at = 0;
    bool first = true;
    while (size - at >= kPlcMinRecordSize && data[at] == kPlcRecordMarker) {
        const unsigned int dataOffset = qFromLittleEndian<quint16>(data + at + 2);
        const unsigned int dataLength = qFromLittleEndian<quint32>(data + at + 4);
        const unsigned int room = size - at - kPlcHeaderSize;
        // Bounds the length by what is left in the buffer before it is used, which also keeps the
        // sum that gives the next record's position from overflowing. An offset at or past the
        // length would leave no packets.
        if (dataLength > room || dataOffset >= dataLength) {
            // Only a bad first record is worth a warning. After a good one, leftover bytes that
            // happen to begin with the marker end the walk silently.
            if (first) {
                KLOG(Warning, Injector) << "invalid chunk: size=" << dataLength << "offset=" << dataOffset
                                        << " with bufsize=" << room;
            }
            return;
        }
        const unsigned int tsBytes = dataLength - dataOffset;
        if (tsBytes % Ts::kPacketSize != 0) {
            KLOG(Warning, Injector) << "datagram size" << tsBytes << "is not multiple of TS size";
            return;
        }
        processTransportStream(data + at + kPlcHeaderSize + dataOffset, tsBytes);
        // The next record starts at a multiple of 4: after a first record of length 1322, (0 + 8 +
        // 1322 + 3) & ~3 = 1332.
        at = (at + kPlcHeaderSize + dataLength + 3) & ~3u;
        first = false;
        // The rounding can step past the end of the buffer. Leaving here keeps `at` below `size`,
        // so that the unsigned subtraction in the loop condition cannot wrap.
        if (at >= size)
            return;
    }
}

void InjectorTransportStream::disableDecrypt() {
    td().descrambler.disable();
}

void InjectorTransportStream::resetVerimatrixCas() {
    // Only a request: descrambleInput() carries it out on the injecting thread, before the next
    // bytes are descrambled.
    td().descramblerResetRequested = true;
}

// Before the demultiplexer takes the bytes for injection. Input stored while the decoders start is descrambled when
// it is replayed, by which time its program map, and so its CA stream, is known.
void InjectorTransportStream::descrambleInput(unsigned char* data, unsigned int size) {
    InjectorTransportStreamPrivate& d = td();
    // The exchange comes first in the condition, so the request is used up even when no CA PID is
    // known and there is nothing to reset.
    if (d.descramblerResetRequested.exchange(false) && d.descrambler.caPid() != Ts::kNoPid)
        d.descrambler.reset();
    d.descrambler.process(data, size);
    if (d.descrambler.undescrambled())
        reportUndescrambled();
}

// Goes down the chain of tables, PAT, then PMT, then tracks, and names the first link that failed.
// The CRC counter is not kept per table, so it is read together with which table is absent: errors
// without a PAT are put down to the PAT, errors with a PAT but no PMT to the PMT.
void InjectorTransportStream::reportNoProgram(const QUrl& source) {
    const Ts::TsDemuxer& demuxer = td().demuxer;
    const Ts::TsDemuxer::Counters& counters = demuxer.counters();
    if (!demuxer.hasPat() && counters.crcErrors > 0)
        KLOG(Error, Injector) << "no program in" << source << ": every PAT failed its CRC";
    else if (!demuxer.hasPat())
        KLOG(Error, Injector) << "no program in" << source << ": it carries no PAT";
    else if (demuxer.pmts().isEmpty() && counters.crcErrors > 0)
        KLOG(Error, Injector) << "no program in" << source << ": every copy of its PMT failed its CRC";
    else if (demuxer.pmts().isEmpty())
        KLOG(Error, Injector) << "no program in" << source << ": no PMT of the PAT's programs came";
    else
        KLOG(Error, Injector) << "no program with video or audio in" << source;
    emit failedToStart();
}

void InjectorTransportStream::setPreferences(const InjectorPreferences& preferences) {
    InjectorSoftware::setPreferences(preferences);
    td().descrambler.setKeyWait(preferences.streamKeyTimeoutMs);
}

bool InjectorTransportStream::nothingDescrambled() const {
    return td().descrambler.nothingDescrambled() || td().descrambler.descramblingStopped();
}

// Called again for every block while the descrambler reports failure; the flag keeps the log entry
// and connectionTerminated to a single time.
void InjectorTransportStream::reportUndescrambled() {
    InjectorTransportStreamPrivate& d = td();
    if (d.undescrambledReported)
        return;
    d.undescrambledReported = true;
    if (d.descrambler.descramblingStopped())
        KLOG(Error, Cas)
            << "the stream is scrambled and nothing descrambles it any more: the descrambler's keys stopped";
    else
        KLOG(Error, Cas) << "the stream is scrambled and nothing descrambles it:"
                         << (d.descrambler.active() ? "no key came from the descrambler" : "no descrambler is enabled");
    emit connectionTerminated();
}

// Checked after each block pushed, because a key can be refused at any point of the play. Like the
// report above, it ends the connection only once.
void InjectorTransportStream::reportRefusedKeys() {
    InjectorTransportStreamPrivate& d = td();
    if (d.refusedKeysReported || d.cenc.keyFailure().isEmpty())
        return;
    d.refusedKeysReported = true;
    KLOG(Error, Injector) << "the presentation cannot go on: a protected track cannot be decrypted;"
                          << qPrintable(d.cenc.keyFailure());
    emit connectionTerminated();
}

// A reader's blocks (a file's, an adaptive source's) cut packets where they fall; the daemon's descrambler takes whole
// packets from a chunk's start and passes over any other chunk, so they are joined up again for it.
bool InjectorTransportStream::joinCutPackets(unsigned char** data, unsigned int* size) {
    InjectorTransportStreamPrivate& d = td();
    // Blocks that already consist of whole packets, with no tail waiting, go on without a copy.
    if (!d.descrambler.wantsWholePackets() || (d.packetTail.isEmpty() && *size % Ts::kPacketSize == 0))
        return true;
    d.wholePackets = d.packetTail;
    d.wholePackets.append(reinterpret_cast<const char*>(*data), int(*size));
    // Rounds down to whole packets of 188 bytes. A block of 500 bytes gives 376 and leaves a tail
    // of 124; a next block of 256 makes 380, of which 376 go on and 4 wait.
    const int whole = d.wholePackets.size() / int(Ts::kPacketSize) * int(Ts::kPacketSize);
    d.packetTail = d.wholePackets.mid(whole);
    d.wholePackets.truncate(whole);
    *data = reinterpret_cast<unsigned char*>(d.wholePackets.data());
    *size = unsigned(whole);
    // False means that not even one packet is complete: the bytes wait in packetTail and the
    // caller stops there. Otherwise the caller's pointer now leads into wholePackets and holds
    // until the next call.
    return whole > 0;
}

// Handles one block, in an order that matters: a requested flush comes first so that no old
// partial packet is joined to new data, stored input is replayed before this block, and PID modes
// are set before the demultiplexer sees the bytes. What the callbacks staged is written last.
void InjectorTransportStream::processTransportStream(unsigned char* data, unsigned int size) {
    InjectorTransportStreamPrivate& d = td();
    // The mark lasts for one block: data that arrives after an overtaken restart is wanted again.
    d.dropHeldData = false;
    if (d.flushRequested.exchange(false)) {
        if (d.timelineRestartRequested.exchange(false))
            resetTimestamps();
        d.demuxer.reset();
        d.clock.reset();
        d.videoStage.clear();
        d.audioStage.clear();
        d.aacParser.reset();
        d.cenc.cleanUp();
        d.packetTail.clear();
    }
    // A network injector counts its input where it receives it.
    if (!(type() & Type_Network))
        countInputBytes(size);
    if (!joinCutPackets(&data, &size))
        return;
    if (!d.working) {
        if (currentState() != Working || !d.aboutToStartSent) {
            // The decoders are not there yet: keep the bytes for later and look only for the tables.
            d.storedBlocks.append(QByteArray(reinterpret_cast<const char*>(data), int(size)));
            d.storedBytes += size;
            // Over the limit the oldest blocks go first. The newest stays even if it alone is
            // larger than the limit.
            while (d.storedBytes > InjectorTransportStreamPrivate::kMaxStoredBytes && d.storedBlocks.size() > 1)
                d.storedBytes -= d.storedBlocks.takeFirst().size();
            // Pushed now for the tables alone. The same bytes come again in enterWorking(), which
            // resets the demultiplexer first.
            d.demuxer.push(data, size);
            return;
        }
        enterWorking();
        // A decoder restart during the replay was overtaken, so this block, read before that, is
        // out of date too.
        if (d.dropHeldData)
            return;
    }
    applyTrackChanges();
    selectAudioForInspection();
    descrambleInput(data, size);
    d.demuxer.push(data, size);
    injectStaged();
    reportRefusedKeys();
}

void InjectorTransportStream::replayWhenReady() {
    InjectorTransportStreamPrivate& d = td();
    if (!d.working && d.aboutToStartSent && currentState() == Working)
        enterWorking();
}

// Switches from storing to injecting and plays what was stored, oldest first. The demultiplexer
// has seen these bytes once already, so it is reset before they are pushed again, and the track
// choice is applied before the first push so that the chosen PIDs are delivered from the first
// stored packet on.
void InjectorTransportStream::enterWorking() {
    InjectorTransportStreamPrivate& d = td();
    d.working = true;
    d.demuxer.reset();
    applyTrackChanges();
    KLOG(Debug, Injector) << "replaying" << d.storedBytes << "bytes received before the decoders started";
    QList<QByteArray> stored;
    // The store is emptied before the loop, so that a replay cut short by a stop or an overtaken
    // restart leaves nothing behind to be played later.
    stored.swap(d.storedBlocks);
    d.storedBytes = 0;
    for (QByteArray& block : stored) {
        if (stopRequested() || d.dropHeldData)
            return;
        descrambleInput(reinterpret_cast<unsigned char*>(block.data()), unsigned(block.size()));
        d.demuxer.push(reinterpret_cast<std::uint8_t*>(block.data()), std::size_t(block.size()));
        injectStaged();
        reportRefusedKeys();
    }
}

// Gives a subtitle file its own PID and lists it beside the stream's tracks. The first file gets
// 0xDEAF and each later one the highest PID so far plus one, so the PIDs never meet the 13-bit
// ones of the stream. A file already known returns false and changes nothing.
bool InjectorTransportStream::addSubtitleTrack(TrackInfo track, const SubtitlePackets& cues) {
    InjectorTransportStreamPrivate& d = td();
    {
        std::lock_guard<std::mutex> lock(d.externalMutex);
        quint16 pid = kFirstSubtitleFilePid;
        for (const TrackInfo& known : qAsConst(d.externalSubtitles)) {
            if (known.externalResource == track.externalResource)
                return false; // a file is added once
            pid = qMax<quint16>(pid, quint16(known.pid + 1));
        }
        track.pid = pid;
        d.externalSubtitles.insert(pid, track);
    }
    // The cues are stored before the track is listed, so whoever finds the track in the list finds
    // its packets as well.
    pushSubtitleMap(track.pid, cues);
    TracksInfoMap subtitles = subtitlesTracks();
    subtitles.insert(track.pid, track);
    setTracks(videoTracks(), audioTracks(), subtitles);
    KLOG(Info, Injector) << "subtitle file" << track.externalResource << "is track" << track.pid << "with"
                         << cues.size() << "cues";
    emit tracksUpdated();
    return true;
}

bool InjectorTransportStream::setSubtitlesTrack(int pid) {
    // Every subtitle track is stored already: the switch is only the choice of the current one.
    const quint16 chosen = pid < 0 ? TrackInfo::NoPid : quint16(pid);
    // An unknown PID is refused and leaves the current choice as it was; a negative one always
    // succeeds and switches subtitles off.
    if (chosen != TrackInfo::NoPid && !subtitlesTracks().contains(chosen))
        return false;
    setCurrentPids(currentVideoPid(), currentAudioPid(), chosen);
    emit subtitlesTrackChanged(chosen);
    return true;
}

// Brings the demultiplexer in line with the current PIDs, on the injecting thread. Each kind of
// track is compared with what was selected last, and only a difference touches PID modes or
// stages, so calling it for every block is cheap. A viewer's audio request is taken first, since
// it changes the current PIDs read below.
void InjectorTransportStream::applyTrackChanges() {
    InjectorTransportStreamPrivate& d = td();
    const quint16 pending = takePendingAudioPid();
    bool requested = false; // the viewer chose another track; else the program's map moved the one chosen
    if (pending != TrackInfo::NoPid && pending != currentAudioPid()) {
        if (audioTracks().contains(pending)) {
            setCurrentPids(currentVideoPid(), pending, currentSubtPid());
            requested = true;
        } else {
            KLOG(Warning, Injector) << "no audio track with pid" << pending;
        }
    }
    const quint16 video = currentVideoPid();
    const quint16 audio = currentAudioPid();
    // Teletext packets are collected only while a companion listens.
    const quint16 teletext = hasTeletextCompanion() ? currentTeletextPid() : TrackInfo::NoPid;
    if (teletext != d.selectedTeletextPid) {
        if (d.selectedTeletextPid != TrackInfo::NoPid)
            d.demuxer.setPidMode(d.selectedTeletextPid, Ts::TsDemuxer::Ignore);
        if (teletext != TrackInfo::NoPid)
            d.demuxer.setPidMode(teletext, Ts::TsDemuxer::DeliverPackets);
        d.selectedTeletextPid = teletext;
    }
    // Every subtitle track is kept, shown or not, so that a switch shows the next subtitle at once.
    const QList<quint16> subtitles = subtitlesTracks().keys();
    if (subtitles != d.storedSubtitlesPids) {
        // All old PIDs are closed before the new ones are opened, so a PID found in both lists
        // ends up delivered.
        for (quint16 pid : qAsConst(d.storedSubtitlesPids))
            d.demuxer.setPidMode(pid, Ts::TsDemuxer::Ignore);
        for (quint16 pid : subtitles)
            d.demuxer.setPidMode(pid, Ts::TsDemuxer::DeliverPes);
        d.storedSubtitlesPids = subtitles;
    }
    if (video != d.selectedVideoPid) {
        if (d.selectedVideoPid != TrackInfo::NoPid)
            d.demuxer.setPidMode(d.selectedVideoPid, Ts::TsDemuxer::Ignore);
        if (video != TrackInfo::NoPid)
            d.demuxer.setPidMode(video, Ts::TsDemuxer::DeliverPes);
        // Pictures of the former PID that are still staged must not run into those of the new one.
        d.videoStage.clear();
        d.selectedVideoPid = video;
    }
    if (audio != d.selectedAudioPid) {
        // Decoders restarted for new codecs start on the new track already.
        const bool change = d.selectedAudioPid != TrackInfo::NoPid && !d.decodersRestarted;
        if (change)
            d.demuxer.setPidMode(d.selectedAudioPid, Ts::TsDemuxer::Ignore);
        if (audio != TrackInfo::NoPid)
            d.demuxer.setPidMode(audio, Ts::TsDemuxer::DeliverPes);
        d.selectedAudioPid = audio;
        // Staged sound is kept only when the program map moved the same sound to another PID,
        // where it is the direct predecessor of what follows. On a viewer's choice or a fresh
        // start it belongs to nothing that will be played.
        if (!change || requested)
            d.audioStage.clear();
        if (change && !requested) {
            // The same sound goes on on another PID, of the same codec (another one restarted the decoders): its
            // data follows in the stream's order, into the decoder that plays the sound before it.
            KLOG(Info, Injector) << "the chosen audio language moved to pid" << audio;
        } else if (change) {
            // The audio decoder restarts for the new track and attaches its input again; the player says when with
            // decodersReady(), and until then nothing is written that would be dropped.
            KLOG(Info, Injector) << "audio track changed to pid" << audio;
            if (AbstractDecoderPipeline* pipeline = audioPipeline())
                pipeline->resetBuffer();
            // Cleared before the signal goes out: the player may answer before the wait begins,
            // and clearing afterwards would wipe out that answer and leave the thread waiting.
            clearLoopStarted();
            emit audioTrackChanged(audio);
            waitForLoopStart();
        }
    }
    // Holds for one pass only; the next change of audio track is treated as a normal one again.
    d.decodersRestarted = false;
    selectCencStreams();
}

// Runs after the selected PIDs are settled, and does nothing while the pair is unchanged.
// Decrypted packets come back through the two callbacks below and land in the same stages as clear
// ones.
void InjectorTransportStream::selectCencStreams() {
    InjectorTransportStreamPrivate& d = td();
    if (!d.cenc.selectionChanged(d.selectedVideoPid, d.selectedAudioPid))
        return;
    d.cenc.select(d.selectedVideoPid, d.selectedAudioPid, d.demuxer,
                  function::create(this, &InjectorTransportStream::videoSampleDecrypted),
                  function::create(this, &InjectorTransportStream::audioSampleDecrypted));
}

void InjectorTransportStream::videoSampleDecrypted(const QByteArray& pes) {
    stagePes(td().videoStage, pes);
}

void InjectorTransportStream::audioSampleDecrypted(const QByteArray& pes) {
    stagePes(td().audioStage, pes);
}

void InjectorTransportStream::terminateThread() {
    // A key request of this injector may hold the injecting thread in a licence exchange: it ends with the stop.
    td().cenc.beginStop();
    InjectorSoftware::terminateThread();
    td().cenc.endStop();
}

// Writes each stage as one block, video first. The block points into the stage's memory, so the
// stage is emptied only after the write has returned. Data left unwritten because of a stop is
// dropped with it.
void InjectorTransportStream::injectStaged() {
    InjectorTransportStreamPrivate& d = td();
    if (!d.videoStage.empty()) {
        BinaryBlock block{d.videoStage.data(), std::uint32_t(d.videoStage.size())};
        injectVideoDataBlocks(&block, 1);
        d.videoStage.clear();
    }
    if (!d.audioStage.empty()) {
        BinaryBlock block{d.audioStage.data(), std::uint32_t(d.audioStage.size())};
        injectAudioDataBlocks(&block, 1);
        d.audioStage.clear();
    }
}

// -1 stands for "not seen yet" in all of these, which lets the next first timestamp be stored
// again. The last two values are changed under the lock because clockOrigin() reads them as a pair
// from other threads.
void InjectorTransportStream::resetTimestamps() {
    InjectorTransportStreamPrivate& d = td();
    d.firstPcr = -1;
    d.firstVideoPts = -1;
    d.firstKeyFramePts = -1;
    d.keyFrameRunPts = -1;
    d.runStartPts = -1;
    d.runLastPts = -1;
    d.firstAudioPts = -1;
    d.lastVideoPts = -1;
    d.firstTeletextPts = -1;
    d.lastAudioPts = -1;
    std::lock_guard<std::mutex> lock(d.clockOriginMutex);
    d.clockStartPts = -1;
    d.playedBeforeClock = 0.0;
}

// Takes limits by PID; an empty map returns false and leaves the former limits in force. Audio
// without an entry uses the video limit: with {256: 900000}, video on 256 and audio on 257, both
// stop at 900000. A video PID without an entry has no limit.
bool InjectorTransportStreamPrivate::setPtsLimits(const QHash<quint16, qint64>& limits) {
    if (limits.isEmpty())
        return false;
    videoPtsLimit = limits.value(selectedVideoPid, 0);
    audioPtsLimit = limits.value(selectedAudioPid, videoPtsLimit);
    // A limit already behind is marked reached at once. Waiting for beyondPtsLimit() might not
    // stop the stream, since it takes a PTS 3 seconds or more past the limit for a jump.
    videoLimitReached = limitAlreadyPassed(videoPtsLimit, lastVideoPts, "video");
    audioLimitReached = limitAlreadyPassed(audioPtsLimit, lastAudioPts, "audio");
    return true;
}

void InjectorTransportStreamPrivate::clearPtsLimits() {
    videoPtsLimit = 0;
    audioPtsLimit = 0;
    videoLimitReached = false;
    audioLimitReached = false;
}

// Tells whether a PES is to be held back. With a limit of 900000, PTS 899999 passes, 900000 up to
// 1170000 reach the limit, and 1170001 passes as a jump. Once reached, the limit holds back
// everything of that stream, with or without a PTS, until the limits are set anew or cleared.
bool InjectorTransportStreamPrivate::beyondPtsLimit(const Ts::PesPacket& pes, bool video) {
    const qint64 limit = video ? videoPtsLimit : audioPtsLimit;
    std::atomic<bool>& reached = video ? videoLimitReached : audioLimitReached;
    if (limit == 0)
        return false;
    if (reached)
        return true;
    if (pes.header.pts < 0)
        return false;
    const qint64 past = Timestamp33::difference(pes.header.pts, limit);
    if (past < 0 || past >= kPtsLimitWindow)
        return false;
    reached = true;
    KLOG(Info, Injector) << (video ? "video" : "audio") << "PID PTS limit (" << limit << ") is reached at"
                         << pes.header.pts;
    return true;
}

void InjectorTransportStream::wakeInjection() {
    wakeIdle();
}

// Lets out the PES packets that still wait for their end, for when no more input follows. Stored
// input is replayed first, otherwise it would be overtaken by the later data.
void InjectorTransportStream::flushDemuxer() {
    replayWhenReady();
    td().demuxer.flushPes();
    injectStaged();
}

// The old data is written out before the reset, which would otherwise lose the last packets.
// Afterwards both parsing and the clock watch start afresh.
void InjectorTransportStream::restartDemuxer() {
    flushDemuxer();
    td().demuxer.reset();
    td().clock.reset();
}

// Decides whether a PES may be staged and, on a clock jump, carries the position over to the new
// clock. False means that the caller drops the PES: it belongs to the clock before the jump, or a
// restart was overtaken.
bool InjectorTransportStream::followClock(ClockJumpWatch::Stream stream, qint64 pts, quint16 pid, qint64 at) {
    InjectorTransportStreamPrivate& d = td();
    if (d.dropHeldData)
        return false;
    // Still the PTS of the PES before this one, as onPes() stores the new value only after this
    // method has returned true.
    const qint64 before = stream == ClockJumpWatch::Video ? d.lastVideoPts.load() : d.lastAudioPts;
    switch (d.clock.check(stream, pts, at)) {
    case ClockJumpWatch::Follows:
        return true;
    case ClockJumpWatch::FromBeforeJump:
        KLOG(Debug, Injector) << "PES at" << pts << "on pid" << pid << "belongs to the clock before the jump: dropped";
        return false;
    case ClockJumpWatch::Jumped:
        break;
    }
    // Trick play skips by design; a pause only puts the restart off until the decoders played out. Only a player
    // restarts decoders.
    const bool restart = d.working && scaleType(scale()) != 1 && host() && host()->restartsDecoders();
    KLOG(Info, Injector) << "the clock of pid" << pid << "jumped from" << before << "to" << pts
                         << (restart ? ": the decoders restart on the new clock" : "");
    if (restart)
        restartDecoders();
    if (d.dropHeldData)
        return false;
    d.clock.restartAt(stream, pts, at);
    if (before >= 0) {
        // The position goes on from where the old clock stood rather than moving by the size of the jump.
        double playedBefore = 0.0;
        // Called before the lock below is taken, because clockOrigin() locks the same
        // non-recursive mutex.
        const qint64 origin = clockOrigin(&playedBefore);
        // Adds the stretch played on the old clock to what earlier jumps had gathered. With origin
        // 900000 and a last PTS of 1350000, 5 seconds are added; if the new clock starts at 90000,
        // a PTS of 270000 then stands at 5 + 2 = 7 seconds.
        if (origin >= 0)
            playedBefore += double(Timestamp33::elapsedSince(before, origin)) / Ts::kTimestampTicksPerSecond;
        std::lock_guard<std::mutex> lock(d.clockOriginMutex);
        d.clockStartPts = Timestamp33::mask(pts);
        d.playedBeforeClock = playedBefore;
    }
    return true;
}

// Asks the player for new decoders and blocks the injecting thread until chunkHandled() or a stop.
// What is staged belongs to the old decoders and is written to them first.
void InjectorTransportStream::restartDecoders() {
    InjectorTransportStreamPrivate& d = td();
    injectStaged();
    {
        std::lock_guard<std::mutex> lock(d.stateMutex);
        // Raised before the signal, so that an answer given during the emission is not lost. The
        // lock is not held while emitting, because chunkHandled() needs it.
        d.decoderRestartPending = true;
    }
    emit restartAfterChunk(sessionId(), true);
    {
        std::unique_lock<std::mutex> lock(d.stateMutex);
        d.stateCondition.wait(lock, [&d] { return !d.decoderRestartPending || d.stopFlag; });
    }
    if (d.restartOvertaken.exchange(false)) {
        // The play moved on meanwhile: nothing of what is held or buffered from before reaches the new decoders.
        flushBuffers();
        // Makes followClock() refuse the remaining packets of the block in hand and ends a replay;
        // the next block clears it.
        d.dropHeldData = true;
    }
}

// Compares the codecs before the new program map with those now in force, so the new tracks must
// be set and chosen already. A stream that appears or disappears is no change, since one side is
// then CodecType_None. Returns whether the decoders were restarted, which tells
// applyTrackChanges() not to restart the sound a second time.
bool InjectorTransportStream::restartForNewCodecs(CodecType video, CodecType audio) {
    InjectorTransportStreamPrivate& d = td();
    const auto changed = [](CodecType before, CodecType now) {
        return before != CodecType_None && now != CodecType_None && before != now;
    };
    const bool videoChanged = changed(video, videoType());
    const bool audioChanged = changed(audio, audioType());
    if (!d.working || (!videoChanged && !audioChanged) || !host() || !host()->restartsDecoders())
        return false;
    KLOG(Info, Injector) << "the program map changed the codec of"
                         << (videoChanged ? (audioChanged ? "the pictures and the sound" : "the pictures")
                                          : "the sound")
                         << "to" << codecTypeToString(videoChanged ? videoType() : audioType())
                         << ": the decoders restart with it";
    // Must come before the restart: the selected PIDs are still the old ones here, so the last
    // picture is staged and restartDecoders() writes it to the decoder that can read it.
    d.demuxer.flushOpenEndedPes(); // the last picture before the change is whole
    restartDecoders();
    d.clock.reset(); // a new encoder's clock is no jump of the old one's
    return true;
}

void InjectorTransportStream::chunkOvertaken() {
    // Set before the wait is released, so that restartDecoders() sees it as soon as it wakes.
    td().restartOvertaken = true;
    chunkHandled();
}

void InjectorTransportStream::chunkHandled() {
    InjectorTransportStreamPrivate& d = td();
    std::lock_guard<std::mutex> lock(d.stateMutex);
    d.decoderRestartPending = false;
    d.stateCondition.notify_all();
}

// Chooses the current tracks of the program just taken up. Video is the wanted PID if the program
// has it, else the first in the map. An audio PID the program no longer carries is cleared before
// chooseAudioTrack() decides, and that call needs the track lock free, hence the closed scope.
void InjectorTransportStream::findStreams() {
    InjectorTransportStreamPrivate& d = td();
    const TracksInfoMap& video = d.program.video;
    quint16 videoPid = TrackInfo::NoPid;
    quint16 subtitlesPid = TrackInfo::NoPid;
    bool subtitlesWanted = false;
    {
        std::lock_guard<std::mutex> lock(d.trackMutex);
        // Any stored wish counts, also kNoSubtitlesWanted: it matches no track, so the PID stays
        // NoPid and the preferred languages are not consulted.
        subtitlesWanted = d.wantedSubtitlesPid != TrackInfo::NoPid;
        if (video.contains(d.wantedVideoPid))
            videoPid = d.wantedVideoPid;
        else if (!video.isEmpty())
            videoPid = video.firstKey();
        if (d.program.subtitles.contains(d.wantedSubtitlesPid) || d.subtitlesTracks.contains(d.wantedSubtitlesPid))
            subtitlesPid = d.wantedSubtitlesPid; // a file's track included
    }
    // Subtitles nobody asked for are shown only in a language the viewer prefers.
    if (!subtitlesWanted)
        subtitlesPid = preferredSubtitlesPid(d.program.subtitles);
    quint16 audioPid = currentAudioPid();
    if (!d.program.audio.contains(audioPid))
        audioPid = TrackInfo::NoPid;
    setCurrentPids(videoPid, audioPid, subtitlesPid);
    chooseAudioTrack();
}

void TsDemuxHandler::onPat(const Ts::Pat& pat) {
    InjectorTransportStreamPrivate& d = m_injector.td();
    if (d.programNumber == 0)
        return;
    const bool listed = std::any_of(pat.programs.cbegin(), pat.programs.cend(),
                                    [&d](const Ts::PatEntry& entry) { return entry.programNumber == d.programNumber; });
    if (listed)
        return;
    // A restarted encoder, or a new service on the channel: its program is followed as a changed PMT is.
    KLOG(Info, Injector) << "program" << d.programNumber << "left the PAT: the next program with streams is played";
    // With 0, onPmt() looks at other programs again, within a held one if set. As aboutToStart was
    // already sent when playback began, the next map with tracks is then played at once, without
    // waiting as a candidate.
    d.programNumber = 0;
}

// Settles which of several programs is played, by the first packet that proves its streams are
// really sent. It has work only between the first candidate map and the choice, and lets every
// packet through to the demultiplexer.
bool TsDemuxHandler::preprocessPacket(std::uint8_t*, const Ts::PacketHeader& header) {
    InjectorTransportStreamPrivate& d = m_injector.td();
    if (d.programNumber != 0 || d.candidatePrograms.isEmpty() || !header.hasPayload)
        return true;
    // A program with video is played once its pictures come; one without, once its sound does. Sound alone is played
    // only when no other program's pictures came for a while, as long as some program has or may have pictures (a
    // program whose map has not come yet may): a radio program's sound that comes first does not win over them.
    const bool waitedLongEnough = ++d.packetsBeforeChoice > kPacketsBeforeSoundOnly;
    const auto& listed = d.demuxer.pat().programs;
    const int programs = int(std::count_if(listed.cbegin(), listed.cend(),
                                           [](const Ts::PatEntry& entry) { return entry.programNumber != 0; }));
    // Fewer candidates than listed programs means that a map may still come. Entries with program
    // number 0 are left out of the count, since in a PAT they point to network information and not
    // to a program.
    bool picturesMayCome = d.candidatePrograms.size() < programs;
    for (const auto& candidate : qAsConst(d.candidatePrograms))
        picturesMayCome = picturesMayCome || !tracksOfProgram(candidate.first).video.isEmpty();
    // The programme chosen before the play waits for its own streams, as long as they may come.
    const bool preferredListed =
        d.preferredProgram != 0 && std::any_of(listed.cbegin(), listed.cend(), [&d](const Ts::PatEntry& entry) {
            return entry.programNumber == d.preferredProgram;
        });
    for (const auto& candidate : qAsConst(d.candidatePrograms)) {
        if (preferredListed && !waitedLongEnough && candidate.first.programNumber != d.preferredProgram)
            continue;
        const ProgramTracks tracks = tracksOfProgram(candidate.first);
        const bool carries = tracks.video.contains(header.pid) ||
                             (tracks.audio.contains(header.pid) && (!picturesMayCome || waitedLongEnough));
        if (!carries)
            continue;
        // Copied because the next step clears the container that `candidate` refers to; for the
        // same reason the loop is left right after the choice.
        const Ts::Pmt pmt = candidate.first;
        const quint16 pmtPid = candidate.second;
        d.candidatePrograms.clear();
        d.descrambler.onPmt(pmt);
        playProgram(pmt, pmtPid, tracks);
        break;
    }
    return true;
}

void TsDemuxHandler::onPmt(const Ts::Pmt& pmt, std::uint16_t pmtPid) {
    InjectorTransportStreamPrivate& d = m_injector.td();
    if ((d.programNumber != 0 && pmt.programNumber != d.programNumber) ||
        (d.heldProgram != 0 && pmt.programNumber != d.heldProgram))
        return;
    const ProgramTracks tracks = tracksOfProgram(pmt);
    // At the start of a stream with several programs a map only makes its program a candidate;
    // preprocessPacket() chooses later. A newer map of the same program replaces the former one. A
    // held program skips this wait.
    if (d.programNumber == 0 && d.heldProgram == 0 && !d.aboutToStartSent && d.demuxer.pat().programs.size() > 1) {
        if (!tracks.isEmpty()) {
            KLOG(Debug, Injector) << "program" << pmt.programNumber << "on pid" << pmtPid
                                  << "waits for a packet of its streams";
            d.candidatePrograms.insert(pmt.programNumber, qMakePair(pmt, pmtPid));
        }
        return;
    }
    d.descrambler.onPmt(pmt);
    if (tracks.isEmpty()) {
        KLOG(Debug, Injector) << "program" << pmt.programNumber << "has no stream to play";
        return;
    }
    playProgram(pmt, pmtPid, tracks);
}

// Makes a program the one played, both at the start and when its map changes. The order counts:
// the old codecs are read before setTracks() replaces the lists, and findStreams() needs the new
// ones. The first call announces the start; later ones restart the decoders if a codec changed.
void TsDemuxHandler::playProgram(const Ts::Pmt& pmt, std::uint16_t pmtPid, const ProgramTracks& tracks) {
    InjectorTransportStreamPrivate& d = m_injector.td();
    d.programNumber = pmt.programNumber;
    d.pcrPid = pmt.pcrPid;
    d.cenc.setProgram(pmt);
    // Compared before `program` is overwritten: what the parser gathered is kept if the audio
    // tracks are the same and discarded otherwise.
    if (d.program.audio != tracks.audio)
        d.audioTracksParser->clear();
    d.program = tracks;
    KLOG(Info, Injector) << "program" << pmt.programNumber << "on pid" << pmtPid << "version" << pmt.version << "video"
                         << tracks.video << "audio" << tracks.audio;
    const CodecType videoBefore = m_injector.videoType();
    const CodecType audioBefore = m_injector.audioType();
    m_injector.setTracks(tracks.video, tracks.audio, d.withExternalSubtitles(tracks.subtitles));
    m_injector.setTeletextTracks(tracks.teletext);
    m_injector.findStreams();
    if (!d.aboutToStartSent.exchange(true)) {
        m_injector.emitAboutToStart();
    } else if (d.working) {
        d.decodersRestarted = m_injector.restartForNewCodecs(videoBefore, audioBefore);
        // Applied within the current push and not at the next block, because packets on the new
        // PIDs may follow directly behind the map.
        m_injector.applyTrackChanges();
    }
}

void TsDemuxHandler::onPcr(std::uint16_t pid, std::int64_t pcr) {
    InjectorTransportStreamPrivate& d = m_injector.td();
    qint64 none = -1;
    // Stores the value only while firstPcr is still -1, whichever PID brings it. A PCR of 2700000
    // becomes 9000 ticks, a tenth of a second.
    d.firstPcr.compare_exchange_strong(none, pcr / kPcrTicksPerPtsTick);
    // Only the PCR of the program's own PID drives the clock watch. The packet count gives its
    // place in the stream, against which followClock() sets the packet where a PES started.
    if (pid == d.pcrPid)
        d.clock.reference(pcr / kPcrTicksPerPtsTick, qint64(d.demuxer.counters().packets));
}

void TsDemuxHandler::onPacket(const std::uint8_t* packet, const Ts::PacketHeader& header) {
    // Packets taken by the common encryption handler go no further; its results arrive through the
    // decrypted sample callbacks.
    if (m_injector.td().cenc.takePacket(packet, header))
        return;
    if (header.pid != m_injector.td().selectedTeletextPid || !header.hasPayload)
        return;
    const std::uint8_t* payload = packet + header.payloadOffset;
    Ts::PesHeader pes;
    // Only the start of a PES can hold a header. The first teletext PTS serves clockOrigin() as
    // the last resort, when neither pictures nor sound have a timestamp.
    if (header.payloadUnitStart && Ts::parsePesHeader(payload, header.payloadSize(), pes) && pes.pts >= 0) {
        qint64 none = -1;
        m_injector.td().firstTeletextPts.compare_exchange_strong(none, pes.pts);
    }
    m_injector.feedTeletext(payload, int(header.payloadSize()), header.payloadUnitStart);
}

// Sorts a finished PES: subtitles go to the store, chosen video and audio to their stages. Nothing
// is written to a decoder here; that follows in injectStaged().
void TsDemuxHandler::onPes(const Ts::PesPacket& pes) {
    InjectorTransportStreamPrivate& d = m_injector.td();
    if (d.storedSubtitlesPids.contains(pes.pid)) {
        const bool dvb = m_injector.subtitlesType(pes.pid) == CodecType_Subtitles_DVB;
        SubtitlePacket packet;
        if (subtitlePacketFromPes(pes.data, int(pes.size), dvb, 0, &packet))
            m_injector.pushSubtitlePacket(pes.pid, packet);
        return;
    }
    std::vector<std::uint8_t>* stage = nullptr;
    if (pes.pid == d.selectedVideoPid) {
        // The limit is tested first, so a PES beyond it neither moves the clock nor causes a
        // decoder restart.
        if (!d.beyondPtsLimit(pes, true) &&
            m_injector.followClock(ClockJumpWatch::Video, pes.header.pts, pes.pid, qint64(pes.startPacket)))
            stage = &d.videoStage;
        if (stage && pes.header.pts >= 0) {
            qint64 none = -1;
            d.firstVideoPts.compare_exchange_strong(none, pes.header.pts);
            // Until the first key frame, the start of the current run of pictures is remembered.
            // If pictures come at 90000 and 93600, then a step larger than kJumpTicks leads to
            // 9000000 and the key frame is at 9003600, keyFrameRunPts becomes 9000000. Small
            // backward steps are normal, as pictures are sent in decoding order.
            if (d.firstKeyFramePts < 0) {
                // Pictures of one group are a few frames apart; a jump begins another run.
                const qint64 step = d.runLastPts < 0 ? 0 : Timestamp33::difference(pes.header.pts, d.runLastPts);
                if (d.runStartPts < 0 || step > ClockJumpWatch::kJumpTicks || step < -ClockJumpWatch::kJumpTicks)
                    d.runStartPts = pes.header.pts;
                d.runLastPts = pes.header.pts;
            }
            if (pes.randomAccess) {
                // A failed exchange writes the current value into `none`, so it has to be -1 again
                // before the next one.
                none = -1;
                if (d.firstKeyFramePts.compare_exchange_strong(none, pes.header.pts))
                    d.keyFrameRunPts = d.runStartPts;
            }
            d.lastVideoPts = pes.header.pts;
            m_injector.videoPtsUpdated(pes.header.pts);
        }
    } else if (pes.pid == d.selectedAudioPid) {
        if (!d.beyondPtsLimit(pes, false) &&
            m_injector.followClock(ClockJumpWatch::Audio, pes.header.pts, pes.pid, qint64(pes.startPacket)))
            stage = &d.audioStage;
        if (stage && pes.header.pts >= 0) {
            qint64 none = -1;
            d.firstAudioPts.compare_exchange_strong(none, pes.header.pts);
            d.lastAudioPts = pes.header.pts;
        }
        if (d.program.audio.value(pes.pid).codecType == CodecType_Audio_AAC &&
            d.aacParser.update(pes.payload(), pes.payloadSize())) {
            const AacConfig config = d.aacParser.config();
            KLOG(Debug, Injector) << "AAC object type" << config.objectType << "at" << config.sampleRate << "Hz,"
                                  << config.channels << "channels";
        }
    }
    // Applies to the selected audio track as well as to those opened by
    // selectAudioForInspection(). The parser works in its own thread and gets a copy, because the
    // PES data is not its own.
    if (d.audioTracksParser->wants(pes.pid) && d.program.audio.contains(pes.pid)) {
        d.audioTracksParser->inspect(d.program.audio.value(pes.pid),
                                     QByteArray(reinterpret_cast<const char*>(pes.payload()), int(pes.payloadSize())));
    }
    if (!stage)
        return;
    // The whole PES is appended, header included, since the decoders take the timestamps from
    // there. As in stagePes(), the offset outlives a move of the vector's memory.
    const std::size_t at = stage->size();
    stage->insert(stage->end(), pes.data, pes.data + pes.size);
    Ts::takeDecoderStreamId(stage->data() + at, pes.size);
}

void TsDemuxHandler::onContinuityError(std::uint16_t pid) {
    KLOG(Debug, Injector) << "continuity lost on pid" << pid;
    // A gap in a protected stream clears the decryption state, as a flush does. On other PIDs it
    // is only logged and the data goes on to the decoder.
    if (m_injector.td().cenc.protects(pid))
        m_injector.td().cenc.cleanUp();
}

} // namespace Kestrel
