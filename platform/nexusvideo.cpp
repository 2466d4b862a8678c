/*
 * Owns the video decoder and connects it to the HD and SD video windows, which belong to
 * NexusPlatform and are only borrowed here. The decoder is opened at construction and again
 * whenever the platform comes up, and closed just before the platform goes down, so the methods
 * have to cope with a null decoder in between. A picture needs both start, which runs the decoder,
 * and enableOutputWindow, which connects it; setWindowGeometry works on the platform's windows
 * whether or not they are connected.
 */
#include "platform/nexusvideo.h"

#include "core/log.h"
#include "platform/nexusdiagnostics.h"
#include "platform/nexusplatform.h"
#include "platform/permanentinstance.h"

#include <algorithm>

namespace Kestrel {

namespace {

PermanentInstance<NexusVideo> g_instance;

constexpr unsigned kWindowMinimumSourceLines = 32;

struct CodecRow {
    NEXUS_VideoCodec platform;
    CodecType codec;
};
// supportedVideoCodecs walks this table, so the row order is the order of its result, and a codec
// without a row is not reported.
const CodecRow kCodecs[] = {
    {NEXUS_VideoCodec_eMpeg1, CodecType_Video_MPEG1},
    {NEXUS_VideoCodec_eMpeg2, CodecType_Video_MPEG2},
    {NEXUS_VideoCodec_eMpeg4Part2, CodecType_Video_MPEG4Part2},
    {NEXUS_VideoCodec_eH263, CodecType_Video_H263},
    {NEXUS_VideoCodec_eH264, CodecType_Video_H264},
    {NEXUS_VideoCodec_eVc1, CodecType_Video_VC1},
    {NEXUS_VideoCodec_eVp6, CodecType_Video_VP6},
    {NEXUS_VideoCodec_eMotionJpeg, CodecType_Video_MJPEG},
};

} // namespace

NexusVideo* NexusVideo::instance() {
    return g_instance.get([] { return new NexusVideo; });
}

NexusVideo::NexusVideo() {
    // If the platform is already up, its cameUp has gone by, so the first open cannot wait for the
    // signal.
    open();
    // Nexus closes the decoder and the windows with the platform: handles kept past that reach freed objects.
    NexusPlatform* platform = NexusPlatform::instance();
    // Neither connection names a receiver object, so the lambdas run directly in the emitting
    // thread: release has finished before term closes the platform.
    QObject::connect(platform, &NexusPlatform::goingDown, [this] { release(); });
    QObject::connect(platform, &NexusPlatform::cameUp, [this] { open(); });
}

// Does nothing while a decoder is held, so both the constructor and cameUp can call it. A failed
// open leaves the handle null, and the next cameUp tries again.
void NexusVideo::open() {
    if (m_decoder)
        return;
    m_decoder = NEXUS_VideoDecoder_Open(0, nullptr);
    if (!m_decoder) {
        KLOG(Critical, Video) << "Failed to open video decoder. Can't play video !!!";
        return;
    }
    NEXUS_VideoDecoderSettings settings;
    NEXUS_VideoDecoder_GetSettings(m_decoder, &settings);
    // Keep the last picture on screen until the next stream's first one is ready.
    settings.channelChangeMode = NEXUS_VideoDecoderChannelChangeMode_eHoldUntilFirstPicture;
    NEXUS_VideoDecoder_SetSettings(m_decoder, &settings);
}

NexusVideo::~NexusVideo() {
    release();
}

void NexusVideo::release() {
    // Comes before the close because it needs the decoder's connector, and no window may keep an
    // input whose decoder is gone.
    disableOutputWindow();
    if (m_decoder)
        NEXUS_VideoDecoder_Close(m_decoder);
    m_decoder = nullptr;
}

// A decoder that is already running counts as success, but the settings passed in are then
// ignored; a new stream needs stop first.
bool NexusVideo::start(NEXUS_VideoDecoderStartSettings* settings) {
    if (!m_decoder) {
        KLOG(Error, Video) << "Video decoder was not opened.";
        return false;
    }
    NEXUS_VideoDecoderStatus status{};
    if (const NEXUS_Error e = NEXUS_VideoDecoder_GetStatus(m_decoder, &status)) {
        KLOG(Error, Video) << "NEXUS_VideoDecoder_GetStatus() failed:" << nexusErrorToString(e);
        return false;
    }
    if (status.started) {
        KLOG(Warning, Video) << "Video decoder already started.";
        return true;
    }
    if (const NEXUS_Error e = NEXUS_VideoDecoder_Start(m_decoder, settings)) {
        KLOG(Error, Video) << "NEXUS_VideoDecoder_Start() failed:" << nexusErrorToString(e);
        return false;
    }
    return true;
}

void NexusVideo::stop() {
    if (!m_decoder) {
        KLOG(Error, Video) << "Video decoder was not opened.";
        return;
    }
    NEXUS_VideoDecoderStatus status{};
    // A failed query reads as not started, so no stop is issued then.
    if (NEXUS_VideoDecoder_GetStatus(m_decoder, &status) != NEXUS_SUCCESS)
        status = NEXUS_VideoDecoderStatus{};
    if (status.started)
        NEXUS_VideoDecoder_Stop(m_decoder);
}

void NexusVideo::flush() {
    if (m_decoder)
        NEXUS_VideoDecoder_Flush(m_decoder);
}

bool NexusVideo::status(NEXUS_VideoDecoderStatus* out) const {
    if (!m_decoder) {
        KLOG(Error, Video) << "Video decoder was not opened.";
        return false;
    }
    if (!out)
        return false;
    *out = NEXUS_VideoDecoderStatus{};
    // The output was cleared just before, so values from an earlier call cannot pass for fresh
    // ones when this fails.
    if (const NEXUS_Error e = NEXUS_VideoDecoder_GetStatus(m_decoder, out)) {
        KLOG(Error, Video) << "NEXUS_VideoDecoder_GetStatus() failed:" << nexusErrorToString(e);
        return false;
    }
    return true;
}

bool NexusVideo::muteVideoDecoder(bool mute) {
    if (!m_decoder)
        return false;
    NEXUS_VideoDecoderSettings settings;
    // Read first, so that the channel-change mode set in open survives the mute.
    NEXUS_VideoDecoder_GetSettings(m_decoder, &settings);
    settings.mute = mute;
    if (const NEXUS_Error e = NEXUS_VideoDecoder_SetSettings(m_decoder, &settings)) {
        KLOG(Error, Video) << "Failed to apply NEXUS_VideoDecoderSettings:" << nexusErrorToString(e);
        return false;
    }
    return true;
}

// The decoder must be open, since its connector is taken without a check. A failure undoes both
// windows, not just this one: if SD fails after HD was connected, HD is disconnected too.
bool NexusVideo::connectWindow(NEXUS_VideoWindowHandle window, const char* failureText) {
    if (const NEXUS_Error e = NEXUS_VideoWindow_AddInput(window, NEXUS_VideoDecoder_GetConnector(m_decoder))) {
        KLOG(Error, Video) << failureText << nexusErrorToString(e);
        disableOutputWindow();
        return false;
    }
    return true;
}

// Reads the format the display has now, so the result follows mode changes. Formats not listed,
// the 1080-line ones among them, count as 1920 by 1080.
QSize NexusVideo::displaySize(NEXUS_DisplayHandle display) {
    NEXUS_DisplaySettings settings;
    NEXUS_Display_GetSettings(display, &settings);
    switch (settings.format) {
    case NEXUS_VideoFormat_eNtsc:
    case NEXUS_VideoFormat_ePalM:
    case NEXUS_VideoFormat_e480p:
        return {720, 480};
    case NEXUS_VideoFormat_ePal:
    case NEXUS_VideoFormat_e576p:
        return {720, 576};
    case NEXUS_VideoFormat_e720p:
    case NEXUS_VideoFormat_e720p50hz:
        return {1280, 720};
    default:
        return {1920, 1080};
    }
}

namespace {

// A negative width or height becomes 0; cast directly, -1 would turn into 65535. The position
// keeps its sign, so a window may begin left of or above the screen.
NEXUS_Rect toNexusRect(const QRect& rect) {
    return {int16_t(rect.x()), int16_t(rect.y()), uint16_t(std::max(rect.width(), 0)),
            uint16_t(std::max(rect.height(), 0))};
}

} // namespace

// The position is in pixels of the HD display. The HD window decides the result; the SD window
// follows with a scaled copy, and its refusal is only logged.
bool NexusVideo::setWindowGeometry(const QRect& position, const QMargins& sourceClip) {
    NexusPlatform* platform = NexusPlatform::instance();
    NEXUS_VideoWindowHandle hd = platform->videoWindowHandleHD();
    if (!hd) {
        KLOG(Warning, Video) << "no HD video window to place the picture in";
        return false;
    }
    auto apply = [&](NEXUS_VideoWindowHandle window, const QRect& rect) {
        NEXUS_VideoWindowSettings settings;
        NEXUS_VideoWindow_GetSettings(window, &settings);
        settings.position = toNexusRect(rect);
        // The clip applies to the source picture, which both windows share, so unlike the position
        // it is not scaled for SD. Negative margins count as 0.
        settings.sourceClip.left = unsigned(std::max(sourceClip.left(), 0));
        settings.sourceClip.right = unsigned(std::max(sourceClip.right(), 0));
        settings.sourceClip.top = unsigned(std::max(sourceClip.top(), 0));
        settings.sourceClip.bottom = unsigned(std::max(sourceClip.bottom(), 0));
        return NEXUS_VideoWindow_SetSettings(window, &settings);
    };
    const NEXUS_Error error = apply(hd, position);
    if (error != NEXUS_SUCCESS) {
        KLOG(Warning, Video) << "the HD video window refused the place" << position << "error" << error;
        return false;
    }
    NEXUS_VideoWindowHandle sd = platform->videoWindowHandleSD();
    if (sd && platform->displayHandleHD() && platform->displayHandleSD()) {
        const QSize from = displaySize(platform->displayHandleHD());
        const QSize to = displaySize(platform->displayHandleSD());
        const double sx = double(to.width()) / from.width();
        const double sy = double(to.height()) / from.height();
        // From 1920x1080 to 720x576 the factors are 0.375 and 0.533, so a window at 960,540 of
        // size 960x540 lands at 360,288 with size 360x288.
        const QRect scaled(qRound(position.x() * sx), qRound(position.y() * sy), qRound(position.width() * sx),
                           qRound(position.height() * sy));
        if (apply(sd, scaled) != NEXUS_SUCCESS)
            KLOG(Warning, Video) << "the SD video window refused the place" << scaled;
    }
    return true;
}

bool NexusVideo::pictureFormat(QSize* size, double* aspect) const {
    NEXUS_VideoDecoderStreamInformation info;
    // Until the stream information is valid and has both sizes, the outputs stay untouched; a zero
    // height would also break the division below.
    if (!m_decoder || NEXUS_VideoDecoder_GetStreamInformation(m_decoder, &info) != NEXUS_SUCCESS || !info.valid ||
        !info.sourceHorizontalSize || !info.sourceVerticalSize)
        return false;
    *size = QSize(int(info.sourceHorizontalSize), int(info.sourceVerticalSize));
    // A stream without a sample aspect ratio is taken to have square pixels. With 720x576 and
    // 64:45 the aspect is 1.422 * 720 / 576 = 1.78; without the ratio it is 1.25.
    const double sar = info.sampleAspectRatioX && info.sampleAspectRatioY
                           ? double(info.sampleAspectRatioX) / info.sampleAspectRatioY
                           : 1.0;
    *aspect = sar * info.sourceHorizontalSize / info.sourceVerticalSize;
    return true;
}

bool NexusVideo::enableOutputWindow() {
    if (!m_decoder) {
        KLOG(Error, Video) << "Video decoder was not opened.";
        return false;
    }
    // Every failure below leaves both handles null, so a handle that is set means an earlier call
    // connected the windows.
    if (m_windowHD || m_windowSD)
        return true;
    if (!checkDisplay())
        return false;
    NexusPlatform* platform = NexusPlatform::instance();
    m_windowHD = platform->videoWindowHandleHD();
    if (!m_windowHD) {
        KLOG(Error, Video) << "No HD video window";
        return false;
    }
    NEXUS_VideoWindowSettings windowSettings;
    NEXUS_VideoWindow_GetSettings(m_windowHD, &windowSettings);
    windowSettings.forceFullScreenBuffers = true;
    windowSettings.minimumSourceLines = kWindowMinimumSourceLines;
    windowSettings.letterboxDetection = false;
    // A refused setting here or below is only logged; the window is still connected.
    KNEXUS_CHECK(Warning, Core, NEXUS_VideoWindow_SetSettings(m_windowHD, &windowSettings),
                 "NEXUS_VideoWindow_SetSettings(m_windowHD, &windowSettings)");
    NEXUS_VideoWindowMadSettings madSettings;
    NEXUS_VideoWindow_GetMadSettings(m_windowHD, &madSettings);
    madSettings.deinterlace = true;
    KNEXUS_CHECK(Warning, Core, NEXUS_VideoWindow_SetMadSettings(m_windowHD, &madSettings),
                 "NEXUS_VideoWindow_SetMadSettings(m_windowHD,&madSettings)");
    if (!connectWindow(m_windowHD, "NEXUS_VideoWindow_AddInput(HD) failed:"))
        return false;
    // A box without an SD display plays on HD alone.
    m_windowSD = platform->videoWindowHandleSD();
    if (m_windowSD && !connectWindow(m_windowSD, "NEXUS_VideoWindow_AddInput(SD) failed:"))
        return false;
    return true;
}

// Also cleans up after a half-made connection. The windows drop their inputs first, then the
// decoder's connector is shut down, when neither window uses it any more. The windows themselves
// stay open because the platform owns them; only the borrowed handles are cleared.
bool NexusVideo::disableOutputWindow() {
    for (NEXUS_VideoWindowHandle* window : {&m_windowHD, &m_windowSD}) {
        if (*window) {
            NEXUS_VideoWindow_RemoveAllInputs(*window);
            *window = nullptr;
        }
    }
    if (m_decoder)
        NEXUS_VideoInput_Shutdown(NEXUS_VideoDecoder_GetConnector(m_decoder));
    return true;
}

// Returns thousandths of a frame per second, with the enum value as the index: 1 gives 23976 and 4
// gives 29970. Zero, negative values and those from 14 up give -1, so new enum values need a new
// entry in the right place.
int NexusVideo::nexusFrameRateToInt(NEXUS_VideoFrameRate rate) {
    static const int rates[] = {-1,    23976, 24000, 25000, 29970, 30000, 50000,
                                59940, 60000, 14985, 7493,  10000, 15000, 20000};
    const int value = int(rate);
    return value > 0 && value < int(sizeof rates / sizeof *rates) ? rates[value] : -1;
}

bool NexusVideo::checkDisplay() {
    if (NexusPlatform::instance()->displayHandleHD())
        return true;
    KLOG(Error, Video) << "Failed to get display handler !!!";
    return false;
}

// An empty list can also mean that the decoder is not open, so the answer counts only while the
// platform is up.
QList<CodecType> NexusVideo::supportedVideoCodecs() {
    QList<CodecType> codecs;
    if (!m_decoder)
        return codecs;
    for (const CodecRow& row : kCodecs) {
        // Reset for each row, so a failed query leaves that codec out instead of repeating the
        // previous answer.
        bool supported = false;
        NEXUS_VideoDecoder_IsCodecSupported(m_decoder, row.platform, &supported);
        if (supported)
            codecs << row.codec;
    }
    return codecs;
}

} // namespace Kestrel
