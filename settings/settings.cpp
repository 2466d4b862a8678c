#include "settings.h"

#include "core/log.h"
#include "core/singleton.h"
#include "settings/settings_p.h"
#include "sysinfo.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTextCodec>

#include <curl/curl.h>

namespace Kestrel {

KESTREL_SINGLETON(Settings)

namespace {

constexpr int kUnknownHostBitrate = 0x100000;

// The first capture of `pattern` in `text`, or a null string.
QString capture(const QString& text, const char* pattern) {
    const QRegularExpressionMatch match = QRegularExpression(QLatin1String(pattern)).match(text);
    return match.hasMatch() ? match.captured(1) : QString();
}

} // namespace

QString composeDefaultUserAgent() {
    QString agent = QStringLiteral("Norvale");
    const QString firmware = SysInfo::currentFirmwareVersion();
    if (!firmware.isEmpty())
        agent += QLatin1Char('/') + firmware;
    agent += QStringLiteral(" (%1; %2)").arg(SysInfo::boardName(), SysInfo::modelName());

    const QString sdk = QString::fromLatin1(SysInfo::sdkVersion());
    const QString kestrel = capture(sdk, "sdk-([^_]+)");
    if (!kestrel.isNull())
        agent += QStringLiteral(" Kestrel/") + kestrel;

    curl_global_init(CURL_GLOBAL_ALL);
    const curl_version_info_data* curl = curl_version_info(CURLVERSION_FOURTH);
    if (curl && (curl->features & CURL_VERSION_SSL))
        agent += QStringLiteral(" (https)");

    agent += QStringLiteral(" Qt/") + QLatin1String(qVersion());
    const QString api = capture(sdk, "refsw-([^_]+)");
    agent += QStringLiteral(" API/") + (api.isNull() ? QStringLiteral("Unknown") : api);
    KLOG(Info, Core) << "Default User-Agent:" << agent;
    return agent;
}

Settings::Settings()
    : d(new SettingsPrivate) {
    d->defaultUserAgent = composeDefaultUserAgent();
    d->httpUserAgent = d->defaultUserAgent;
    d->subtitlesCodec = QTextCodec::codecForName("UTF-8");
    d->subtitlesFont = QFont();
    updateCurrentProcessTZ();
    d->setDefaultValues();
    d->values.insert(QStringLiteral("player.ffmpeg.log_level"), QStringLiteral("warning"));
    setValue(QStringLiteral("player.ffmpeg.log_level"), QStringLiteral("warning"));

    // Its signal is delivered, and its time-zone work done, in the application's thread.
    if (QCoreApplication* app = QCoreApplication::instance(); app && app->thread() != thread())
        moveToThread(app->thread());
}

Settings::~Settings() {
    delete d;
    curl_global_cleanup();
}

bool Settings::setPreferredAudioLanguage(const QString& language) {
    std::unique_lock lock(d->lock);
    d->audioLanguage = language;
    return true;
}

QString Settings::preferredAudioLanguage() const {
    std::shared_lock lock(d->lock);
    return d->audioLanguage;
}

bool Settings::setPreferredAudioLanguageList(const QList<QString>& languages) {
    std::unique_lock lock(d->lock);
    d->audioLanguages = languages;
    return true;
}

QStringList Settings::preferredAudioLanguageList() const {
    std::shared_lock lock(d->lock);
    return d->audioLanguages;
}

bool Settings::setPreferredSubtitlesLanguage(const QString& language) {
    std::unique_lock lock(d->lock);
    d->subtitlesLanguage = language;
    return true;
}

QString Settings::preferredSubtitlesLanguage() const {
    std::shared_lock lock(d->lock);
    return d->subtitlesLanguage;
}

bool Settings::setPreferredSubtitlesLanguageList(const QList<QString>& languages) {
    std::unique_lock lock(d->lock);
    d->subtitlesLanguages = languages;
    return true;
}

QStringList Settings::preferredSubtitlesLanguageList() const {
    std::shared_lock lock(d->lock);
    return d->subtitlesLanguages;
}

void Settings::setPreferedDemuxMode(DemuxMode mode) {
    KLOG(Debug, Core) << (mode == HardwareDemux ? "hardware demux" : "software demux");
    std::unique_lock lock(d->lock);
    d->demuxMode = mode;
}

Settings::DemuxMode Settings::preferedDemuxMode() const {
    std::shared_lock lock(d->lock);
    return d->demuxMode;
}

bool Settings::enableRaptorFec(bool enable) {
    std::unique_lock lock(d->lock);
    d->raptorFecEnabled = enable;
    return true;
}

bool Settings::isRaptorFecEnabled() const {
    std::shared_lock lock(d->lock);
    return d->raptorFecEnabled;
}

void Settings::setHttpUserAgent(const QString& userAgent) {
    std::unique_lock lock(d->lock);
    d->httpUserAgent = userAgent;
}

QString Settings::httpUserAgent() const {
    std::shared_lock lock(d->lock);
    return d->httpUserAgent;
}

QString Settings::defaultUserAgent() const {
    return d->defaultUserAgent; // set once, before the settings are published
}

void Settings::setHlsBitrateForHost(const QString& host, int bitrate) {
    std::unique_lock lock(d->lock);
    d->hlsBitrates.insert(host, bitrate);
}

int Settings::hlsBitrateForHost(const QString& host) const {
    std::shared_lock lock(d->lock);
    return d->hlsBitrates.value(host, kUnknownHostBitrate);
}

void Settings::setSubtitlesTextCodec(QTextCodec* codec) {
    std::unique_lock lock(d->lock);
    d->subtitlesCodec = codec;
}

QTextCodec* Settings::subtitlesTextCodec() {
    std::shared_lock lock(d->lock);
    return d->subtitlesCodec;
}

void Settings::setSubtitlesFont(const QFont& font) {
    std::unique_lock lock(d->lock);
    d->subtitlesFont = font;
}

QFont Settings::subtitlesFont() {
    std::shared_lock lock(d->lock);
    return d->subtitlesFont;
}

bool Settings::enableQuorvelIface(bool enable) {
    if (enable)
        KLOG(Warning, Core) << "No Quorvel support is built in Kestrel";
    else
        KLOG(Warning, Core) << "Quorvel iface does not support disabling";
    return false;
}

bool Settings::isQuorvelIfaceEnabled() {
    return false;
}

bool Settings::enableQuorvelCns(bool) {
    KLOG(Warning, Core) << "No Quorvel support is built in Kestrel";
    return false;
}

bool Settings::isQuorvelCnsEnabled() {
    return false;
}

} // namespace Kestrel
