// The table of tuning values that the playback code reads at run time.
#include "core/log.h"
#include "persistentenv.h"
#include "settings/settings_p.h"

#include "core/boardroot.h"

#include <QSettings>

extern "C" {
#include <libavutil/log.h>
}

namespace Kestrel {

namespace {

const QLatin1String kFfmpegLogLevelKey("player.ffmpeg.log_level");

struct FfmpegLevel {
    const char* word;
    int level;
};

const FfmpegLevel kFfmpegLevels[] = {
    {"panic", AV_LOG_PANIC}, {"fatal", AV_LOG_FATAL},     {"error", AV_LOG_ERROR}, {"warning", AV_LOG_WARNING},
    {"info", AV_LOG_INFO},   {"verbose", AV_LOG_VERBOSE}, {"debug", AV_LOG_DEBUG},
};

QString rtspPositionTimerType() {
    const QByteArray type = qgetenv("VEX_INJECTOR_RTSP_POSITION_TIMER_TYPE");
    return type.isEmpty() ? QStringLiteral("rtc") : QString::fromLatin1(type.constData());
}

QString hlsSwitchStrategy() {
    const QString stored = get_persistent_env(QStringLiteral("injector.hls.switch_strategy"));
    return stored.isEmpty() ? QStringLiteral("conservative") : stored;
}

} // namespace

void SettingsPrivate::setDefaultValues() {
    const std::pair<const char*, QVariant> defaults[] = {
        {"injector.rtsp.protocol.reply_timeout_msec", 5000},
        {"player.subtitles.dvb.use_stapi", false},
        {"injector.cas.stream_key_get_timeout_msec", -1},
        {"output.aspect_ratio.4x3safe.scale.x", 0.9},
        {"output.aspect_ratio.4x3safe.scale.y", 0.9},
        {"injector.rtsp.position_timer_type", rtspPositionTimerType()},
        {"injector.rtsp.reconnect_max_retries", 3},
        {"injector.indexed.eof_max_wait_msec", 10000},
        {"hls.live.min_chunks_offset", -1},
        {"hls.window.length_sec", -1},
        {"injector.hls.buffer_bytes", -1},
        {"player.http.connection_timeout_msec", 15000},
        {"player.http.prebuffering_size", 819200},
        {"player.ffmpeg.bitrate", 0xA00000},
        {"injector.hls.switch_strategy", hlsSwitchStrategy()},
        {"hls.bandwidth_overhead.bit_sec", -1},
        {"http.reconnect.delay.msec", 5000},
        {"http.reconnect.attempts", 3},
        {"cas.widevine.pssh_cache.limit", -1},
    };
    std::unique_lock lock(this->lock);
    for (const auto& [key, value] : defaults)
        values.insert(QLatin1String(key), value);

    const QSettings board(BoardRoot::path(QStringLiteral("/etc/stb.conf")), QSettings::IniFormat);
    const QString frequency = board.value(QStringLiteral("TUNER_FREQUENCY")).toString();
    if (!frequency.isEmpty())
        values.insert(QStringLiteral("dvb.tuner.tuner_frequency"), frequency);
}

QVariant Settings::value(const QString& key) const {
    {
        std::shared_lock lock(d->lock);
        auto it = d->values.constFind(key);
        if (it != d->values.constEnd())
            return *it;
    }
    KLOG(Warning, Core) << "unknown parameter name" << key;
    return QVariant();
}

void Settings::setValue(const QString& key, const QVariant& value) {
    {
        std::shared_lock lock(d->lock);
        if (!d->values.contains(key)) {
            lock.unlock();
            KLOG(Warning, Core) << "unknown parameter name" << key;
            return;
        }
    }
    if (key == kFfmpegLogLevelKey) {
        const FfmpegLevel* chosen = nullptr;
        for (const FfmpegLevel& level : kFfmpegLevels) {
            if (value == QVariant(QLatin1String(level.word))) {
                chosen = &level;
                break;
            }
        }
        if (!chosen) {
            KLOG(Warning, Core) << "unsupported value for" << key << ". Ignoring ...";
            return;
        }
        av_log_set_level(chosen->level);
    }
    std::unique_lock lock(d->lock);
    d->values.insert(key, value);
}

QStringList Settings::availableKeys() const {
    std::shared_lock lock(d->lock);
    return d->values.keys();
}

void Settings::resetSettings() {
    clear_persistent_env();
}

} // namespace Kestrel
