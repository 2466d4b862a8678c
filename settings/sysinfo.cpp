/*
 * Answers questions about the box: its identity, firmware, tuner options, CPU readings and media
 * memory. The answers come from the C board calls through askBoard(), from persistent variables
 * through cachedPersistentValue(), from files under the board root, and from an AVS status reader
 * installed at run time. Values expected to stay the same are cached under g_mutex by the first
 * query that succeeds and dropped together by forgetBoardInformation(). That mutex is not
 * recursive, so functions hold it in short scopes and release it before calling a helper that
 * locks it. The tuner and infrared queries decode characters of the serial number.
 */
#include "sysinfo.h"

#include "core/boardroot.h"
#include "core/log.h"
#include "persistentenv.h"
#include "settings/chipreadings.h"
#include "settings/stb_p.h"
#include "settings/sysinfo_p.h"
#include "stb.h"

#include <QFile>
#include <QRegularExpression>
#include <QTextStream>
#include <mutex>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>

namespace Kestrel {

namespace {

// Searched for in the library file by tools: keep both texts whole, marker included.
const char kVersionMarker[] = "KESTREL_VERSION=zep723x_sdk-4.8-tansy-23_refsw-20140613_qt-5.4.0";
// The feature words, each followed by one blank, as applications search them.
const char kFeaturesMarker[] = "KESTREL_FEATURES="
                               "KESTREL_1080P_MODES "
                               "KESTREL_PLAYER_SINGLETON "
                               "KESTREL_ASPECT_RATIO_GLOBAL_DEF "
                               "KESTREL_POWER "
                               "KESTREL_HEADER_SYSINFO "
                               "KESTREL_FEATURE_AVMEMSIZE "
                               "KESTREL_FEATURE_SYSINFO_SERIAL_NUMBER "
                               "KESTREL_FEATURE_SYSINFO_MODEL_NAME "
                               "KESTREL_FEATURE_FLOAT_COMBINED_RATIO "
                               "KESTREL_FEATURE_FORCED_STREAM_RATIO "
                               "KESTREL_OUTPUT_ASPECT_RATIO "
                               "KESTREL_FEATURE_CLASS_STREAM_STATISTICS "
                               "KESTREL_FEATURE_SYSINFO_FIRMWARE_VERSION "
                               "KESTREL_FEATURE_SYSINFO_BOARD_NAME "
                               "KESTREL_FEATURE_PERSISTENT_ENV_FLUSH "
                               "KESTREL_FEATURE_SYSINFO_MAC_ADDRESS "
                               "KESTREL_FEATURE_SETTINGS_SET_TZ "
                               "KESTREL_FEATURE_SYSINFO_MIME_TYPES "
                               "KESTREL_FEATURE_AUDIO_TRACK_INFO "
                               "KESTREL_FEATURE_AUDIO_TRACK_SUBCODEC_TYPE "
                               "KESTREL_FEATURE_SUBTITLES_TRACK_SUBTITLING_TYPE "
                               "KESTREL_FEATURE_HDMI_EDID "
                               "KESTREL_FEATURE_SUPPORTED_VIDEO_MODES "
                               "KESTREL_FEATURE_3D "
                               "#KESTREL_FEATURE_3D_DETECT "
                               "KESTREL_FEATURE_GFX_SOFTWARE_RENDER_LOCK "
                               "KESTREL_FEATURE_HLS_EVENT_DATA_LEVEL_CHANGED "
                               "KESTREL_FEATURE_SUBTITLES "
                               "KESTREL_FEATURE_SUBTITLES_EXTERNAL "
                               "KESTREL_FEATURE_SET_DURATION_HINT "
                               "KESTREL_FEATURE_SUBTITLES_API "
                               "KESTREL_FEATURE_PLAYER_USER_AGENT "
                               "KESTREL_FEATURE_PIP_V2 "
                               "KESTREL_FEATURE_PLAYER_ERROR_MEDIA_NOT_FOUND "
                               "KESTREL_FEATURE_PLAYER_ERROR_CONNECTION_TERMINATED "
                               "KESTREL_FEATURE_DVB "
                               "KESTREL_FEATURE_DVB_EPG "
                               "KESTREL_FEATURE_STATISTICS_BUFFER_USAGE "
                               "KESTREL_FEATURE_PROGRESSIVE_DOWNLOAD "
                               "KESTREL_FEATURE_DURATION_UPDATED_EVENT "
                               "KESTREL_FEATURE_DURATION_OK_FLAG "
                               "KESTREL_FEATURE_RTSP_SPEEDS "
                               "KESTREL_FEATURE_STATISTICS_SOURCE "
                               "KESTREL_FEATURE_HW_STM_CURSOR "
                               "KESTREL_FEATURE_PLAY_ARGS "
                               "KESTREL_FEATURE_ISPAUSELIVE "
                               "KESTREL_FEATURE_PLAY_ARGS_FREEZE_VIDEO "
                               "KESTREL_FEATURE_WINDOW_OUTPUT "
                               "KESTREL_FEATURE_HTML5 "
                               "KESTREL_FEATURE_CHANGE_POS_SIGNAL "
                               "KESTREL_FEATURE_SUBTITLES_API_2 "
                               "KESTREL_FEATURE_SUBTITLES_API_3 "
                               "KESTREL_FEATURE_SETTINGS_AVAILABLE_KEYS "
                               "KESTREL_FEATURE_PLAYER_EVENT_EOF "
                               "KESTREL_FEATURE_BITMAP_FORMAT_ARGB4444 "
                               "KESTREL_FEATURE_STREAM_CONTAINER "
                               "KESTREL_FEATURE_PLAYER_EVENT_TRACKS_UPDATED "
                               "KESTREL_FEATURE_PLAYER_EVENT_EX "
                               "KESTREL_FEATURE_RECORDING "
                               "KESTREL_FEATURE_PLAY_SESSION "
                               "KESTREL_FEATURE_STATISTICS_DELEGATE "
                               "KESTREL_FEATURE_OUTPUTS_IS_REBOOT_REQUIRED "
                               "KESTREL_FEATURE_URL_CREATOR_DELEGATE "
                               "KESTREL_FEATURE_NEW_HLS "
                               "KESTREL_FEATURE_QUORVEL_SUPPORT "
                               "KESTREL_FEATURE_PUSH_STATS "
                               "KESTREL_FEATURE_HTTPAUTH "
                               "KESTREL_FEATURE_MOVTEXT_SUBS "
                               "KESTREL_FEATURE_SUBRIP_SUBS "
                               "KESTREL_FEATURE_HLS_AVAILABLE_BITRATES "
                               "KESTREL_FEATURE_HLS_BUFFER_DURATION "
                               "KESTREL_FEATURE_HLS_LIMIT_BITRATES "
                               "KESTREL_FEATURE_HLS_BITRATES_UPDATED "
                               "KESTREL_FEATURE_ZERO_STREAM_STATISTICS "
                               "KESTREL_FEATURE_TELETEXT "
                               "KESTREL_FEATURE_ANTIFLICKER "
                               "KESTREL_FEATURE_SUBTITLES_EXTERNAL_2 "
                               "KESTREL_FEATURE_POSTPROCESSING "
                               "KESTREL_FEATURE_OUT_OF_SIGNAL "
                               "KESTREL_FEATURE_LED_CONTROL_BLINK "
                               "KESTREL_FEATURE_SYSINFO_TEMPERATURE "
                               "KESTREL_FEATURE_PAUSE_LIVE_HINT "
                               "KESTREL_FEATURE_VSYNC_BLIT "
                               "KESTREL_FEATURE_SYSINFO_CPU_SPEED "
                               "KESTREL_FEATURE_SYSINFO_DDR_SPEED "
                               "KESTREL_FEATURE_SYSINFO_VOLTAGE "
                               "KESTREL_FEATURE_OPALDRM "
                               "KESTREL_FEATURE_INDEX_BUILDER "
                               "KESTREL_FEATURE_ARTWORK "
                               "KESTREL_FEATURE_VERIMATRIX_OTT "
                               "KESTREL_FEATURE_INJECTOR_START_TIMEOUT "
                               "KESTREL_FEATURE_UHD_MODES_P30 "
                               "KESTREL_FEATURE_ZIGBEE_SUPPORT_CHECK "
                               "KESTREL_FEATURE_SCART_MODE "
                               "KESTREL_FEATURE_SEPARATE_VOLUME "
                               "KESTREL_FEATURE_CEC_BASIC "
                               "KESTREL_FEATURE_FW_SENSORS "
                               "KESTREL_FEATURE_STREAM_EVENT "
                               "KESTREL_FEATURE_UHD_MODES_P60 "
                               "KESTREL_FEATURE_APP_TZ "
                               "KESTREL_FEATURE_CEC_ONOFF "
                               "KESTREL_FEATURE_WIDEVINE "
                               "KESTREL_FEATURE_PLAYARGS_MAP "
                               "KESTREL_FEATURE_STREAM_STATISTICS_2 "
                               "KESTREL_PLAYER_ARGS_FORCE_FFMPEG "
                               "KESTREL_FEATURE_CAS_DELEGATE "
                               "KESTREL_FEATURE_PREFERED_LANGUAGE_LIST ";

constexpr int kSerialNumberLength = 20;
// Bits of the options field, characters 4 to 7 of the serial number read as one hexadecimal
// number: "A000" is 0x8000 + 0x2000 and sets both.
constexpr quint16 kDvbtOption = 0x8000;
constexpr quint16 kDvbcOption = 0x2000;

// Guards the board-information calls (they keep caches of their own without a lock) and the caches below. Never held
// while logging.
std::mutex g_mutex;
// An empty text means not yet known, so a failed query is tried again by the next call.
QString g_serialNumber;
QString g_firmwareVersion;
QString g_macAddress;
// A flag of its own, because 0 is a valid outcome of a finished parse: the file may hold no clock
// line.
bool g_cpuInfoParsed = false;
int g_cpuSpeed = 0;
int g_avMemSize = 0;

// Read and replaced without g_mutex, hence atomic; null means that no reader is installed.
std::atomic<AvsStatusReader> g_avsReader{nullptr};

using BoardQuery = int (*)(char*, unsigned*);

struct BoardAnswer {
    int result;
    QString text;
};

// Runs one C call and returns its code and text. The caller must not hold g_mutex, which is taken
// here and cannot be locked twice by one thread. It stays locked while the query runs, board
// script included, because the query may fill the C caches.
BoardAnswer askBoard(BoardQuery query) {
    char buffer[256] = {};
    unsigned size = sizeof buffer;
    std::lock_guard lock(g_mutex);
    const int result = query(buffer, &size);
    return {result, result == 0 ? QString::fromLatin1(buffer) : QString()};
}

// A persistent value kept once it is known.
QString cachedPersistentValue(QString* cache, const char* name, QString (*normalise)(const QString&)) {
    {
        std::lock_guard lock(g_mutex);
        if (!cache->isEmpty())
            return *cache;
    }
    bool ok = false;
    const QString value = get_persistent_env(QString::fromLatin1(name), &ok);
    std::lock_guard lock(g_mutex);
    // Another thread may have filled the cache meanwhile; its value stays, and both calls return
    // the same text. `normalise` runs under g_mutex, so it must neither take that lock nor log. If
    // the read fails, the cache stays empty and is returned as it is.
    if (ok && cache->isEmpty())
        *cache = normalise ? normalise(value) : value;
    return *cache;
}

bool readAvs(AvsStatus* status) {
    // Loaded once, so the pointer tested is the pointer called even if another thread replaces the
    // reader in between. A status that reports itself disabled counts as no reading.
    const AvsStatusReader reader = g_avsReader.load();
    return reader && reader(status) && status->enabled;
}

// The serial number when it has its full length, for the option queries.
QString optionSerialNumber() {
    QString serial = SysInfo::serialNumber();
    // The options sit at fixed positions, so a serial number of another length is not decoded. An
    // empty one, after a failed board call, ends here too and is logged a second time.
    if (serial.size() != kSerialNumberLength) {
        KLOG(Warning, Core) << "invalid S/N length (" << serial.size() << "):" << serial;
        return QString();
    }
    return serial;
}

} // namespace

// Both layers are emptied under one lock. Clearing only the copies here would let the C cache hand
// back the old serial number. The installed AVS reader is kept.
void forgetBoardInformation() {
    std::lock_guard lock(g_mutex);
    stbForgetBoardVariables();
    g_serialNumber.clear();
    g_firmwareVersion.clear();
    g_macAddress.clear();
    g_cpuInfoParsed = false;
    g_cpuSpeed = 0;
    g_avMemSize = 0;
}

void setAvsStatusReader(AvsStatusReader reader) {
    // Null removes the reader. A reading already under way may still be using the previous
    // function after this returns, so that function has to stay callable.
    g_avsReader.store(reader);
}

AvsStatusReader avsStatusReader() {
    return g_avsReader.load();
}

// The first successful board call fills the copy that later calls return. The first lock has to
// end before askBoard(), which takes g_mutex itself.
QString SysInfo::serialNumber() {
    {
        std::lock_guard lock(g_mutex);
        if (!g_serialNumber.isEmpty())
            return g_serialNumber;
    }
    const BoardAnswer answer = askBoard(&stb_get_serial_number);
    switch (answer.result) {
    case 0: {
        std::lock_guard lock(g_mutex);
        g_serialNumber = answer.text;
        return g_serialNumber;
    }
    case -1:
        KLOG(Critical, Core) << "buffer is too small to hold S/N";
        break;
    case -2:
        KLOG(Critical, Core) << "internal error while accessing S/N";
        break;
    case -4:
        KLOG(Warning, Core) << "no S/N";
        break;
    default:
        KLOG(Warning, Core) << "undefined error in stb_get_serial_number()";
        break;
    }
    return QString();
}

// Not cached here: each call derives the name anew from the serial number, which the C layer keeps
// after its first good read.
QString SysInfo::modelName() {
    const BoardAnswer answer = askBoard(&stb_get_model_name);
    switch (answer.result) {
    case 0:
        break;
    case -1:
        KLOG(Critical, Core) << "buffer is too small to hold model name";
        break;
    case -2:
        KLOG(Critical, Core) << "internal error while reading model name";
        break;
    default:
        KLOG(Warning, Core) << "undefined error in stb_get_model_name()";
        break;
    }
    // Callers get a name even after a failure: the logged error is followed by this fallback.
    return answer.text.isEmpty() ? QStringLiteral("VUD") : answer.text;
}

QString SysInfo::boardName() {
    const BoardAnswer answer = askBoard(&stb_get_board_name);
    switch (answer.result) {
    case 0:
        break;
    case -1:
        KLOG(Critical, Core) << "buffer is too small to hold board name";
        break;
    case -2:
        KLOG(Critical, Core) << "internal error while reading board name";
        break;
    default:
        KLOG(Warning, Core) << "undefined error in stb_get_board_name()";
        break;
    }
    return answer.text;
}

QString SysInfo::currentFirmwareVersion() {
    return cachedPersistentValue(&g_firmwareVersion, "norflash.firmware_version", nullptr);
}

QString SysInfo::macAddress() {
    // Read from the persistent variable, not through stb_get_mac_address(), and brought to
    // upper-case pairs once, before it is cached.
    return cachedPersistentValue(&g_macAddress, "norflash.ethaddr", &validateMacAddress);
}

const char* SysInfo::sdkVersion() {
    // The first '=' closes the marker's key, so the result starts at "zep723x". It points into the
    // constant itself and must not be freed.
    return std::strchr(kVersionMarker, '=') + 1;
}

const char* SysInfo::sdkFeatures() {
    // The blank after each word lets a search tell "KESTREL_FEATURE_SUBTITLES " from
    // "KESTREL_FEATURE_SUBTITLES_API ", which begins alike.
    return std::strchr(kFeaturesMarker, '=') + 1;
}

int parseCpuInfoFile() {
    {
        std::lock_guard lock(g_mutex);
        if (g_cpuInfoParsed)
            return 0;
    }
    const QString path = QStringLiteral("/proc/cpuinfo");
    QFile file(BoardRoot::path(path));
    if (!file.open(QIODevice::ReadOnly)) {
        KLOG(Warning, Core) << "file" << path << "not found";
        return 1;
    }
    // Group 1 takes a key of one or two words, group 2 the rest: "cpu MHz : 742.500" gives "cpu
    // MHz" and "742.500". The second group is greedy and keeps trailing blanks, hence the trimming
    // below. Built once, as the pattern never changes.
    static const QRegularExpression line(QStringLiteral("^\\s*(\\w+\\s*\\w+)\\s*:\\s*(.*)\\s*$"));
    int speed = 0;
    const QStringList lines = QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'));
    for (const QString& text : lines) {
        const QRegularExpressionMatch match = line.match(text);
        if (!match.hasMatch() || match.captured(1).trimmed() != QLatin1String("cpu MHz"))
            continue;
        bool ok = false;
        const double mhz = match.captured(2).trimmed().toDouble(&ok);
        // 742.500 becomes 742, and a text that is no number becomes 0. The bound is tested first
        // because converting a double beyond the range of int is undefined. If several lines
        // match, as with several cores, the last one decides.
        speed = !ok ? 0 : mhz >= double(INT_MAX) ? INT_MAX : int(mhz);
    }
    std::lock_guard lock(g_mutex);
    g_cpuSpeed = speed;
    g_cpuInfoParsed = true;
    return 0;
}

int SysInfo::cpuSpeed() {
    parseCpuInfoFile();
    std::lock_guard lock(g_mutex);
    return g_cpuSpeed;
}

int SysInfo::ddrSpeed() {
    parseCpuInfoFile();
    return 0;
}

double SysInfo::currentCpuTemperature() {
    AvsStatus status;
    // The reading is in thousandths: 45500 becomes 45.5. -1.0 stands for no reading: no reader, a
    // failed call or a disabled status.
    return readAvs(&status) ? status.temperature / 1000.0 : -1.0;
}

double SysInfo::currentCpuVoltage() {
    AvsStatus status;
    return readAvs(&status) ? status.voltage / 1000.0 : -1.0;
}

quint16 serialOptionsField(const QString& serialNumber) {
    bool ok = false;
    // mid() returns what there is of a shorter text, so an empty serial number fails the
    // conversion and yields 0, which the tuner queries answer with false.
    const int value = serialNumber.mid(4, 4).toInt(&ok, 16);
    return ok ? quint16(value & 0xFFFF) : 0;
}

bool SysInfo::isTunerDvbt() {
    return serialOptionsField(optionSerialNumber()) & kDvbtOption;
}

bool SysInfo::isTunerDvbc() {
    return serialOptionsField(optionSerialNumber()) & kDvbcOption;
}

bool SysInfo::isExternalInfraredSupported() {
    const QString serial = optionSerialNumber();
    if (serial.isEmpty())
        return false;
    const QChar cabinet = serial.toUpper().at(2);
    if (cabinet == QLatin1Char('C'))
        return true;
    // 'D' is a known cabinet without the feature; only other characters are logged.
    if (cabinet != QLatin1Char('D'))
        KLOG(Warning, Core) << "invalid cabinet id:"
                            << (QLatin1Char('\'') + cabinet + QLatin1Char('\'')).toLatin1().constData();
    return false;
}

QString validateMacAddress(const QString& mac) {
    // A full address has 17 characters; longer text is returned unchanged.
    if (mac.size() >= 18)
        return mac;
    QStringList parts = mac.split(QLatin1Char(':'));
    if (parts.size() != 6)
        return mac;
    // Short groups are padded and empty ones count as 0: "0:1a::c:d:ee" becomes
    // "00:1A:00:0C:0D:EE". The groups are changed in a copy, so one that is not hexadecimal still
    // returns the input untouched.
    for (QString& part : parts) {
        bool ok = true;
        const int value = part.isEmpty() ? 0 : part.toInt(&ok, 16);
        if (!ok)
            return mac;
        part = QStringLiteral("%1").arg(value, 2, 16, QLatin1Char('0')).toUpper();
    }
    return parts.join(QLatin1Char(':'));
}

int SysInfo::AVMemSize() {
    {
        std::lock_guard lock(g_mutex);
        if (g_avMemSize != 0)
            return g_avMemSize;
    }
    QFile file(BoardRoot::path(QStringLiteral("/proc/stavmem_core/Free_Status")));
    if (!file.exists() || !file.open(QIODevice::ReadOnly | QIODevice::Text))
        return 0;
    int figure = 0;
    QTextStream in(&file);
    while (!in.atEnd()) {
        // A line without the label gives one part and is skipped. The number after it is
        // hexadecimal: "Free = 1000" is 4096 and is reported as 4095.
        const QStringList parts = in.readLine().split(QStringLiteral("Free = "));
        if (parts.size() < 2)
            continue;
        const int free = parts.at(1).trimmed().toInt(nullptr, 16);
        // Text that is no number converts to 0, and the test keeps 0 from becoming -1. Each
        // matching line overwrites the figure, so the last one counts.
        figure = free == 0 ? 0 : free - 1;
    }
    std::lock_guard lock(g_mutex);
    g_avMemSize = figure;
    return figure;
}

Bitmap::Format SysInfo::preferredMainGfxLayerFormat() {
    return Bitmap::FormatARGB8888;
}

} // namespace Kestrel
