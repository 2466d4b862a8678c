/*
 * Drives the shared video decoder through one play: start() opens the input, attaches the
 * callbacks and starts the hardware, and stop() undoes this. Decoder callbacks go through
 * CallbackRelay to onDecoderCallback(), which turns them into videoEvent() signals. A timer runs
 * poll() while playing, to keep the time stamp of the shown picture fresh in m_lastPts.
 * Separately, static functions work out where a picture sits in its window for an aspect mode and
 * hand the result to the video windows.
 */
#include "player/playervideocompanion.h"

#include "core/log.h"
#include "core/timestamp33.h"
#include "injectors/ts/pesheader.h"
#include "kestrel/settings.h"
#include "platform/nexusplatform.h"
#include "platform/nexusvideo.h"

#include <nexus_video_decoder.h>

namespace Kestrel {

namespace {

// Written into each callback's param by setCallbacks() and handed back as `what`, by which
// onDecoderCallback() tells the sources apart.
enum DecoderCallback : int {
    Callback_FirstPts = 1,
    Callback_FirstPtsPassed = 2,
    Callback_FifoEmpty = 3,
    Callback_SourceChanged = 4,
};

constexpr unsigned kVideoStreamId = Ts::kDecoderVideoStreamId;
constexpr unsigned kVideoPlaypump = 0;

struct VideoCodecRow {
    CodecType type;
    NEXUS_VideoCodec codec;
};

constexpr VideoCodecRow kVideoCodecs[] = {
    {CodecType_Video_MPEG1, NEXUS_VideoCodec_eMpeg1},
    {CodecType_Video_MPEG2, NEXUS_VideoCodec_eMpeg2},
    {CodecType_Video_MPEG4Part2, NEXUS_VideoCodec_eMpeg4Part2},
    {CodecType_Video_H264, NEXUS_VideoCodec_eH264},
    {CodecType_Video_VC1, NEXUS_VideoCodec_eVc1},
    {CodecType_Video_MJPEG, NEXUS_VideoCodec_eMotionJpeg},
    {CodecType_Video_H263, NEXUS_VideoCodec_eH263},
    {CodecType_Video_VP6, NEXUS_VideoCodec_eVp6},
    {CodecType_Video_HEVC, NEXUS_VideoCodec_eH265},
};

// A codec without a row in the table gives eUnknown, which start() refuses before it has opened
// anything.
NEXUS_VideoCodec nexusVideoCodec(CodecType type) {
    for (const VideoCodecRow& row : kVideoCodecs) {
        if (row.type == type)
            return row.codec;
    }
    return NEXUS_VideoCodec_eUnknown;
}

} // namespace

PlayerVideoCompanion::PlayerVideoCompanion(QObject* parent)
    : DecoderCompanion(parent) {
    m_context = CallbackRelay::add(this);
    m_poll.setInterval(kPtsPollMs);
    connect(&m_poll, &QTimer::timeout, this, &PlayerVideoCompanion::poll);
}

PlayerVideoCompanion::~PlayerVideoCompanion() {
    // Stopping comes first because it detaches the decoder's callbacks, which carry m_context; the
    // context is given up after that.
    stop();
    CallbackRelay::forget(m_context);
}

void PlayerVideoCompanion::callback(void* context, int what) {
    // The receiver is named by a string, so renaming the slot means changing this text too; the
    // compiler will not notice a mismatch.
    CallbackRelay::post(context, "onDecoderCallback", what);
}

void PlayerVideoCompanion::setCallbacks(bool on) {
    // Without a decoder there is nothing to attach to, and the call quietly does nothing.
    NEXUS_VideoDecoderHandle decoder = NexusVideo::instance()->decoder();
    if (!decoder)
        return;
    NEXUS_VideoDecoderSettings settings;
    // The current settings are read first and written back as a whole, so that the ones not
    // touched here keep their values.
    NEXUS_VideoDecoder_GetSettings(decoder, &settings);
    const auto set = [&](NEXUS_CallbackDesc& desc, int what) {
        desc.callback = on ? &PlayerVideoCompanion::callback : nullptr;
        desc.context = on ? m_context : nullptr;
        desc.param = what;
    };
    set(settings.firstPts, Callback_FirstPts);
    set(settings.firstPtsPassed, Callback_FirstPtsPassed);
    set(settings.fifoEmpty, Callback_FifoEmpty);
    set(settings.sourceChanged, Callback_SourceChanged);
    if (NEXUS_VideoDecoder_SetSettings(decoder, &settings) != NEXUS_SUCCESS)
        KLOG(Warning, Video) << "cannot set the video decoder's callbacks";
}

bool PlayerVideoCompanion::start(NexusDecoderPipeline* pipeline, CodecType codec, qint64 firstShownPts) {
    NexusVideo* video = NexusVideo::instance();
    const NEXUS_VideoCodec nexusCodec = nexusVideoCodec(codec);
    if (nexusCodec == NEXUS_VideoCodec_eUnknown) {
        KLOG(Error, Video) << "no video decoder for" << codecTypeToString(codec);
        return false;
    }
    // Past this point the input is open, and a later failure in this method has to close it again.
    if (!pipeline || !openInput(kVideoPlaypump, pipeline, kVideoStreamId))
        return false;
    if (!video->enableOutputWindow())
        KLOG(Warning, Video) << "no video window: decoding without showing";
    // Attached before the decoder starts, so that its first picture cannot go by unreported.
    setCallbacks(true);
    NEXUS_VideoDecoderStartSettings settings;
    NEXUS_VideoDecoder_GetDefaultStartSettings(&settings);
    settings.codec = nexusCodec;
    settings.pidChannel = pidChannel();
    settings.stcChannel = stcHandle();
    settings.firstShownPts = firstShownPts;
    if (!video->start(&settings)) {
        // setStarted(true) has not run yet, so stop() would return at once and clean up nothing;
        // the steps are undone here instead.
        setCallbacks(false);
        closeInput();
        return false;
    }
    m_codec = codec;
    m_firstPictureShown = false;
    m_lastPts = -1;
    setStarted(true);
    // A pause set before the start is respected: the timer then stays off until setPaused(false).
    if (!m_paused)
        m_poll.start();
    KLOG(Info, Video) << "video decoder started for" << codecTypeToString(codec);
    return true;
}

void PlayerVideoCompanion::stop() {
    // Makes a second call harmless, including the destructor's after an explicit stop, and keeps
    // DecodingStopped from being emitted twice.
    if (!isStarted())
        return;
    m_poll.stop();
    NexusVideo* video = NexusVideo::instance();
    setCallbacks(false);
    video->stop();
    poll(); // the picture left on screen, which nothing replaces now
    closeInput();
    // The decoder stays muted until the next play's first picture, when onDecoderCallback()
    // unmutes it.
    video->muteVideoDecoder(true);
    emit videoEvent(VideoEvent(VideoEvent::DecodingStopped));
}

void PlayerVideoCompanion::setPaused(bool paused) {
    // Remembered even when nothing is started, since start() reads it to decide about the timer.
    m_paused = paused;
    if (paused)
        m_poll.stop();
    else if (isStarted() && !m_poll.isActive())
        m_poll.start();
}

void PlayerVideoCompanion::flush() {
    flushInput();
    NexusVideo::instance()->flush();
    // Lets the next FirstPtsPassed callback through as a first picture, which emits
    // FirstPictureDisplayed again after a seek or other flush.
    m_firstPictureShown = false;
    m_lastPts = -1; // the next picture sets it, from the injector's time stamps again
}

void PlayerVideoCompanion::onDecoderCallback(int what) {
    // A callback relayed before stop() may arrive after it; it belongs to a finished play and is
    // dropped.
    if (!isStarted())
        return;
    switch (what) {
    case Callback_FirstPts:
        emit videoEvent(VideoEvent(VideoEvent::DecodingStarted));
        break;
    case Callback_FirstPtsPassed:
        // Taken once per start or flush; repeats are ignored until the flag is cleared.
        if (!m_firstPictureShown) {
            m_firstPictureShown = true;
            NexusVideo::instance()->muteVideoDecoder(false);
            // Read before the event is emitted, because the event carries m_lastPts, which start()
            // and flush() reset to -1.
            poll();
            emit videoEvent(VideoEvent(VideoEvent::FirstPictureDisplayed, m_lastPts));
        }
        break;
    case Callback_FifoEmpty:
        emit videoEvent(VideoEvent(VideoEvent::BufferEmpty));
        break;
    case Callback_SourceChanged:
        emit videoEvent(VideoEvent(VideoEvent::CodecChanged, m_codec));
        break;
    default:
        break;
    }
}

void PlayerVideoCompanion::poll() {
    NEXUS_VideoDecoderStatus status;
    // Without a valid time stamp the previous value stays, so lastPts() does not jump back to -1
    // in the middle of a play.
    if (!NexusVideo::instance()->status(&status) || !status.ptsValid)
        return;
    // The injector's newest stamp comes first: a picture shown before it had written one would otherwise keep a
    // wrong 33rd bit for good, each look completing against the one before.
    const qint64 written = m_reference ? m_reference() : -1;
    // With no reference function set, or a negative answer from it, the last completed stamp
    // serves as the reference. That may itself still be -1.
    const qint64 reference = written >= 0 ? written : qint64(m_lastPts);
    m_lastPts = Timestamp33::complete32(qint64(status.pts), reference);
}

bool PlayerVideoCompanion::videoTrackInfo(TrackInfo& info) const {
    NEXUS_VideoDecoderStatus status;
    // Besides this object's own flag, the decoder itself must report that it is started; otherwise
    // `info` is left untouched.
    if (!isStarted() || !NexusVideo::instance()->status(&status) || !status.started)
        return false;
    info = TrackInfo();
    info.codecType = m_codec;
    info.width = int(status.sourceWidth);
    info.height = int(status.sourceHeight);
    return true;
}

bool PlayerVideoCompanion::isDrained() const {
    // Data still waiting in the input would reach the decoder later, so its counters say nothing
    // final until the input is empty.
    if (!isInputEmpty())
        return false;
    NEXUS_VideoDecoderStatus status;
    // A status that cannot be read counts as drained, so that waiting for the end cannot hang on
    // it. Otherwise each decoded picture must have been shown or dropped: with 100 decoded, 97
    // displayed and 3 dropped is drained, while 96 and 3 is not.
    return !NexusVideo::instance()->status(&status) ||
           (status.fifoDepth == 0 && status.numDisplayed + status.numDecodeDrops >= status.numDecoded);
}

} // namespace Kestrel

