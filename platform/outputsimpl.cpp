#include "platform/outputsimpl_p.h"

#include <kestrel/outputs.h>
#include <kestrel/persistentenv.h>

#include "core/log.h"
#include "settings/persistentsettings.h"

#include <QTimer>

#include <atomic>

namespace Kestrel {

namespace {

const char* const kAspectKey = "stb.outputs.sd.aspect";
const char* const kScartKey = "norflash.scart_mode";

// The stored words of the aspect ratios 1 to 9.
const char* const kAspectWords[] = {"4x3full", "14x9center", "14x9top",        "16x9center", "16x9top",
                                    "gt16x9",  "14x9safe",   "16x9anamorphic", "4x3safe"};

struct ScartWord {
    ScartMode mode;
    const char* config;
    const char* text;
};
const ScartWord kScartWords[] = {{ScartYPbPr, "ypbpr", "YPbPr"},
                                 {ScartRgb, "rgb", "RGB"},
                                 {ScartCvbs, "cvbs", "Composite"},
                                 {ScartSVideo, "svideo", "S-Video"}};

std::atomic<PremiumContentQuery> g_premiumContentQuery{nullptr};

bool isPlayingPremiumContent() {
    const PremiumContentQuery query = g_premiumContentQuery.load();
    return query && query();
}

} // namespace

void setPremiumContentQuery(PremiumContentQuery query) {
    g_premiumContentQuery.store(query);
}

OutputsImpl::OutputsImpl(OutputsImplPrivate& d, QObject* parent)
    : QObject(parent)
    , d_ptr(&d) {
    d_ptr->q = this;
    d_ptr->aspectRatio = loadAspectRatio();
    QTimer::singleShot(0, this, SLOT(init()));
    connect(this, &OutputsImpl::contentProtectionChanged, this, &OutputsImpl::onContentProtectionChanged);
}

OutputsImpl::~OutputsImpl() {
    delete d_ptr;
}

bool OutputsImpl::setOutputsEnabled(VideoOutputs, bool) {
    return false;
}

QMap<VideoOutputs, QList<VideoMode>> OutputsImpl::supportedVideoModes() const {
    return {};
}

QSet<VideoMode> OutputsImpl::hdmiEdidVideoModes() const {
    return {};
}

OutputsTypes::HdmiStatus OutputsImpl::hdmiStatus() const {
    return {};
}

bool OutputsImpl::setMode(int, VideoMode) {
    return false;
}

bool OutputsImpl::isRebootRequiredToSetMode() const {
    return false;
}

bool OutputsImpl::setAspectRatio(OutputAspectRatio ratio) {
    if (!applyAspectRatio(ratio))
        return false;
    saveAspectRatio(ratio);
    d_ptr->aspectRatio = ratio;
    emit aspectRatioChanged();
    return true;
}

OutputAspectRatio OutputsImpl::aspectRatio() const {
    return d_ptr->aspectRatio;
}

OutputStereoModes OutputsImpl::supportedStereoModes() const {
    return Stereo2D;
}

bool OutputsImpl::setStereoMode(OutputStereoMode) {
    return true;
}

OutputStereoMode OutputsImpl::stereoMode() const {
    return Stereo2D;
}

bool OutputsImpl::setStereoDepth(int, bool) {
    return true;
}

int OutputsImpl::stereoDepth(bool*) const {
    return 0;
}

bool OutputsImpl::setAntiFlickerMode(AntiFlickerMode) {
    return false;
}

QList<ScartModes> OutputsImpl::supportedScartModes() const {
    KLOG(Warning, Outputs) << "SCART modes NOT IMPLEMENTED";
    return {};
}

ScartModes OutputsImpl::currentScartModes() const {
    return d_ptr->scartModes;
}

bool OutputsImpl::setScartModes(ScartModes modes, bool persist) {
    if (!supportedScartModes().contains(modes)) {
        KLOG(Warning, Outputs) << "Unsupported SCART mode" << scartModesToString(modes) << int(modes) << "set aborted.";
        return false;
    }
    d_ptr->scartModes = modes;
    setOutputsEnabled(Scart, true);
    if (persist)
        PersistentSettings::instance()->setValue(kScartKey, scartModesToConfig(modes));
    return true;
}

ScartModes OutputsImpl::loadScartModes() {
    const QString text = PersistentSettings::instance()->value(kScartKey).toString();
    if (text.isEmpty())
        return defaultScartModes();
    const ScartModes modes = configToScartModes(text);
    if (supportedScartModes().contains(modes))
        return modes;
    KLOG(Warning, Outputs) << "Unsupported preferred mode" << text << "using default";
    return defaultScartModes();
}

void OutputsImpl::cecOneTouchPlay() {}

void OutputsImpl::turnTvOff(bool) {}

void OutputsImpl::powerStateNotify(bool) {}

void OutputsImpl::cecEnable(bool) {}

void OutputsImpl::setContentProtectionState(OutputsTypes::ContentProtectionState state) {
    KLOG(Info, Outputs) << "change contentProtectionState from" << int(d_ptr->contentProtectionState) << "to"
                        << int(state);
    d_ptr->contentProtectionState = state;
    emit contentProtectionChanged();
}

bool OutputsImpl::canPlaybackPremiumContent() const {
    return d_ptr->contentProtectionState != OutputsTypes::ContentProtectionOn;
}

void OutputsImpl::onContentProtectionChanged() {
    d_ptr->analogueOutputsAllowed = true;
    if (d_ptr->contentProtectionState == OutputsTypes::ContentProtectionOn && isPlayingPremiumContent())
        d_ptr->analogueOutputsAllowed = false;
    KLOG(Info, Outputs) << (d_ptr->analogueOutputsAllowed ? "enable" : "disable") << "analog outputs";
}

ScartModes OutputsImpl::defaultScartModes() const {
    const QList<ScartModes> supported = supportedScartModes();
    return supported.isEmpty() ? ScartModes() : supported.first();
}

void OutputsImpl::init() {
    d_ptr->scartModes = loadScartModes();
    applyAspectRatio(d_ptr->aspectRatio);
}

OutputsTypes::ContentProtectionState OutputsImpl::contentProtectionState() const {
    return d_ptr->contentProtectionState;
}

OutputAspectRatio OutputsImpl::loadAspectRatio() {
    const QString word = get_persistent_env(kAspectKey);
    for (int i = 0; i < int(sizeof kAspectWords / sizeof *kAspectWords); ++i)
        if (word == QLatin1String(kAspectWords[i]))
            return OutputAspectRatio(i + 1);
    return Ratio16x9Anamorphic;
}

void OutputsImpl::saveAspectRatio(OutputAspectRatio ratio) {
    if (ratio >= Ratio4x3Full && ratio <= Ratio4x3Safe)
        set_persistent_env(kAspectKey, QString::fromLatin1(kAspectWords[ratio - 1]));
}

ScartModes OutputsImpl::configToScartModes(const QString& text) const {
    const QStringList words = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    ScartModes modes;
    for (const ScartWord& w : kScartWords)
        if (words.contains(QLatin1String(w.config)))
            modes |= w.mode;
    return modes;
}

QString OutputsImpl::scartModesToConfig(ScartModes modes) const {
    QStringList words;
    for (const ScartWord& w : kScartWords)
        if (modes.testFlag(w.mode))
            words << QLatin1String(w.config);
    return words.isEmpty() ? QStringLiteral("off") : words.join(QLatin1Char(','));
}

QString OutputsImpl::scartModesToString(ScartModes modes) const {
    QStringList texts;
    for (const ScartWord& w : kScartWords)
        if (modes.testFlag(w.mode))
            texts << QLatin1String(w.text);
    return texts.isEmpty() ? QStringLiteral("Off") : texts.join(QLatin1String(" + "));
}

} // namespace Kestrel
