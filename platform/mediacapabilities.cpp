// The media capabilities of SysInfo: what the decoders of this platform accept.
#include <kestrel/stb.h>
#include <kestrel/sysinfo.h>

#include "core/log.h"
#include "platform/nexusaudio.h"
#include "platform/nexusplatform.h"
#include "platform/nexusvideo.h"

#include <QMutex>
#include <QMutexLocker>

namespace Kestrel {

namespace {

// Bits tested in the value of stb_get_features(); a row of the audio table that names one is
// skipped when the bit is clear.
constexpr int kFeatureAac = 0x8000;
constexpr int kFeatureDts = 0x2000;

QMutex g_mimeMutex;
QStringList g_mimeTypes;
// Set once the list is complete. After that the list is never written again, which is what lets
// readers use it without the mutex.
std::atomic<bool> g_mimeTypesFilled{false};

// One line of the audio table: if the decoder accepts at least one codec in `asked`, all of
// `appended` is reported.
struct AudioRow {
    QList<NEXUS_AudioCodec> asked;
    int feature; // 0: always asked
    QList<CodecType> appended;
};

} // namespace

VideoOutputs SysInfo::supportedOutputs() {
    const VideoOutputs outputs = VideoOutputs(Composite) | Hdmi;
    KLOG(Info, Outputs) << "Kestrel video outputs:" << int(outputs);
    return outputs;
}

// The decoders open once for the life of the process: asking before the platform is up would leave them closed.
static bool platformUp(const char* what) {
    if (NexusPlatform::instance()->isInitialized())
        return true;
    KLOG(Warning, Core) << what << "asked before the decoder platform is up: none";
    return false;
}

QList<CodecType> SysInfo::supportedVideoCodecs() {
    if (!platformUp("video codecs"))
        return {};
    return NexusVideo::instance()->supportedVideoCodecs();
}

QList<CodecType> SysInfo::supportedAudioCodecs() {
    // The order of the rows is the order of the returned list.
    static const AudioRow rows[] = {
        {{NEXUS_AudioCodec_eMpeg}, 0, {CodecType_Audio_MPEG1, CodecType_Audio_MPEG2}},
        {{NEXUS_AudioCodec_eMp3}, 0, {CodecType_Audio_MP3}},
        {{NEXUS_AudioCodec_eAac, NEXUS_AudioCodec_eAacPlusAdts}, kFeatureAac, {CodecType_Audio_AAC}},
        {{NEXUS_AudioCodec_eAacLoas, NEXUS_AudioCodec_eAacPlus}, kFeatureAac, {CodecType_Audio_AAC_LATM}},
        {{NEXUS_AudioCodec_eAc3}, 0, {CodecType_Audio_AC3}},
        {{NEXUS_AudioCodec_eAc3Plus}, 0, {CodecType_Audio_EAC3}},
        {{NEXUS_AudioCodec_eDts, NEXUS_AudioCodec_eDtsHd}, kFeatureDts, {CodecType_Audio_DTS}},
        {{NEXUS_AudioCodec_eWmaStd, NEXUS_AudioCodec_eWmaStdTs, NEXUS_AudioCodec_eWmaPro}, 0, {CodecType_Audio_WMA}},
        {{NEXUS_AudioCodec_eVorbis}, 0, {CodecType_Audio_Vorbis}},
        {{NEXUS_AudioCodec_eFlac}, 0, {CodecType_Audio_FLAC}},
    };
    // Has to come before NexusAudio::instance(), whose constructor opens the decoders.
    if (!platformUp("audio codecs"))
        return {};
    // The failure value -2 has every feature bit: a box without a serial number still offers AAC and DTS.
    const int features = stb_get_features();
    // Ask the decoders the audio service holds for good; a second open of decoder 0 would fail.
    const NexusAudio* audio = NexusAudio::instance();
    QList<CodecType> codecs;
    for (const AudioRow& row : rows) {
        // With features 0x2000 the two AAC rows are skipped and DTS is asked; rows with feature 0
        // pass whatever the value is.
        if (row.feature && !(features & row.feature))
            continue;
        for (NEXUS_AudioCodec codec : row.asked) {
            // The MPEG1 in the pair is only a filler: supportedCodecs() hands it back when the
            // decoder accepts `codec`, and here just the emptiness of the answer matters.
            if (!audio->supportedCodecs({qMakePair(CodecType_Audio_MPEG1, codec)}).isEmpty()) {
                codecs << row.appended;
                // A second accepted codec of the same row would append the row's types again.
                break;
            }
        }
    }
    return codecs;
}

QStringList SysInfo::supportedMimeTypes() {
    // The acquire load pairs with the release store below, so a thread that sees true also sees
    // the whole list and skips the mutex.
    if (!g_mimeTypesFilled.load(std::memory_order_acquire)) {
        QMutexLocker lock(&g_mimeMutex);
        // Asked again under the mutex, because another thread may have filled the list while this
        // one waited. The mutex already gives the ordering, so a relaxed load will do.
        if (!g_mimeTypesFilled.load(std::memory_order_relaxed)) {
            g_mimeTypes = QStringList{"video/3gpp",
                                      "video/3gpp2",
                                      "video/mp4",
                                      "video/mpeg",
                                      "video/ogg",
                                      "video/quicktime",
                                      "audio/3gpp",
                                      "audio/3gpp2",
                                      "audio/mp4",
                                      "audio/mpeg",
                                      "audio/mp3",
                                      "audio/ogg",
                                      "audio/quicktime",
                                      "application/vnd.apple.mpegurl",
                                      "application/x-mpegurl",
                                      "application/mp4"};
            g_mimeTypesFilled.store(true, std::memory_order_release);
            // The list is final from here on, so logging need not keep other threads waiting.
            lock.unlock();
            KLOG(Debug, Core) << "Supported MIME types:" << g_mimeTypes;
        }
    }
    return g_mimeTypes;
}

bool SysInfo::isMimeTypeSupported(const QString& mimeType) {
    // The entries are all lower case, so "Video/MP4" is found. The whole string must match: a type
    // followed by parameters, such as "video/mp4; codecs=...", is not.
    return supportedMimeTypes().contains(mimeType.toLower());
}

} // namespace Kestrel
