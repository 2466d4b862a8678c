/*
 * Switches the box's video outputs, sets their modes and aspect ratio and reports the HDMI state,
 * all through the platform object and its Nexus handles. The work hangs on being attached, which
 * follows the platform: attaching installs the hotplug callback and switches outputs on, detaching
 * remembers which were on and marks them off. The enabled set records what was asked for; content
 * protection may hold the analogue outputs dark while they stay in that set.
 */
#include "platform/nexusoutputsimpl.h"

#include <kestrel/sysinfo.h>

#include "core/log.h"
#include "platform/nexusdiagnostics.h"
#include "platform/nexusplatform.h"
#include "platform/outputsimpl_p.h"

namespace Kestrel {

namespace {

class NexusOutputsImplPrivate : public OutputsImplPrivate {};

// Asks the platform each time instead of keeping the handle, which may differ after the platform
// went down and came back. It can be null, so callers check it.
NEXUS_HdmiOutputHandle firstHdmiOutput() {
    NEXUS_PlatformConfiguration configuration;
    NEXUS_Platform_GetConfiguration(&configuration);
    return configuration.outputs.hdmi[0];
}

// The receiver's status; a failed or impossible query reads as nothing connected.
bool readHdmiStatus(NEXUS_HdmiOutputStatus* status) {
    *status = NEXUS_HdmiOutputStatus{};
    NEXUS_HdmiOutputHandle hdmi = firstHdmiOutput();
    if (hdmi && NEXUS_HdmiOutput_GetStatus(hdmi, status) == NEXUS_SUCCESS)
        return true;
    *status = NEXUS_HdmiOutputStatus{};
    // Cleared a second time because the failed query may have written part of the structure.
    return false;
}

} // namespace

NexusOutputsImpl::NexusOutputsImpl(QObject* parent)
    : OutputsImpl(*new NexusOutputsImplPrivate, parent) {
    NexusPlatform* platform = NexusPlatform::instance();
    // Must come before attach, which switches on just this set; the first attach thus enables
    // whatever the box supports.
    m_outputsOnAttach = SysInfo::supportedOutputs();
    // The platform closes the displays and the HDMI output when it goes down: the outputs follow it down and up.
    connect(platform, &NexusPlatform::goingDown, this, &NexusOutputsImpl::detach, Qt::DirectConnection);
    // A platform that is up already won't announce it again for this object, hence the direct call
    // below.
    connect(platform, &NexusPlatform::cameUp, this, &NexusOutputsImpl::attach);
    if (platform->isInitialized())
        attach();
}

NexusOutputsImpl::~NexusOutputsImpl() {
    if (!m_attached)
        return;
    // Has to run while m_attached is still set, since setOutputsEnabled refuses otherwise.
    setOutputsEnabled(SysInfo::supportedOutputs(), false);
    installHotplugCallback(false); // waits for a callback that runs: none reaches a destroyed object
}

void NexusOutputsImpl::attach() {
    if (m_attached)
        return;
    // Set before the outputs are switched: setOutputsEnabled checks it and would refuse.
    m_attached = true;
    installHotplugCallback(true);
    setOutputsEnabled(m_outputsOnAttach, true);
}

void NexusOutputsImpl::detach() {
    if (!m_attached)
        return;
    // Comes first, while the HDMI output is still open and its settings can be written.
    installHotplugCallback(false);
    m_attached = false;
    // The displays close with the platform and take the outputs off; those that were on come on again with it.
    m_outputsOnAttach = d_ptr->enabledOutputs;
    // Without clearing, the next attach would find these outputs already recorded as on, mask them
    // out and switch nothing.
    d_ptr->enabledOutputs = {};
}

void NexusOutputsImpl::installHotplugCallback(bool install) {
    NEXUS_HdmiOutputHandle hdmi = firstHdmiOutput();
    if (!hdmi)
        return;
    NEXUS_HdmiOutputSettings settings;
    // Read, changed and written back, so that the other HDMI settings keep their values.
    NEXUS_HdmiOutput_GetSettings(hdmi, &settings);
    // The object travels in the pointer-sized context; the integer parameter would cut it on 64-bit.
    settings.hotplugCallback.callback = install ? &NexusOutputsImpl::hotplug_callback : nullptr;
    settings.hotplugCallback.context = install ? this : nullptr;
    settings.hotplugCallback.param = 0;
    NEXUS_HdmiOutput_SetSettings(hdmi, &settings);
}

// Nexus calls a plain function, so the object comes back through the context.
void NexusOutputsImpl::hotplug_callback(void* context, int) {
    if (context)
        static_cast<NexusOutputsImpl*>(context)->emitHdmiEvent();
}

// Reads the status anew, as the callback brings none; if the read fails, listeners get a
// default-made status.
void NexusOutputsImpl::emitHdmiEvent() {
    emit hdmiEvent(hdmiStatus());
}

bool NexusOutputsImpl::setOutputsEnabled(VideoOutputs outputs, bool enable) {
    if (!m_attached) {
        KLOG(Warning, Outputs) << "refusing to switch outputs before Kestrel::init brought the platform up";
        return false;
    }
    outputs &= SysInfo::supportedOutputs();
    // Leaves only outputs whose state changes. With Composite and Hdmi supported and Hdmi on,
    // enabling both leaves Composite; disabling both leaves Hdmi.
    outputs = enable ? (outputs & ~d_ptr->enabledOutputs) : (outputs & d_ptr->enabledOutputs);
    NexusPlatform* platform = NexusPlatform::instance();
    VideoOutputs changed;
    // Protection blocks only switching on; switching off goes through at any time.
    const bool analogue = !enable || d_ptr->analogueOutputsAllowed;
    if (outputs.testFlag(Composite)) {
        // Recorded as enabled even while protection keeps it off: the protection switches it on later.
        if (analogue)
            platform->setEnabledCompositeOutput(enable);
        changed |= Composite;
    }
    if (outputs.testFlag(Component)) {
        if (analogue)
            platform->setEnabledComponentOutput(enable);
        changed |= Component;
    }
    if (outputs.testFlag(Hdmi)) {
        platform->setEnabledHDMIOutput(enable);
        changed |= Hdmi;
    }
    if (enable)
        d_ptr->enabledOutputs |= changed;
    else
        d_ptr->enabledOutputs &= ~changed;
    // Done after each accepted call, even one that changed no output. Its result doesn't affect
    // the return value.
    applyAspectRatio(d_ptr->aspectRatio);
    return true;
}

QMap<VideoOutputs, QList<VideoMode>> NexusOutputsImpl::supportedVideoModes() const {
    const VideoOutputs outputs = SysInfo::supportedOutputs();
    QMap<VideoOutputs, QList<VideoMode>> modes;
    // The keys hold just the supported part of each group, and a group without supported outputs
    // gets no entry.
    const VideoOutputs sd = outputs & VideoOutputs(SdOutputsMask);
    const VideoOutputs hd = outputs & VideoOutputs(HdOutputsMask);
    if (sd)
        modes.insert(sd, {Pal, Ntsc});
    if (hd)
        modes.insert(hd, {Hd480i, Hd480p, Hd576i, Hd576p, Hd720p50, HdCustom, Hd1080i50, Hd1080i, Hd1080p24, Hd1080p25,
                          Hd1080p30, Hd1080p50, Hd1080p});
    return modes;
}

OutputsTypes::HdmiStatus NexusOutputsImpl::hdmiStatus() const {
    NEXUS_HdmiOutputStatus status;
    if (!readHdmiStatus(&status))
        return {};
    using S = OutputsTypes::HdmiStatus;
    // Connection and receiver power come from Nexus; the TV's own power and source are reported as
    // unknown.
    return S(status.connected ? S::HdmiConnected : S::HdmiDisconnected, QByteArray(),
             status.rxPowered ? S::DevicePowered : S::DeviceNotPowered, S::TvPowerUnknown, S::TvSourceUnknown);
}

bool NexusOutputsImpl::setMode(int outputs, VideoMode mode) {
    NexusPlatform* platform = NexusPlatform::instance();
    // One SD bit is enough to choose the SD display, so a mixed set changes that one and not the
    // HD display.
    const bool sd = outputs & SdOutputsMask;
    if (!(sd ? platform->setDisplayModeSD(mode) : platform->setDisplayModeHD(mode))) {
        KLOG(Warning, Outputs) << "display mode" << int(mode) << "not applied to the" << (sd ? "SD" : "HD")
                               << "display";
        return false;
    }
    // Recorded and announced only after the platform took the mode, so a refusal leaves the stored
    // mode as it was. The key is the set exactly as passed in.
    d_ptr->modes.insert(outputs, mode);
    emit modeChanged();
    return true;
}

OutputStereoModes NexusOutputsImpl::supportedStereoModes() const {
    return Stereo2D;
}

bool NexusOutputsImpl::setStereoMode(OutputStereoMode) {
    KLOG(Warning, Outputs) << "Unsupported.";
    return false;
}

OutputStereoMode NexusOutputsImpl::stereoMode() const {
    return Stereo2D;
}

bool NexusOutputsImpl::setStereoDepth(int, bool) {
    KLOG(Warning, Outputs) << "Unsupported.";
    return false;
}

int NexusOutputsImpl::stereoDepth(bool*) const {
    return -1;
}

void NexusOutputsImpl::cecOneTouchPlay() {}

void NexusOutputsImpl::turnTvOff(bool) {}

void NexusOutputsImpl::powerStateNotify(bool) {}

void NexusOutputsImpl::cecEnable(bool) {}

// With protection in force, a connected HDMI receiver is required, powered or not. A failed query
// counts as not connected and so refuses.
bool NexusOutputsImpl::canPlaybackPremiumContent() const {
    if (d_ptr->contentProtectionState == OutputsTypes::ContentProtectionOff)
        return true;
    NEXUS_HdmiOutputStatus status;
    if (readHdmiStatus(&status) && status.connected)
        return true;
    KLOG(Warning, Outputs) << "protected content can't be outputted on SD";
    return false;
}

void NexusOutputsImpl::onContentProtectionChanged() {
    // Taken before the base class handles the change, which may alter the permission; comparing
    // the two avoids switching outputs when it stayed the same.
    const bool before = d_ptr->analogueOutputsAllowed;
    OutputsImpl::onContentProtectionChanged();
    const bool allowed = d_ptr->analogueOutputsAllowed;
    if (allowed == before)
        return;
    NexusPlatform* platform = NexusPlatform::instance();
    // Only outputs recorded as enabled are touched, and the record itself stays. An output asked
    // for during protection therefore comes on here once it is lifted, and one the user switched
    // off stays off.
    if (d_ptr->enabledOutputs.testFlag(Composite))
        platform->setEnabledCompositeOutput(allowed);
    if (d_ptr->enabledOutputs.testFlag(Component))
        platform->setEnabledComponentOutput(allowed);
}

bool NexusOutputsImpl::applyAspectRatio(OutputAspectRatio ratio) {
    NEXUS_DisplayAspectRatio displayRatio;
    switch (ratio) {
    case Ratio4x3Full:
    case Ratio4x3Safe:
        displayRatio = NEXUS_DisplayAspectRatio_e4x3;
        break;
    case Ratio16x9Anamorphic:
        displayRatio = NEXUS_DisplayAspectRatio_e16x9;
        break;
    default:
        KLOG(Warning, Outputs) << "Unsupported output aspect ratio.";
        // Leaves before any display is touched, so an unsupported ratio changes nothing.
        return false;
    }
    NexusPlatform* platform = NexusPlatform::instance();
    int displays = 0;
    int refused = 0;
    for (NEXUS_DisplayHandle display : {platform->displayHandleHD(), platform->displayHandleSD()}) {
        // Either display may be absent; it then counts neither as present nor as refusing.
        if (!display)
            continue;
        ++displays;
        NEXUS_DisplaySettings settings;
        NEXUS_Display_GetSettings(display, &settings);
        settings.aspectRatio = displayRatio;
        const NEXUS_Error result = NEXUS_Display_SetSettings(display, &settings);
        KNEXUS_CHECK(Warning, Core, result, "NEXUS_Display_SetSettings(display, &settings)");
        if (result != NEXUS_SUCCESS)
            ++refused;
    }
    // One refusal stays a warning; a ratio that no display took was not applied.
    return displays == 0 || refused < displays;
}

} // namespace Kestrel
