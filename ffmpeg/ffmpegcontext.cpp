// Opening, the I/O callbacks handed to FFmpeg, and reading raw frames.
#include "ffmpeg/ffmpegcontext.h"

#include "core/log.h"
#include "ffmpeg/ffmpegglue.h"
#include "ffmpeg/mediastream.h"

#include <QFile>
#include <QUrl>

#include <unistd.h>

#include <cstring>

namespace Kestrel {

namespace {

// Bounds the calls of av_read_frame within one readNextFrame, so a source that keeps failing
// cannot hold the reader in the loop.
constexpr int kReadFrameTries = 11;
/// FFmpeg's level while opening, and for the rest of the play.
constexpr int kOpeningLogLevel = AV_LOG_WARNING;
constexpr int kPlayingLogLevel = AV_LOG_FATAL;

/// Every protocol FFmpeg has except those that reach local files, for URLs FFmpeg opens itself.
QByteArray networkProtocols() {
    // Builds the comma-separated form that the protocol_whitelist option expects.
    QByteArray list;
    // FFmpeg keeps its place in the enumeration here; it must start as null. The 0 in the call
    // asks for input protocols.
    void* opaque = nullptr;
    while (const char* name = avio_enum_protocols(&opaque, 0)) {
        if (qstrcmp(name, "file") == 0 || qstrcmp(name, "pipe") == 0 || qstrcmp(name, "fd") == 0)
            continue;
        if (!list.isEmpty())
            list += ',';
        list += name;
    }
    return list;
}

} // namespace

// Without a source device FFmpeg does its own I/O, hence the network set-up. The abort flag is
// kept as a pointer and must outlive the context.
FFMPEGContext::FFMPEGContext(QIODevice* source, const std::atomic<bool>* abortFlag)
    : m_abort(abortFlag)
    , m_source(source)
    , m_sourceIsFile(qobject_cast<QFile*>(source) != nullptr)
    , m_artwork(QSharedPointer<ArtworkFfmpeg>::create()) {
    // One packet serves for the whole life of the context: each read unreferences and refills it,
    // and only the destructor frees it.
    m_packet = av_packet_alloc();
    if (!source)
        avformat_network_init();
}

// deinitialize still unreferences m_packet, so the packet itself is freed last.
FFMPEGContext::~FFMPEGContext() {
    deinitialize();
    m_mediaStreams.clear();
    m_bestVideo.reset();
    m_bestAudio.reset();
    m_bestSubtitles.reset();
    m_mainStream.reset();
    dropKeptPackets();
    av_packet_free(&m_packet);
}

// Without a flag the context can never be aborted.
bool FFMPEGContext::isAbortRequired() const {
    return m_abort && m_abort->load();
}

// The steps build on each other: the container found by probing is passed to the opening, and the
// streams are looked for in the opened context. A missing duration is only logged; the other
// failures return -1 with m_initialised still 0. What was opened by then stays until deinitialize
// runs, which reinitialize sees to itself.
int FFMPEGContext::initialize() {
    m_initialised = 0;
    if (!m_source)
        KLOG(Warning, Ffmpeg) << "Source device is not set. Using FFMPEG I/O";
    setFFMPEGLogLevel(kOpeningLogLevel);
    // Probing reads from the source device. Without one, FFmpeg detects the format while opening,
    // and initAVFormatContext fills m_mediaFormat afterwards.
    if (m_source && detectMediaContainer() < 0) {
        KLOG(Error, Ffmpeg) << "Failed to detect media container";
        return -1;
    }
    if (initAVFormatContext() < 0) {
        KLOG(Error, Ffmpeg) << "initAVFormatContext() failed";
        return -1;
    }
    if (detectMediaStreams() < 0) {
        KLOG(Error, Ffmpeg) << "Failed to detect media streams";
        return -1;
    }
    if (detectDuration() < 0)
        KLOG(Warning, Ffmpeg) << "Failed to detect duration";
    mediaSpecificActions();
    setFFMPEGLogLevel(kPlayingLogLevel);
    prepareCriticalSections();
    m_initialised = 1;
    return 0;
}

// Forgets all that was learnt about the old media, closes it and opens again. On failure the
// half-opened state is closed too, so the caller is not left with a format context that was never
// fully set up.
int FFMPEGContext::reinitialize() {
    m_duration = 0;
    m_videoStreamIndex = m_audioStreamIndex = m_mainStreamIndex = m_subtitleStreamIndex = -1;
    m_eof = false;
    m_tracksVersion = 0;
    {
        // The lock covers just the clearing of the list and is released before the slow work of
        // closing and opening.
        std::lock_guard<std::mutex> lock(m_tracksMutex);
        m_tracks.clear();
    }
    m_mediaStreams.clear();
    m_bestVideo.reset();
    m_bestAudio.reset();
    m_bestSubtitles.reset();
    m_mainStream.reset();
    m_artwork->clear();
    deinitialize();
    const int result = initialize();
    if (result < 0)
        deinitialize();
    return result;
}

// Without a MIME type the preferred formats are tried, otherwise those that belong to the type, in
// their order.
int FFMPEGContext::detectMediaContainer() {
    const QVector<const AVInputFormat*> candidates =
        m_mimeType.isEmpty() ? FfmpegFormats::instance()->formatGroup(FfmpegFormats::PreferredFormats)
                             : FfmpegFormats::instance()->inputFormatsOrderedGroupFromMimeType(m_mimeType);
    // Bytes left over from an earlier opening must go, or readUnread would serve them as the start
    // of the new media.
    m_unread.clear();
    m_unreadOffset = 0;
    // A file goes back to its start for nothing; a network source would ask the server for the head again.
    const auto head = m_sourceIsFile ? MediaFormatFactory::Head::Rewind : MediaFormatFactory::Head::HandOver;
    // With HandOver, the head that probing consumed is left in m_unread. The device is already
    // past it, so the read callbacks serve these bytes before they touch the device.
    m_mediaFormat = MediaFormatFactory::create(m_source, m_fileName, candidates, m_abort, &m_unread, head);
    if (!m_mediaFormat) {
        KLOG(Info, Ffmpeg) << "Probing containers order was:" << candidates;
        return -1;
    }
    // A playlist names other resources: it is played by its own injector, never opened here.
    const QString name = m_mediaFormat->name();
    if (name == QLatin1String("hls") || name == QLatin1String("hls,applehttp")) {
        KLOG(Error, Ffmpeg) << "apple HLS playlist have to be parsed elsewhere";
        m_mediaFormat.reset();
        return -1;
    }
    return 0;
}

// Sets up either our own I/O context over the source device or FFmpeg's I/O for a URL, then opens
// the input. Each failure path frees what was made so far and nulls the pointers, so a later
// deinitialize finds nothing to free twice.
int FFMPEGContext::initAVFormatContext() {
    m_formatContext = avformat_alloc_context();
    if (!m_formatContext) {
        KLOG(Error, Ffmpeg) << "Memory allocation fail";
        return -1;
    }
    // Set before opening, since opening itself can block and has to be interruptible.
    m_formatContext->interrupt_callback.callback = &FFMPEGContext::ffmpegInterruptCallback;
    m_formatContext->interrupt_callback.opaque = this;
    AVDictionary* options = nullptr;
    if (m_source) {
        const int bufferSize = 2 * getpagesize();
        auto* buffer = static_cast<unsigned char*>(av_malloc(std::size_t(bufferSize)));
        if (!buffer) {
            KLOG(Error, Ffmpeg) << "Memory allocation fail";
            avformat_free_context(m_formatContext);
            m_formatContext = nullptr;
            return -1;
        }
        // The 0 makes the context read-only, which is why there is no write callback. Passing this
        // as opaque lets the static callbacks find their object.
        m_ioContext = avio_alloc_context(buffer, bufferSize, 0, this,
                                         m_sourceIsFile ? &FFMPEGContext::ffmpegFileReadCallback
                                                        : &FFMPEGContext::ffmpegNetworkReadCallback,
                                         nullptr, &FFMPEGContext::ffmpegSeekCallback);
        if (!m_ioContext) {
            KLOG(Error, Ffmpeg) << "Failed to allocate AVIOContext";
            // The I/O context was not created, so the buffer has no other owner yet.
            av_free(buffer);
            avformat_free_context(m_formatContext);
            m_formatContext = nullptr;
            return -1;
        }
        m_sourceSeekable = !m_source->isSequential();
        if (!m_sourceSeekable) {
            KLOG(Info, Ffmpeg) << "Source is sequential Seek not available";
            // FFmpeg takes a context with a seek callback to be seekable, so a sequential source
            // has to say otherwise.
            m_ioContext->seekable = 0;
        } else {
            KLOG(Info, Ffmpeg) << "Source is seekable Size is" << m_source->size();
        }
        m_formatContext->pb = m_ioContext;
        // Tells FFmpeg that the I/O context is not its own, so closing the input leaves it for
        // releaseFormatContext.
        m_formatContext->flags |= AVFMT_FLAG_CUSTOM_IO;
        // Everything comes through our callbacks: a container that names other resources opens none of them.
        av_dict_set(&options, "protocol_whitelist", "none", 0);
    } else {
        const QUrl url(m_fileName);
        const bool local = url.scheme().compare(QLatin1String("file"), Qt::CaseInsensitive) == 0;
        // av_dict_set copies the string, so the temporary list need not outlive the call.
        av_dict_set(&options, "protocol_whitelist", local ? "file" : networkProtocols().constData(), 0);
        av_dict_set(&options, "tls_verify", "1", 0); // FFmpeg's own TLS checks no certificate unless told
    }
    m_formatContext->flags |= AVFMT_FLAG_IGNDTS;

    // Only this form, without the password, goes to the log; the opening below uses the full name.
    const QString shown = QUrl(m_fileName).toString(QUrl::RemovePassword);
    KLOG(Info, Ffmpeg) << "opening" << shown;
    const QByteArray name = m_fileName.toUtf8();
    // A null format makes FFmpeg probe for itself.
    const AVInputFormat* format = m_mediaFormat ? m_mediaFormat->inputFormat() : nullptr;
    const int result = avformat_open_input(&m_formatContext, name.constData(), format, &options);
    av_dict_free(&options);
    if (result < 0) {
        KLOG(Error, Ffmpeg) << "avformat_open_input() failed:" << ffmpegErrorToString(result);
        // FFmpeg has freed the format context, but a custom I/O context stays ours.
        m_formatContext = nullptr;
        if (m_ioContext) {
            // Freed through the context and not through the pointer allocated above, because
            // FFmpeg may have replaced the buffer with one of another size.
            av_freep(&m_ioContext->buffer);
            avio_context_free(&m_ioContext);
        }
        return -1;
    }
    av_dump_format(m_formatContext, 0, shown.toUtf8().constData(), 0);
    if (!m_mediaFormat)
        m_mediaFormat = MediaFormatFactory::create(m_formatContext->iformat);
    return 0;
}

// The input is closed first, as a demuxer may still use the I/O context while closing. Both
// pointers become null, so a second call does nothing.
void FFMPEGContext::releaseFormatContext() {
    if (m_formatContext)
        avformat_close_input(&m_formatContext);
    if (m_ioContext) {
        av_freep(&m_ioContext->buffer);
        avio_context_free(&m_ioContext);
    }
}

void FFMPEGContext::dropKeptPackets() {
    for (AVPacket* kept : m_keptPackets)
        av_packet_free(&kept);
    m_keptPackets.clear();
    m_samplesToSkip.clear();
}

// Can be called repeatedly, and on a context that was never opened. The packet is emptied but kept
// for the next opening.
int FFMPEGContext::deinitialize() {
    dropKeptPackets();
    releaseFormatContext();
    m_mediaFormat.reset();
    if (m_packet)
        av_packet_unref(m_packet);
    m_indexCopy.clear();
    return 0;
}

void FFMPEGContext::setCacheDirectory(const QString& directory, qint64 sizeLimit, int mode, int extra) {
    m_cacheDirectory = directory;
    m_cacheSizeLimit = sizeLimit;
    m_cacheMode = qint8(mode);
    m_cacheExtra = extra;
}

// FFmpeg remembers an end or error in its I/O context and would go on reporting it without asking
// the callbacks again.
void FFMPEGContext::clearIoEnd() {
    if (m_formatContext && m_formatContext->pb) {
        m_formatContext->pb->eof_reached = 0;
        m_formatContext->pb->error = 0;
    }
}

// Two marks have to go: our own, and the one inside FFmpeg's I/O context.
void FFMPEGContext::resetEOF() {
    m_eof = false;
    clearIoEnd();
}

int FFMPEGContext::ffmpegFileReadCallback(void* opaque, uint8_t* buffer, int size) {
    return opaque ? static_cast<FFMPEGContext*>(opaque)->ffmpegFileReadImpl(buffer, size) : 0;
}

int FFMPEGContext::ffmpegNetworkReadCallback(void* opaque, uint8_t* buffer, int size) {
    return opaque ? static_cast<FFMPEGContext*>(opaque)->ffmpegNetworkReadImpl(buffer, size) : 0;
}

int64_t FFMPEGContext::ffmpegSeekCallback(void* opaque, int64_t offset, int whence) {
    return opaque ? static_cast<FFMPEGContext*>(opaque)->ffmpegSeekImpl(offset, whence) : 0;
}

// FFmpeg polls this during blocking operations and gives up when it returns nonzero.
int FFMPEGContext::ffmpegInterruptCallback(void* opaque) {
    return opaque ? int(static_cast<FFMPEGContext*>(opaque)->isAbortRequired()) : 0;
}

// Returns at most what is left of the probed head and never tops it up from the device. With 3000
// bytes left and a request for 8192 it returns 3000, and the next read goes to the device. Callers
// check first that m_unread is not empty.
int FFMPEGContext::readUnread(uint8_t* buffer, int size) {
    const int n = qMin(size, m_unread.size() - m_unreadOffset);
    std::memcpy(buffer, m_unread.constData() + m_unreadOffset, std::size_t(n));
    m_unreadOffset += n;
    if (m_unreadOffset >= m_unread.size()) {
        m_unread.clear();
        m_unreadOffset = 0;
    }
    countRead(n);
    return n;
}

// The read position is m_seekBase plus the bytes since that seek: after a seek to 1000000, two
// reads of 8192 give 1016384. Reads made while looking ahead move the position but not the
// furthest mark.
void FFMPEGContext::countRead(qint64 n) {
    m_bytesSinceSeek += n;
    if (!lookingAhead())
        m_furthestRead = qMax(m_furthestRead, m_seekBase + m_bytesSinceSeek);
}

int FFMPEGContext::ffmpegFileReadImpl(uint8_t* buffer, int size) {
    if (!m_source)
        return AVERROR_EOF;
    if (isAbortRequired())
        return AVERROR_EXIT;
    // readNextFrame uses this to tell an end that came through our I/O from one that the demuxer
    // declared by itself.
    m_readCallbackRan = true;
    if (!m_unread.isEmpty())
        return readUnread(buffer, size);
    const qint64 n = m_source->read(reinterpret_cast<char*>(buffer), size);
    if (n < 0) {
        KLOG(Error, Ffmpeg) << "read error on" << m_fileName << ":" << m_source->errorString();
        return AVERROR(EIO);
    }
    // FFmpeg expects the end as an error code, not as a read of zero bytes.
    if (n == 0)
        return AVERROR_EOF;
    countRead(n);
    return int(n);
}

int64_t FFMPEGContext::ffmpegSeekImpl(int64_t offset, int whence) {
    if (!m_source) {
        KLOG(Warning, Ffmpeg) << "Source device is not created";
        return -1;
    }
    m_readCallbackRan = true;
    if (isAbortRequired())
        return AVERROR_EXIT;
    // FFmpeg may add this flag to whence; left in, it would match none of the cases below.
    whence &= ~AVSEEK_FORCE;
    // A question about the size, not a move: the position and the unread bytes stay as they are.
    if (whence == AVSEEK_SIZE)
        return m_sourceSeekable && !m_source->isSequential() ? m_source->size() : AVERROR(ENOSYS);
    qint64 target = -1;
    switch (whence) {
    case SEEK_SET:
        target = offset;
        if (m_mediaFormat && m_mediaFormat->name() == QLatin1String("asf") && offset >= m_source->size())
            return -1;
        break;
    case SEEK_CUR:
        // The position is counted, not asked of the device, which may already be ahead by the
        // unread head. With base 1000, 500 bytes read and an offset of 20, the target is 1520.
        target = m_seekBase + m_bytesSinceSeek + offset;
        break;
    case SEEK_END:
        if (!m_sourceSeekable)
            return AVERROR(ENOSYS);
        target = m_source->size() + offset;
        break;
    default:
        return AVERROR(EINVAL);
    }
    // On failure nothing below runs, so the counters still describe the old position.
    if (target < 0 || !seekSourceDevice(target))
        return -1;
    // The unread head belongs to the old position and would otherwise be served as data from the
    // new one.
    m_unread.clear();
    m_unreadOffset = 0;
    m_seekBase = target;
    m_bytesSinceSeek = 0;
    return target;
}

// Returns 1 with a frame in m_packet, 0 at an end, and -1 on an abort or failure. m_eof may be set
// with -1 as well, so the pending duration is signalled by the flag and not by the result alone.
int FFMPEGContext::readFrame() {
    const int read = readNextFrame();
    signalPendingDuration(read < 1 && m_eof);
    return read;
}

int FFMPEGContext::readNextFrame() {
    if (!m_formatContext)
        return -1;
    for (int attempt = 1;; ++attempt) {
        av_packet_unref(m_packet);
        if (isAbortRequired())
            return -1;
        // Packets set aside earlier come out first and in their order, ahead of anything new from
        // the demuxer.
        if (!m_keptPackets.empty()) {
            AVPacket* kept = m_keptPackets.front();
            m_keptPackets.pop_front();
            // Moves the contents without copying the data; the emptied shell is then freed.
            av_packet_move_ref(m_packet, kept);
            av_packet_free(&kept);
            return 1;
        }
        m_readCallbackRan = false;
        int result = av_read_frame(m_formatContext, m_packet);
        // The flag is cleared before the correction runs, so it happens once for each time it is
        // set. Its result replaces that of the read and can turn a good read into a failure.
        if (m_h264StartCorrectionPending) {
            m_h264StartCorrectionPending = false;
            if (result >= 0)
                result = h264TsCorrectStart();
        }
        if (result >= 0)
            return 1;
        // Done before the failure is sorted out, so that a retry, or the next call after a return,
        // really asks the source again.
        clearIoEnd();
        if (result == AVERROR_EXIT || isAbortRequired())
            return -1;
        if (m_sourceFailed) {
            // Its reconnections are spent: asking again would only wait out one more stall for each attempt.
            m_eof = true;
            return -1;
        }
        if (stalledHere()) {
            KLOG(Info, Ffmpeg) << "the media ends at byte" << m_stalledAt << ", where its transfer stalled for good";
            m_eof = true;
            return 0;
        }
        if (attempt >= kReadFrameTries) {
            m_eof = true;
            return -1;
        }
        // The end was already known before this failure, so it is not worked out again; the
        // attempts just run up to the limit.
        if (m_eof)
            continue;
        // The source itself has ended, or was closed with no probed bytes left. internalEOF
        // decides: 1 means try again, anything else is the result for the caller.
        if (m_source && (m_source->atEnd() || (m_unread.isEmpty() && !m_source->isOpen()))) {
            const int end = internalEOF();
            if (end == 1)
                continue;
            return end;
        }
        if (result != AVERROR_EOF)
            continue;
        // FFmpeg reported the end without a single read or seek through our callbacks, so the
        // demuxer itself considers the media finished. If a callback did run while the source has
        // more to give, the loop tries again.
        if (!m_readCallbackRan) {
            KLOG(Info, Ffmpeg) << "ffmpeg detected EOF";
            m_eof = true;
            return 0;
        }
    }
}

} // namespace Kestrel