namespace Kestrel {

// Computes from its arguments alone and touches no hardware. Auto keeps the whole picture and
// shrinks the position; Zoom keeps the whole window and clips the source instead.
PlayerVideoCompanion::PictureGeometry PlayerVideoCompanion::pictureGeometry(PlayerTypes::AspectRatioMode mode,
                                                                            const QRect& window, const QSize& picture,
                                                                            double aspect, double safeX, double safeY) {
    // The starting point is the full window with nothing clipped, which is also the result for the
    // stretched mode and wherever the aspect is not known.
    PictureGeometry geometry{window, QMargins()};
    // Also keeps the aspect computed next from dividing by a zero height.
    if (window.isEmpty())
        return geometry;
    const double windowAspect = double(window.width()) / window.height();
    switch (mode) {
    case PlayerTypes::Aspect_4x3Safe: {
        // For a 1920x1080 window and scales of 0.9 this gives 1728x972, centred in the window.
        const QSize size(qRound(window.width() * safeX), qRound(window.height() * safeY));
        geometry.position = QRect(QPoint(), size);
        geometry.position.moveCenter(window.center());
        break;
    }
    case PlayerTypes::Aspect_Auto:
        if (aspect <= 0)
            break;
        if (aspect > windowAspect) { // letter box
            // An aspect of 2.4 in a 1920x1080 window gives a height of 800, and the top moves down
            // by (1080 - 800) / 2 = 140.
            geometry.position.setHeight(qRound(window.width() / aspect));
            geometry.position.moveTop(window.top() + (window.height() - geometry.position.height()) / 2);
        } else { // pillar box
            // A 4:3 picture in a 1920x1080 window becomes 1440 wide and starts 240 from the left.
            // Equal aspects come here too and leave the window as it is.
            geometry.position.setWidth(qRound(window.height() * aspect));
            geometry.position.moveLeft(window.left() + (window.width() - geometry.position.width()) / 2);
        }
        break;
    case PlayerTypes::Aspect_Zoom:
        if (aspect <= 0 || picture.isEmpty())
            break;
        if (aspect > windowAspect) { // too wide: the sides go
            // Counted in picture pixels, for one side: a 1920x800 picture of aspect 2.4 in a 16:9
            // window loses 249 columns left and right, which leaves 1422x800, about 16:9.
            const int cut = qRound(picture.width() * (1.0 - windowAspect / aspect) / 2);
            geometry.sourceClip = QMargins(cut, 0, cut, 0);
        } else {
            // A 720x576 picture shown as 4:3 in a 16:9 window loses 576 * 0.25 / 2 = 72 lines at
            // the top and at the bottom.
            const int cut = qRound(picture.height() * (1.0 - aspect / windowAspect) / 2);
            geometry.sourceClip = QMargins(0, cut, 0, cut);
        }
        break;
    default: // Full: stretched
        break;
    }
    return geometry;
}

bool PlayerVideoCompanion::applyAspectRatio(PlayerTypes::AspectRatioMode mode, const QRect& window) {
    NexusPlatform* platform = NexusPlatform::instance();
    if (!platform->displayHandleHD()) {
        KLOG(Warning, Video) << "no HD display for the aspect ratio";
        return false;
    }
    const QRect area =
        window.isEmpty() ? QRect(QPoint(), NexusVideo::displaySize(platform->displayHandleHD())) : window;
    QSize picture;
    double aspect = 0;
    // With an aspect of 0, Auto and Zoom fall back to the full window, so the mode can be applied
    // before a picture format is known.
    if (!NexusVideo::instance()->pictureFormat(&picture, &aspect))
        aspect = 0;
    Settings* settings = Settings::instance();
    const double safeX = settings->value(QStringLiteral("output.aspect_ratio.4x3safe.scale.x")).toDouble();
    const double safeY = settings->value(QStringLiteral("output.aspect_ratio.4x3safe.scale.y")).toDouble();
    // A scale that is missing or not a number reads as 0 and is replaced by 1.0; passed on as it
    // is, it would shrink the picture to nothing.
    const PictureGeometry geometry =
        pictureGeometry(mode, area, picture, aspect, safeX > 0 ? safeX : 1.0, safeY > 0 ? safeY : 1.0);
    KLOG(Debug, Video) << "aspect mode" << int(mode) << "places the picture at" << geometry.position;
    return NexusVideo::instance()->setWindowGeometry(geometry.position, geometry.sourceClip);
}

} // namespace Kestrel
