/*
 * Checks the Settings singleton, a fixed table of keys with defaults plus the user agent, language
 * and demux preferences and a bitrate for each host. Some defaults are computed from etc/stb.conf,
 * an environment variable and the persistent store, so the tests prepare these sources before they
 * call instance(). They destroy the object to have the sources read again, which also drops the
 * preferences and bitrates.
 */
#include "boardenv.h"

#include "settings.h"
#include "settings/persistentsettings.h"

#include <QFile>
#include <QTextCodec>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <atomic>
#include <thread>
#include <vector>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

namespace {

using SettingsService = StoreOnFlash;

// The old content is truncated, so a key from an earlier call does not linger.
void writeStbConf(const QByteArray& content) {
    QFile file(BoardRoot::current()->file(QStringLiteral("etc/stb.conf")));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(content);
}

} // namespace

TEST_F(SettingsService, TheTableHoldsItsDefaultsAndRefusesOtherKeys) {
    writeStbConf("DEFAULT_TZ=UTC0\n");
    Settings* settings = Settings::instance();
    const QStringList keys = settings->availableKeys();
    // The configuration above has no tuner frequency, so that key is absent and 20 remain. The
    // next test sets one and counts 21.
    EXPECT_EQ(keys.size(), 20);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(settings->value(QStringLiteral("player.http.prebuffering_size")), QVariant(819200));
    EXPECT_EQ(settings->value(QStringLiteral("output.aspect_ratio.4x3safe.scale.x")), QVariant(0.9));
    EXPECT_EQ(settings->value(QStringLiteral("injector.rtsp.position_timer_type")), QVariant(QStringLiteral("rtc")));
    EXPECT_EQ(settings->value(QStringLiteral("injector.hls.switch_strategy")),
              QVariant(QStringLiteral("conservative")));
    EXPECT_FALSE(settings->value(QStringLiteral("dvb.tuner.tuner_frequency")).isValid());

    // An unknown key is dropped without being added to the table.
    settings->setValue(QStringLiteral("no.such.key"), 1);
    EXPECT_EQ(settings->availableKeys(), keys);
    // A known key accepts text where a number is expected, and reading "many" as an integer gives
    // 0.
    settings->setValue(QStringLiteral("http.reconnect.attempts"), QStringLiteral("many"));
    EXPECT_EQ(settings->value(QStringLiteral("http.reconnect.attempts")).toInt(), 0);
}

TEST_F(SettingsService, ComputedDefaultsComeFromTheBox) {
    writeStbConf("TUNER_FREQUENCY=474000\n");
    // Has to be in the environment before the object is created, because the default is computed
    // from it.
    qputenv("VEX_INJECTOR_RTSP_POSITION_TIMER_TYPE", "npt");
    writeBootEnv({});
    // A value in the persistent store takes precedence over the built-in "conservative".
    PersistentSettings::instance()->setValue(QStringLiteral("injector.hls.switch_strategy"), QStringLiteral("fast"));
    Settings* settings = Settings::instance();
    EXPECT_EQ(settings->availableKeys().size(), 21);
    EXPECT_EQ(settings->value(QStringLiteral("dvb.tuner.tuner_frequency")), QVariant(QStringLiteral("474000")));
    EXPECT_EQ(settings->value(QStringLiteral("injector.rtsp.position_timer_type")), QVariant(QStringLiteral("npt")));
    EXPECT_EQ(settings->value(QStringLiteral("injector.hls.switch_strategy")), QVariant(QStringLiteral("fast")));

    // The present object would keep the values it has computed, so a new one is needed to see the
    // changed sources.
    Settings::destroyInstance();
    // An empty entry counts as none: the tuner key disappears and the count falls back to 20. The
    // empty environment variable below likewise brings back "rtc".
    writeStbConf("TUNER_FREQUENCY=\n");
    qputenv("VEX_INJECTOR_RTSP_POSITION_TIMER_TYPE", "");
    EXPECT_EQ(Settings::instance()->availableKeys().size(), 20);
    EXPECT_EQ(Settings::instance()->value(QStringLiteral("injector.rtsp.position_timer_type")),
              QVariant(QStringLiteral("rtc")));
}

TEST_F(SettingsService, FfmpegLogLevelTakesOnlyItsWords) {
    Settings* settings = Settings::instance();
    // The level is global to libavutil. Creating the object must already have moved it from the
    // library's own default to warning.
    EXPECT_EQ(av_log_get_level(), AV_LOG_WARNING);
    const QString key = QStringLiteral("player.ffmpeg.log_level");
    settings->setValue(key, QStringLiteral("debug"));
    EXPECT_EQ(av_log_get_level(), AV_LOG_DEBUG);
    // The words are matched with their case, and "trace" is refused although FFmpeg has such a
    // level. A refused word leaves both the stored value and the active level at debug.
    for (const char* refused : {"Debug", "trace", ""}) {
        settings->setValue(key, QLatin1String(refused));
        EXPECT_EQ(settings->value(key), QVariant(QStringLiteral("debug"))) << refused;
        EXPECT_EQ(av_log_get_level(), AV_LOG_DEBUG);
    }
}

