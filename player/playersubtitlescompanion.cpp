/*
 * Turns the subtitle packets an injector stores into the text or images the application draws.
 * init() picks the track and opens a decoder, and start() runs a receiving thread that fetches the
 * packets due at the presented time and decodes them. The result replaces m_current, and its
 * timing goes to the display object; the application hears of it by an event and collects it with
 * getSubtitles(). The states go from Idle to Ready to Running and back through stop() and term().
 * Separate mutexes guard the state, the on/off switch and the content.
 */
#include "player/playersubtitlescompanion.h"

#include "core/log.h"
#include "ffmpeg/subtitlepackets.h"
#include "injectors/injectorsoftware.h"
#include "kestrel/settings.h"
#include "player/playerimpl.h"
#include "player/playersubtitlescompanionthread.h"
#include "player/subtitletext.h"

#include <QTextCodec>
#include <QTransform>

#include <chrono>
#include <cstring>
#include <map>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

namespace Kestrel {

namespace {

// Presentation stamps count at 90 kHz, so 90 ticks make one millisecond.
constexpr qint64 kPtsTicksPerMs = 90;
constexpr double kTrickSpeed = 1.0;
/// The frame DVB subtitles are drawn for when the stream does not say.
constexpr int kDvbFrameWidth = 720;
constexpr int kDvbFrameHeight = 576;
/// A decoder's end time that means "until the next subtitle".
constexpr quint32 kNoEndTime = 0xFFFFFFFFu;
/// Bitmaps beyond this size in either direction are not subtitles.
constexpr int kMaxBitmapSide = 8192;
constexpr AVRational kMilliseconds{1, 1000};

// What is left of a cue stamped `time` and shown for `duration` ms (0: until the next) when it is shown at `now`:
// a cue fetched late, or again after a seek back, keeps its own end.
int remainingMs(quint64 time, quint32 duration, quint32 now) {
    // A cue at 10000 lasting 3000 and fetched at 10500 has 10000 + 3000 - 10500 = 2500 ms left.
    // One fetched early or on time gets its full duration.
    if (duration == 0 || now <= time)
        return int(duration);
    // At least 1, because 0 would turn a cue that ends right now into one that stays until the
    // next.
    return int(qMax<qint64>(1, qint64(time) + duration - now));
}

struct Codec {
    CodecType type;
    AVCodecID id; ///< AV_CODEC_ID_NONE: decoded here, as plain text
    const char* message;
};

// A track type without a row here makes init() fail. The row also decides the path: one with
// AV_CODEC_ID_NONE opens no decoder context.
const Codec kCodecs[] = {
    {CodecType_Subtitles_DVB, AV_CODEC_ID_DVB_SUBTITLE, "DVB subtitle codec"},
    {CodecType_Subtitles_SRT, AV_CODEC_ID_SUBRIP, "SRT subtitle codec"},
    {CodecType_Subtitles_SSA, AV_CODEC_ID_ASS, "SSA subtitle codec"},
    {CodecType_Subtitles_Text, AV_CODEC_ID_NONE, "TEXT subtitle codec"},
    {CodecType_Subtitles_PGS, AV_CODEC_ID_HDMV_PGS_SUBTITLE, "PGS subtitle codec"},
    {CodecType_Subtitles_WebVTT, AV_CODEC_ID_WEBVTT, "WEBVTT subtitle codec"},
    {CodecType_Subtitles_DVD, AV_CODEC_ID_DVD_SUBTITLE, "DVD subtitle codec"},
};

const Codec* findCodec(CodecType type) {
    for (const Codec& codec : kCodecs) {
        if (codec.type == type)
            return &codec;
    }
    return nullptr;
}

/// The URL as the log shows it: in double quotes, without a password.
QString quoted(const QUrl& url) {
    return url.toDisplayString(); // the log quotes a text
}

/// A subtitle's bitmap as an indexed image with its palette, copied row by row.
QImage bitmapImage(const AVSubtitleRect& rect) {
    // Rows are copied singly because the two sides pad them differently: a QImage row is aligned
    // to 4 bytes, so 13 pixels take 16 bytes, while the decoder's row takes linesize[0]. The
    // caller has already checked both data pointers, the size limits and that linesize[0] covers
    // the width.
    QImage image(rect.w, rect.h, QImage::Format_Indexed8);
    if (image.isNull())
        return image;
    // An 8-bit index reaches 256 entries at most, so the palette copy is held to that whatever
    // count the decoder reports.
    const int colours = qBound(0, rect.nb_colors, 256);
    QVector<QRgb> table(colours);
    std::memcpy(table.data(), rect.data[1], std::size_t(colours) * sizeof(QRgb));
    image.setColorTable(table);
    for (int y = 0; y < rect.h; ++y)
        std::memcpy(image.scanLine(y), rect.data[0] + std::ptrdiff_t(y) * rect.linesize[0], std::size_t(rect.w));
    return image;
}

// FFmpeg calls this while it blocks on input, and a non-zero answer aborts the operation. Without
// it, joining the receiving thread could wait for a slow server.
int interruptOnStop(void* opaque) {
    return static_cast<std::atomic<bool>*>(opaque)->load() ? 1 : 0;
}

} // namespace

PlayerSubtitlesCompanion::PlayerSubtitlesCompanion(bool, PlayerImpl* player)
    : QObject(player)
    , m_player(player) {
    registerInjectorEventTypes();
}

// stop() leaves the state at Ready, so a running companion passes through both steps. The thread
// must be joined before the members go: destroying a joinable std::thread ends the program.
PlayerSubtitlesCompanion::~PlayerSubtitlesCompanion() {
    if (state() == Running)
        stop();
    if (state() == Ready)
        term();
    joinThread();
    m_fetched.clear();
}

// Needs the receiving thread to be gone, as it resets m_stop and replaces the decoder. When it
// fails, the state stays Idle and the injector is remembered, so reinit() can try again once there
// is a track.
bool PlayerSubtitlesCompanion::init(InjectorSoftware* injector) {
    m_injector = injector;
    setState(Idle);
    m_stop = false;
    // 0xFFFF stands for no subtitle track, and a missing injector is treated the same way.
    m_pid = injector ? injector->currentSubtPid() : quint16(0xFFFF);
    if (m_pid == 0xFFFF) {
        KLOG(Warning, Subtitles) << "no subtitles";
        return false;
    }
    KLOG(Debug, Subtitles) << "subtitles pid:" << m_pid;
    const CodecType type = injector->subtitlesType(m_pid);
    const TrackInfo track = injector->subtitlesTracks().value(m_pid);
    m_externalSource = QUrl(track.externalResource);
    if (!initCodecFFMPEG(type, track.extradata())) {
        m_codecType = CodecType_None;
        return false;
    }
    m_codecType = type;
    setState(Ready);
    // Drops what an earlier track left and makes the first pass of the loop choose its fetch
    // window afresh.
    flush();
    return true;
}

bool PlayerSubtitlesCompanion::initCodecFFMPEG(CodecType type, const QByteArray& extradata) {
    KLOG(Debug, Subtitles) << "initializing FFMPEG subtitle decoder...";
    const Codec* codec = findCodec(type);
    if (!codec) {
        KLOG(Warning, Subtitles) << "unsuppoted subtitle codec:" << int(type);
        return false;
    }
    KLOG(Debug, Subtitles) << codec->message;
    // The old decoder goes first, so a failure below leaves no context of another track behind.
    // For plain text m_context stays null.
    avcodec_free_context(&m_context);
    m_decoder = nullptr;
    if (codec->id != AV_CODEC_ID_NONE) {
        const AVCodec* decoder = avcodec_find_decoder(codec->id);
        if (!decoder) {
            KLOG(Warning, Subtitles) << "cannot find decoder for" << int(codec->id);
            return false;
        }
        AVCodecContext* context = avcodec_alloc_context3(decoder);
        if (!context) {
            KLOG(Warning, Subtitles) << "cannot allocate context for" << int(codec->id);
            return false;
        }
        // Must be in place before avcodec_open2(), which reads it. FFmpeg wants zeroed padding
        // behind the data because its readers may run past the end; the context owns the buffer
        // and frees it with itself.
        if (!extradata.isEmpty()) {
            context->extradata =
                static_cast<uint8_t*>(av_mallocz(std::size_t(extradata.size()) + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!context->extradata) {
                KLOG(Warning, Subtitles) << "Failed to allocated memory for subtitles extradata";
                avcodec_free_context(&context);
                return false;
            }
            std::memcpy(context->extradata, extradata.constData(), std::size_t(extradata.size()));
            context->extradata_size = extradata.size();
        }
        context->pkt_timebase = kMilliseconds; // the store's packets count in milliseconds
        if (avcodec_open2(context, decoder, nullptr) < 0) {
            KLOG(Warning, Subtitles) << "cannot open decoder for" << int(codec->id);
            avcodec_free_context(&context);
            return false;
        }
        m_context = context;
        m_decoder = decoder;
    }
    // The SSA/ASS decoder hands the events over as the script's format has them; the others in the full format.
    m_ssaFieldsBeforeText = codec->id == AV_CODEC_ID_ASS || codec->id == AV_CODEC_ID_SSA
                                ? ssaFieldsBeforeText(extradata)
                                : kSsaFieldsBeforeText;
    // Created once a decoder is ready and kept over stop() and start(); term() destroys it.
    if (!m_display)
        m_display = std::make_unique<PlayerSubtitlesCompanionThread>(this);
    return true;
}

// Refused while Idle. The new thread waits in its loop until the state becomes Running below,
// though an external DASH source is read before that wait.
bool PlayerSubtitlesCompanion::start() {
    if (state() == Idle) {
        KLOG(Warning, Subtitles) << "cannot start: no subtitle decoder is set up";
        return false;
    }
    joinThread(); // one that a stop() ended
    m_stop = false;
    try {
        m_thread = std::thread(&PlayerSubtitlesCompanion::receivingLoop, this);
    } catch (const std::system_error&) {
        KLOG(Critical, Subtitles) << "failed to create receiving thread";
        // There is no thread to join here; this brings the state back to Ready, so that start()
        // can be tried again.
        stop();
        return false;
    }
    setState(Running);
    return true;
}

// m_stop is set without a lock, so each mutex is taken before its notify. Otherwise the wake-up
// could fall between a waiter's test of m_stop and its going to sleep, and be lost.
void PlayerSubtitlesCompanion::stopThread() {
    m_stop = true;
    {
        std::lock_guard<std::mutex> lock(m_runMutex);
        m_runCondition.notify_all();
    }
    std::lock_guard<std::mutex> lock(m_enableMutex);
    m_enableCondition.notify_all();
}

void PlayerSubtitlesCompanion::joinThread() {
    if (m_thread.joinable())
        m_thread.join();
}

// The thread is joined before the display is stopped and the content cleared, so that a packet
// still being decoded cannot put a subtitle back afterwards. The decoder stays open for another
// start().
bool PlayerSubtitlesCompanion::stop() {
    stopThread();
    setState(Ready);
    KLOG(Debug, Subtitles) << "Waiting for receiving thread to close";
    joinThread();
    if (m_display)
        m_display->stop();
    clearContent();
    return true;
}

void PlayerSubtitlesCompanion::term() {
    stopThread();
    joinThread();
    // Freed only after the join, since the receiving thread decodes with this context without a
    // lock.
    avcodec_free_context(&m_context);
    m_decoder = nullptr;
    if (m_display) {
        m_display->stop();
        m_display.reset();
    }
    setState(Idle);
}

// Takes everything down and builds it again, which is how a change of track is picked up: init()
// asks the injector for its current pid. False means no usable track or no thread; a later call
// may still succeed.
bool PlayerSubtitlesCompanion::reinit() {
    if (state() == Running) {
        KLOG(Debug, Subtitles) << "stop";
        if (!stop())
            return false;
    }
    if (state() == Ready) {
        KLOG(Debug, Subtitles) << "term";
        term();
    }
    setState(Idle);
    if (!init(m_injector))
        return false;
    return start();
}

int PlayerSubtitlesCompanion::state() const {
    std::lock_guard<std::mutex> lock(m_runMutex);
    return m_state;
}

void PlayerSubtitlesCompanion::setState(State state) {
    std::lock_guard<std::mutex> lock(m_runMutex);
    m_state = state;
    // Wakes the receiving loop, which waits on this condition for Running.
    m_runCondition.notify_all();
}

// The thread is kept: it finishes its current pass and then waits for Running. Ready therefore
// means either paused or not started.
void PlayerSubtitlesCompanion::pause() {
    {
        std::lock_guard<std::mutex> lock(m_runMutex);
        if (m_state != Running)
            return;
        m_state = Ready;
    }
    if (m_display)
        m_display->pauseSubtitle();
}

void PlayerSubtitlesCompanion::resume() {
    {
        std::lock_guard<std::mutex> lock(m_runMutex);
        // A joinable thread tells a paused companion from one that was set up but not started,
        // which must go through start().
        if (m_state != Ready || !m_thread.joinable())
            return;
        m_state = Running;
        m_runCondition.notify_all();
    }
    if (m_display)
        m_display->resumeSubtitle();
}

// The kind and the timing fields stay as they were. A cueTime of -1 matches no packet, so any cue
// may be shown again.
void PlayerSubtitlesCompanion::clearContent() {
    std::lock_guard<std::mutex> lock(m_dataMutex);
    m_current.text.clear();
    m_current.images.clear();
    m_current.cueTime = m_current.endTime = -1;
}

bool PlayerSubtitlesCompanion::hasContent() const {
    std::lock_guard<std::mutex> lock(m_dataMutex);
    return !m_current.text.isEmpty() || !m_current.images.isEmpty();
}

// The stamp alone is not enough: trick play empties the content but leaves cueTime, and such a cue
// must be allowed back.
bool PlayerSubtitlesCompanion::isOnScreen(qint64 cueTime) const {
    std::lock_guard<std::mutex> lock(m_dataMutex);
    return m_current.cueTime == cueTime && (!m_current.text.isEmpty() || !m_current.images.isEmpty());
}

// Both times are in milliseconds from now, and a hide of 0 sets no end.
void PlayerSubtitlesCompanion::display(int show, int hide) {
    if (m_display)
        m_display->newSubtitles(show, hide);
}

void PlayerSubtitlesCompanion::flush() {
    // Asked before the content is cleared, as the answer decides whether the display has anything
    // to take down.
    const bool onScreen = hasContent();
    clearContent();
    m_restartWindow = true; // what a file holds near the new position is fetched again
    // The application redraws on the event: what it shows of before must go with the pictures of before.
    if (onScreen && m_display)
        m_display->stop();
}

// Wakes the receiving thread and brings back a subtitle whose time has not run out. With an end at
// 8000 and the clock at 6500 it is shown for another 1500 ms. With nothing to bring back, or no
// presented time yet, a bare Show event goes out.
void PlayerSubtitlesCompanion::show() {
    {
        std::lock_guard<std::mutex> lock(m_enableMutex);
        m_enabled = true;
        m_enableCondition.notify_all();
    }
    qint64 endTime = -1;
    {
        std::lock_guard<std::mutex> lock(m_dataMutex);
        endTime = m_current.endTime;
    }
    const qint64 now = presentedMs();
    if (hasContent() && now >= 0) {
        if (endTime < 0) {
            display(0, 0); // shows it again, with a Show
            return;
        }
        if (endTime > now) {
            display(0, int(endTime - now));
            return;
        }
        clearContent(); // its time ran out while subtitles were off
    }
    emitSubtitlesShow();
}

void PlayerSubtitlesCompanion::hide() {
    {
        std::lock_guard<std::mutex> lock(m_enableMutex);
        // No notify is needed, since the loop waits here for true alone; it comes to rest at its
        // next pass. m_current is kept for show().
        m_enabled = false;
    }
    // The countdown ends here; show() brings the subtitle back for the rest of its time.
    if (m_display)
        m_display->stop();
    else
        emitSubtitlesHide();
}

bool PlayerSubtitlesCompanion::isEnabled() const {
    std::lock_guard<std::mutex> lock(m_enableMutex);
    return m_enabled;
}

void PlayerSubtitlesCompanion::setOffset(float seconds) {
    // Kept in 90 kHz ticks, the unit of the stamps it is subtracted from. 1.5 s gives 135000, and
    // a positive offset makes subtitles appear later.
    m_offset = qint64(seconds * 90000.0f);
}

Subtitles PlayerSubtitlesCompanion::getSubtitles() const {
    // The receiving thread replaces m_current while it decodes, so text, images and timing are
    // read under one lock to belong to the same subtitle.
    std::lock_guard<std::mutex> lock(m_dataMutex);
    const unsigned int duration = unsigned(m_current.hide) - unsigned(m_current.show);
    switch (m_current.kind) {
    case Subtitles::Text:
        return Subtitles(new QString(m_current.text), duration);
    case Subtitles::Images:
        return Subtitles(Subtitles::scaleToGraphicsLayer(m_current.images), duration);
    default:
        return Subtitles();
    }
}

// The lock is released before the event goes out: a slot called directly may ask for
// getSubtitles(), which takes the same non-recursive mutex.
void PlayerSubtitlesCompanion::emitSubtitlesShow() {
    SubtitlesEvent::Payload payload;
    {
        std::lock_guard<std::mutex> lock(m_dataMutex);
        payload.value = m_current.referenceTime;
    }
    emitSubtitlesEvent(SubtitlesEvent::Show, payload);
}

void PlayerSubtitlesCompanion::emitSubtitlesHide() {
    SubtitlesEvent::Payload payload;
    {
        std::lock_guard<std::mutex> lock(m_dataMutex);
        payload.value = m_current.referenceTime;
    }
    emitSubtitlesEvent(SubtitlesEvent::Hide, payload);
}

void PlayerSubtitlesCompanion::emitSubtitlesEvent(SubtitlesEvent::Type type, const SubtitlesEvent::Payload& payload) {
    SubtitlesEvent event(type, payload);
    // The address and session let a receiver tell which play request the event belongs to.
    if (m_injector) {
        event.url = m_injector->originalUrl();
        event.sessionId = m_injector->sessionId();
    }
    emit subtEvent(event);
}

// The picture's time on the cues' scale, or -1 while none is presented. A stamp of 900000 with an
// offset of 135000 gives 765000 / 90 = 8500 ms, so a cue at 10000 waits until the picture reaches
// 11500. Results below zero are held at 0.
qint64 PlayerSubtitlesCompanion::presentedMs() const {
    const qint64 pts = m_player ? m_player->lastPts() : -1;
    if (pts < 0)
        return -1;
    return qMax<qint64>(0, pts - m_offset) / kPtsTicksPerMs;
}

// Body of the receiving thread. An external DASH source is read here, before the first pass, so
// that the caller of start() does not wait for the network. Each pass then needs both Running and
// enabled; m_stop gets through both waits and is tested after them.
void PlayerSubtitlesCompanion::receivingLoop() {
    if (m_injector && m_injector->streamSource() == StreamSource_Dash)
        parseExternalSource(m_externalSource);
    while (!m_stop) {
        {
            std::unique_lock<std::mutex> lock(m_runMutex);
            m_runCondition.wait(lock, [this] { return m_state == Running || m_stop; });
        }
        {
            std::unique_lock<std::mutex> lock(m_enableMutex);
            m_enableCondition.wait(lock, [this] { return m_enabled || m_stop; });
        }
        if (m_stop)
            break;
        // While no picture is presented (a start, a seek) there is no time to judge by.
        const qint64 presented = m_injector ? presentedMs() : -1;
        if (presented >= 0) {
            const quint32 now = quint32(presented);
            bool clearForTrick = false;
            {
                std::lock_guard<std::mutex> lock(m_dataMutex);
                // At more than normal speed, either way, a subtitle is dropped once the clock is
                // further from its reference time than it was to last. With a reference of 10000
                // and a hide of 3000, it goes when the clock reaches 13001. m_trickCleared keeps
                // this from repeating until something is decoded.
                const qint64 distance = qAbs(qint64(now) - qint64(m_current.referenceTime));
                clearForTrick = distance > m_current.hide && qAbs(m_player->speed()) > kTrickSpeed && !m_trickCleared;
            }
            if (clearForTrick) {
                if (m_display)
                    m_display->stop();
                std::lock_guard<std::mutex> lock(m_dataMutex);
                m_current.text.clear();
                m_current.images.clear();
                m_trickCleared = true;
            }
            // A jump (a seek, a long pause) restarts the window shortly before now; a picture that stands does not.
            if (m_restartWindow.exchange(false) ||
                (quint32(now - m_windowStart) > kWindowRestartGapMs && now + 1 != m_windowStart))
                m_windowStart = now > kWindowRestartBackMs ? now - kWindowRestartBackMs : 0;
            // Successive windows join without overlap: after a pass at 5000 the next one, at 5100,
            // asks for 5001 to 5100. If the picture stands at 5000, the start is one ahead of now
            // and the unsigned gap above wraps to a huge value, which is why that case is excluded
            // from the jumps.
            m_injector->getSubtitlePacket(m_pid, m_windowStart, now, m_fetched);
            m_windowStart = now + 1; // a kept packet is fetched once per pass through its time
            if (!m_fetched.isEmpty())
                decode(now);
            m_fetched.clear(); // the packets' data goes with the last reference to it
        }
        // Waiting on the condition instead of sleeping lets stopThread() cut the period short. A
        // change of state wakes it too, but the predicate sends it back to waiting.
        std::unique_lock<std::mutex> lock(m_runMutex);
        m_runCondition.wait_for(lock, std::chrono::milliseconds(kFetchPeriodMs), [this] { return m_stop.load(); });
    }
}

void PlayerSubtitlesCompanion::decode(quint32 now) {
    if (m_codecType == CodecType_Subtitles_Text)
        decodeText(now);
    else
        decodeFFMPEG(now);
}

// Each packet replaces the one before it, so of several fetched together the last stays in
// m_current.
void PlayerSubtitlesCompanion::decodeText(quint32 now) {
    {
        std::lock_guard<std::mutex> lock(m_dataMutex);
        m_trickCleared = false;
    }
    for (const SubtitlePacket& packet : qAsConst(m_fetched)) {
        if (!packet.packet)
            continue;
        // A cue at 10000 lasting 3000 is skipped from 13001 on. One without a duration has no end
        // to miss and is always taken.
        if (packet.duration > 0 && quint64(packet.time) + packet.duration < now)
            continue; // its time has passed: it is not shown
        if (isOnScreen(packet.time))
            continue;
        const QByteArray bytes(reinterpret_cast<const char*>(packet.packet->data), packet.packet->size);
        const QString text = rawDataToString(bytes);
        // The duration is capped because the display counts in int while packets carry 32 unsigned
        // bits.
        const int hide = remainingMs(packet.time, qMin<quint32>(packet.duration, INT_MAX), now);
        {
            std::lock_guard<std::mutex> lock(m_dataMutex);
            m_current.show = 0;
            m_current.hide = hide;
            m_current.referenceTime = packet.time;
            m_current.kind = Subtitles::Text;
            m_current.text = text;
            m_current.images.clear();
            m_current.cueTime = packet.time;
            // The end is kept on the presented clock, not as a countdown, so show() can work out
            // what is left after subtitles were off. -1 marks an open end.
            m_current.endTime = hide > 0 ? qint64(now) + hide : -1;
        }
        display(0, hide);
    }
}

void PlayerSubtitlesCompanion::decodeFFMPEG(quint32 now) {
    if (!m_context)
        return;
    // Bitmap positions are scaled to the picture; while its size is unknown they stay in the
    // decoder's own coordinates.
    const QSize picture = m_player ? m_player->videoPictureSize() : QSize();
    const bool scaling = !picture.isEmpty();
    const double position = m_player ? m_player->position() : 0.0;
    for (const SubtitlePacket& packet : qAsConst(m_fetched)) {
        if (!packet.packet)
            continue;
        AVSubtitle subtitle;
        std::memset(&subtitle, 0, sizeof(subtitle));
        int got = 0;
        // A packet that fails, or that completes no subtitle yet, is passed over without ending
        // the batch.
        if (avcodec_decode_subtitle2(m_context, &subtitle, &got, packet.packet.data()) < 0 || !got)
            continue;
        // The decoder's end time: 0 for text (the packet knows it), "until the next one" for bitmaps.
        quint32 end = subtitle.end_display_time;
        if (end == kNoEndTime)
            end = 0;
        else if (end == 0)
            end = packet.duration;
        // A subtitle without rectangles is an order to clear the screen. Its duration is forced to
        // 0, so the lateness test below cannot drop it and leave the old subtitle standing.
        const int duration = subtitle.num_rects > 0 ? int(qMin<quint32>(end, INT_MAX)) : 0;
        if ((duration > 0 && quint64(packet.time) + quint64(duration) < now) ||
            (subtitle.num_rects > 0 && isOnScreen(packet.time))) {
            avsubtitle_free(&subtitle); // decoded, for the decoder's state, but its time has passed or it shows
            continue;
        }
        const int hide = remainingMs(packet.time, duration, now);
        std::multimap<int, QPair<QImage, QRect>> images; // every rectangle, in key order
        QString text;
        int kind = Subtitles::None;
        for (unsigned i = 0; i < subtitle.num_rects; ++i) {
            const AVSubtitleRect* rect = subtitle.rects[i];
            if (!rect)
                continue;
            switch (rect->type) {
            case SUBTITLE_TEXT:
                kind = Subtitles::Text;
                text += QString::fromUtf8(rect->text ? rect->text : "");
                break;
            case SUBTITLE_ASS:
                kind = Subtitles::Text;
                // A script event carries fields such as style and margins ahead of its text; the
                // count found when the decoder was set up tells how many to skip.
                text = getSSASubtitleText(QString::fromUtf8(rect->ass ? rect->ass : ""), m_ssaFieldsBeforeText);
                break;
            case SUBTITLE_BITMAP: {
                kind = Subtitles::Images;
                if (rect->w <= 0 || rect->h <= 0 || rect->w > kMaxBitmapSide || rect->h > kMaxBitmapSide ||
                    !rect->data[0] || !rect->data[1] || rect->linesize[0] < rect->w)
                    break;
                const QImage image = bitmapImage(*rect);
                if (image.isNull())
                    break;
                QRect area(rect->x, rect->y, rect->w, rect->h);
                if (scaling) {
                    // Uses the frame size the decoder reports, or a fallback. For a DVB frame of
                    // 720x576 on a 1920x1080 picture, x = 72 becomes 192 and y = 288 becomes 540.
                    QSize reference(m_context->width, m_context->height);
                    if (reference.width() == 0 || reference.height() == 0) {
                        reference = m_context->codec_id == AV_CODEC_ID_DVB_SUBTITLE
                                        ? QSize(kDvbFrameWidth, kDvbFrameHeight)
                                        : picture;
                    }
                    area = QTransform::fromScale(double(picture.width()) / reference.width(),
                                                 double(picture.height()) / reference.height())
                               .mapRect(area);
                }
                // Sorts the rectangles roughly from top to bottom, then left to right: width 100
                // at y = 20, x = 5 gives 2005. Keys may coincide, hence a multimap, which keeps
                // both.
                const int key = image.width() * rect->y + rect->x;
                images.emplace(key, qMakePair(image.convertToFormat(QImage::Format_ARGB32_Premultiplied), area));
                break;
            }
            default:
                break;
            }
        }
        int show = 0;
        {
            std::lock_guard<std::mutex> lock(m_dataMutex);
            m_trickCleared = false;
            m_current.show = show = int(subtitle.start_display_time);
            m_current.hide = hide;
            m_current.referenceTime = m_player ? quint64(position * 1000.0) : packet.time;
            // An order to clear keeps the former kind, so getSubtitles() returns empty content of
            // that kind.
            if (kind != Subtitles::None)
                m_current.kind = kind;
            m_current.images.clear();
            for (const auto& entry : images)
                m_current.images.append(entry.second);
            m_current.text = text;
            // A cleared screen belongs to no cue, so it gets the stamp that matches none.
            m_current.cueTime = subtitle.num_rects > 0 ? qint64(packet.time) : -1;
            m_current.endTime = hide > 0 ? qint64(now) + hide : -1;
        }
        display(show, hide);
        // Possible here because the text and bitmaps were copied out; each subtitle decoded must
        // be freed once, on the skipping path as well.
        avsubtitle_free(&subtitle);
    }
}

// Plain text does not say how it is encoded, so the codec from the settings decides. Without one
// the text is empty.
QString PlayerSubtitlesCompanion::rawDataToString(const QByteArray& data) const {
    QTextCodec* codec = Settings::instance()->subtitlesTextCodec();
    return codec ? codec->toUnicode(data) : QString();
}

// Reads a whole subtitle file and hands its cues to the injector under m_pid, from where the loop
// fetches them like those of the stream. Each way out after avformat_network_init() must call its
// counterpart.
void PlayerSubtitlesCompanion::parseExternalSource(const QUrl& url) {
    if (url.isEmpty() || !m_injector)
        return;
    const QString scheme = url.scheme();
    // A local file only for a local play request: a manifest from a server does not choose local paths.
    const bool local = scheme == QLatin1String("file") && m_injector->originalUrl().isLocalFile();
    if (!local && scheme != QLatin1String("http")) {
        KLOG(Error, Subtitles) << "unsupported external subtitle source" << quoted(url);
        return;
    }
    if (m_stop)
        return;
    avformat_network_init();
    // Allocated here rather than by avformat_open_input(), because the interrupt callback has to
    // be set before the opening starts to block.
    AVFormatContext* input = avformat_alloc_context();
    if (!input) {
        avformat_network_deinit();
        return;
    }
    input->interrupt_callback.callback = interruptOnStop;
    input->interrupt_callback.opaque = &m_stop;
    AVDictionary* options = nullptr;
    // Also binds whatever the opened file refers to: a local source may open files and nothing
    // else, a remote one only http over tcp.
    av_dict_set(&options, "protocol_whitelist", local ? "file" : "http,tcp", 0);
    // The prefix keeps a path with a colon in it from being taken for a protocol name.
    const QByteArray name = local ? ("file:" + url.toLocalFile().toLocal8Bit()) : url.toEncoded();
    const int opened = avformat_open_input(&input, name.constData(), nullptr, &options);
    av_dict_free(&options);
    // On failure avformat_open_input() has already freed the context, so only the network is left
    // to close. The later exits must close the input as well.
    if (opened < 0) {
        KLOG(Warning, Subtitles) << "avformat_open_input failed to open" << quoted(url) << "with error code" << opened;
        avformat_network_deinit();
        return;
    }
    const int found = avformat_find_stream_info(input, nullptr);
    if (found < 0) {
        KLOG(Warning, Subtitles) << "avformat_find_stream_info failed with error code" << found;
        avformat_close_input(&input);
        avformat_network_deinit();
        return;
    }
    int index = -1;
    // The decoder is already open, so only a stream of its codec will do. Plain text has no
    // context and finds none.
    for (unsigned i = 0; m_context && i < input->nb_streams; ++i) {
        if (input->streams[i]->codecpar->codec_id == m_context->codec_id) {
            index = int(i);
            break;
        }
    }
    if (index < 0) {
        KLOG(Error, Subtitles) << "failed to find stream with codec" << codecTypeToString(m_codecType);
        avformat_close_input(&input);
        avformat_network_deinit();
        return;
    }
    // The stored cues are dropped only once a matching stream is found, so a source that cannot be
    // opened leaves them alone.
    m_injector->clearSubtitleMap(true);
    SubtitlePackets packets;
    // Given m_stop, so that a stop can end a long read; what was collected by then is still handed
    // over below.
    readSubtitleCues(input, index, &m_stop, packets);
    avformat_close_input(&input);
    avformat_network_deinit();
    KLOG(Info, Subtitles) << "finished subtitle parsing. size = " << packets.size() << "pid" << m_pid;
    m_injector->pushSubtitleMap(m_pid, packets);
}

} // namespace Kestrel
