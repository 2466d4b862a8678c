#include <kestrel/outputs.h>

#include "core/singleton.h"
#include "platform/nexusoutputsimpl.h"

namespace Kestrel {

KESTREL_SINGLETON(Outputs)

Outputs::Outputs()
    : m_impl(new NexusOutputsImpl(this)) {
    connect(m_impl, &OutputsImpl::aspectRatioChanged, this, &Outputs::aspectRatioChanged);
    connect(m_impl, &OutputsImpl::modeChanged, this, &Outputs::modeChanged);
    connect(m_impl, qOverload<int>(&OutputsImpl::hdmiEvent), this, qOverload<int>(&Outputs::hdmiEvent));
    qRegisterMetaType<OutputsTypes::HdmiStatus>("Kestrel::Outputs::HdmiStatus");
    qRegisterMetaType<OutputsTypes::HdmiStatus>("Kestrel::OutputsTypes::HdmiStatus");
    connect(m_impl, qOverload<OutputsTypes::HdmiStatus>(&OutputsImpl::hdmiEvent), this, &Outputs::onHdmiEvent,
            Qt::DirectConnection);
    connect(m_impl, &OutputsImpl::contentProtectionChanged, this, &Outputs::contentProtectionChanged);
}

Outputs::~Outputs() {
    delete m_impl; // switches every output off
}

void Outputs::onHdmiEvent(OutputsTypes::HdmiStatus status) {
    emit hdmiEvent(status); // NOLINT(performance-unnecessary-value-param): the public slot takes it by value
}

void Outputs::onPlayerStateChanged(PlayerTypes::State state) {
    if (state == PlayerTypes::Idle || state == PlayerTypes::Starting)
        m_impl->onContentProtectionChanged();
}

bool Outputs::setOutputsEnabled(VideoOutputs outputs, bool enable) {
    return m_impl->setOutputsEnabled(outputs, enable);
}
QMap<VideoOutputs, QList<VideoMode>> Outputs::supportedVideoModes() const {
    return m_impl->supportedVideoModes();
}
QSet<VideoMode> Outputs::hdmiEdidVideoModes() const {
    return m_impl->hdmiEdidVideoModes();
}
OutputsTypes::HdmiStatus Outputs::hdmiStatus() const {
    return m_impl->hdmiStatus();
}
bool Outputs::setMode(int outputs, VideoMode mode) {
    return m_impl->setMode(outputs, mode);
}
bool Outputs::isRebootRequiredToSetMode() const {
    return m_impl->isRebootRequiredToSetMode();
}
bool Outputs::setAspectRatio(int, OutputAspectRatio ratio) {
    return m_impl->setAspectRatio(ratio);
}
OutputAspectRatio Outputs::aspectRatio(int) const {
    return m_impl->aspectRatio();
}
OutputStereoModes Outputs::supportedStereoModes() const {
    return m_impl->supportedStereoModes();
}
bool Outputs::setStereoMode(OutputStereoMode mode) {
    return m_impl->setStereoMode(mode);
}
OutputStereoMode Outputs::stereoMode() const {
    return m_impl->stereoMode();
}
bool Outputs::setStereoDepth(int depth, bool flag) {
    return m_impl->setStereoDepth(depth, flag);
}
int Outputs::stereoDepth(bool* flag) const {
    return m_impl->stereoDepth(flag);
}
bool Outputs::setAntiFlickerMode(AntiFlickerMode mode) {
    return m_impl->setAntiFlickerMode(mode);
}
QList<ScartModes> Outputs::supportedScartModes() const {
    return m_impl->supportedScartModes();
}
ScartModes Outputs::currentScartModes() const {
    return m_impl->currentScartModes();
}
bool Outputs::setScartModes(ScartModes modes, bool persist) {
    return m_impl->setScartModes(modes, persist);
}
QString Outputs::scartModesToString(ScartModes modes) const {
    return m_impl->scartModesToString(modes);
}
void Outputs::cecOneTouchPlay() {
    m_impl->cecOneTouchPlay();
}
void Outputs::turnTvOff(bool flag) {
    m_impl->turnTvOff(flag);
}
void Outputs::powerStateNotify(bool powered) {
    m_impl->powerStateNotify(powered);
}
void Outputs::cecEnable(bool flag) {
    m_impl->cecEnable(flag);
}
void Outputs::setContentProtectionState(ContentProtectionState state) {
    m_impl->setContentProtectionState(state);
}
OutputsTypes::ContentProtectionState Outputs::contentProtectionState() const {
    return m_impl->contentProtectionState();
}
bool Outputs::canPlaybackPremiumContent() const {
    return m_impl->canPlaybackPremiumContent();
}

} // namespace Kestrel