TEST_F(SettingsService, UserAgentNamesTheBoxAndTheLibraries) {
    // The serial number goes with the model ZEP-200 expected below. The next test leaves it out
    // and gets VUD instead.
    writeBootEnv({QStringLiteral("serial#=30D080000D2152000001"), QStringLiteral("firmware_version=2.4.1")});
    const QString agent = Settings::instance()->defaultUserAgent();
    EXPECT_TRUE(agent.startsWith(QLatin1String("Norvale/2.4.1 (zep723x; ZEP-200) Kestrel/4.8-tansy-23")))
        << agent.toStdString();
    // qVersion() gives the Qt version loaded at run time, so the expected text follows the
    // installed library.
    EXPECT_TRUE(agent.endsWith(QStringLiteral(" Qt/%1 API/20140613").arg(QLatin1String(qVersion()))));
    EXPECT_EQ(Settings::instance()->httpUserAgent(), agent);
    // An empty agent is kept as a choice of its own and does not bring the default back.
    Settings::instance()->setHttpUserAgent(QString());
    EXPECT_TRUE(Settings::instance()->httpUserAgent().isEmpty());
    EXPECT_EQ(Settings::instance()->defaultUserAgent(), agent);
}

TEST_F(SettingsService, UserAgentWithoutFirmwareVersion) {
    // Without a firmware version the slash and the number are both left out of the agent.
    writeBootEnv({});
    EXPECT_TRUE(Settings::instance()->defaultUserAgent().startsWith(QLatin1String("Norvale (zep723x; VUD) ")));
}

TEST_F(SettingsService, PreferencesAreKeptApartAndStartAfreshWithANewObject) {
    Settings* settings = Settings::instance();
    // The list and the single language are separate settings: filling one leaves the other empty,
    // for audio here and for subtitles below.
    settings->setPreferredAudioLanguageList({QStringLiteral("fra"), QStringLiteral("eng")});
    EXPECT_TRUE(settings->preferredAudioLanguage().isEmpty());
    settings->setPreferredSubtitlesLanguage(QStringLiteral("deu"));
    EXPECT_TRUE(settings->preferredSubtitlesLanguageList().isEmpty());
    // The cast value comes back as it was set, so the setter does not limit it to the named modes.
    settings->setPreferedDemuxMode(Settings::DemuxMode(7));
    EXPECT_EQ(settings->preferedDemuxMode(), 7);
    EXPECT_EQ(settings->subtitlesTextCodec(), QTextCodec::codecForName("UTF-8"));

    // The bitrate is set in one thread and read in another, so it must be shared by all threads
    // and not be kept for each.
    std::thread hls([settings] { settings->setHlsBitrateForHost(QStringLiteral("cdn.example"), 2000000); });
    hls.join();
    EXPECT_EQ(settings->hlsBitrateForHost(QStringLiteral("cdn.example")), 2000000);
    // Host names are compared with their case, so CDN.example counts as unknown and gets the
    // default of 1048576.
    EXPECT_EQ(settings->hlsBitrateForHost(QStringLiteral("CDN.example")), 1048576);
    EXPECT_FALSE(settings->enableQuorvelIface(true));
    EXPECT_FALSE(settings->isQuorvelCnsEnabled());

    Settings::destroyInstance();
    settings = Settings::instance();
    EXPECT_EQ(settings->preferredAudioLanguageList(), QStringList());
    EXPECT_EQ(settings->hlsBitrateForHost(QStringLiteral("cdn.example")), 1048576);
    EXPECT_EQ(settings->preferedDemuxMode(), Settings::SoftwareDemux);
}

TEST_F(SettingsService, WorkersReadWhileTheApplicationWrites) {
    Settings* settings = Settings::instance();
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                const int attempts = settings->value(QStringLiteral("http.reconnect.attempts")).toInt();
                // 3 is the default seen before the first write, and the writer goes from 100 to
                // 399. Any other number, such as the 0 of an invalid value, would mean that a
                // reader saw a half-made change.
                EXPECT_TRUE(attempts == 3 || attempts >= 100);
                // The results are not used; these reads only run at the same time as the setters
                // in the loop below.
                settings->hlsBitrateForHost(QStringLiteral("cdn"));
                settings->preferredAudioLanguageList();
            }
        });
    }
    for (int i = 100; i < 400; ++i) {
        settings->setValue(QStringLiteral("http.reconnect.attempts"), i);
        settings->setHlsBitrateForHost(QStringLiteral("cdn"), i);
        settings->setPreferredAudioLanguageList({QString::number(i)});
    }
    // Has to come before the joins, since the readers loop until they see it.
    stop = true;
    for (auto& reader : readers)
        reader.join();
}

TEST_F(SettingsService, ResetSettingsClearsTheStoreButNotTheTable) {
    Settings* settings = Settings::instance();
    settings->setValue(QStringLiteral("hls.window.length_sec"), 30);
    PersistentSettings::instance()->setValue(QStringLiteral("player.audio.volume"), 40);
    // The reset empties the persistent store, so the volume is gone, while the table in memory
    // keeps the 30 set above.
    settings->resetSettings();
    EXPECT_EQ(settings->value(QStringLiteral("hls.window.length_sec")), QVariant(30));
    EXPECT_FALSE(PersistentSettings::instance()->value(QStringLiteral("player.audio.volume")).isValid());
}
