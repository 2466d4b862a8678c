#pragma once

#include "global.h"

#include <QByteArray>
#include <QFont>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

class QTextCodec;

namespace Kestrel {

class SettingsPrivate;

/// The library's settings: a fixed table of tuning values, the player's preferences, the HTTP User-Agent, the time
/// zone and the choice of content-protection client. Nothing here is written to storage except the time zone.
///
/// Created on first use (a QCoreApplication must exist by then) and living in the application's thread. Values and
/// preferences may be read and written from any thread; the time-zone and content-protection operations belong to
/// the application's thread.
class KESTREL_EXPORT Settings : public QObject {
    Q_OBJECT
public:
    enum DemuxMode : int {
        SoftwareDemux = 0,
        HardwareDemux = 1,
    };

    /// Content-protection clients and OTT key sources; the numbers are part of the interface.
    enum CasType : int {
        CasNone = 0,
        CasVerimatrix = 1,    ///< Broadcast descrambling daemon.
        CasSecureMedia = 2,   ///< Broadcast descrambling client.
        CasOttPlain = 3,      ///< OTT keys fetched plainly over HTTP.
        CasOttRefused = 4,    ///< OTT key requests refused.
        CasVerimatrixOtt = 5, ///< OTT keys through the Verimatrix OTT client.
        CasWidevine = 6,      ///< DRM licences through the Widevine client.
    };

    /// A request that the Widevine client hands to the application's delegate.
    struct CasRequest {
        int type = 0;    ///< 0 licence request, 1 device-certificate provisioning request.
        QUrl url;        ///< Where the request is meant to go.
        QUrl contentUrl; ///< The content being played.
        QByteArray data; ///< The request body: the licence challenge, or empty for provisioning.
        QMap<QString, QVariant> params;
    };

    /// The application's licence handler; the Widevine client owns it once installed and calls it from its own thread.
    class CasDelegate {
    public:
        virtual ~CasDelegate() = default;
        /// The server's response body for `request`.
        virtual QByteArray processRequest(const CasRequest& request) = 0;
    };

    /// The settings, created on first use.
    static Settings* instance();
    /// Destroys the settings; the next `instance()` starts from the defaults again.
    static void destroyInstance();

    /// The value of a key of the table; an invalid QVariant, with a warning, for a key outside it.
    QVariant value(const QString& key) const;
    /// Replaces the value of a key of the table; a key outside it is refused. "player.ffmpeg.log_level" takes one of
    /// "panic", "fatal", "error", "warning", "info", "verbose", "debug" and sets FFmpeg's log level at once (FFmpeg
    /// playback sets its own level again whenever it opens a stream).
    void setValue(const QString& key, const QVariant& value);
    /// The keys of the table in ascending order.
    QStringList availableKeys() const;
    /// Factory reset of the box's persistent store (the table itself stays as it is).
    void resetSettings();

    /// The preferred audio language.
    bool setPreferredAudioLanguage(const QString& language);
    QString preferredAudioLanguage() const;
    /// The preferred audio languages, best first; separate from the single preference.
    bool setPreferredAudioLanguageList(const QList<QString>& languages);
    QStringList preferredAudioLanguageList() const;
    /// The preferred subtitles language.
    bool setPreferredSubtitlesLanguage(const QString& language);
    QString preferredSubtitlesLanguage() const;
    /// The preferred subtitles languages, best first; separate from the single preference.
    bool setPreferredSubtitlesLanguageList(const QList<QString>& languages);
    QStringList preferredSubtitlesLanguageList() const;
    /// Software or hardware demultiplexing.
    void setPreferedDemuxMode(DemuxMode mode);
    DemuxMode preferedDemuxMode() const;
    /// Packet-loss repair with Raptor FEC for multicast and RTSP; read when an injector is created.
    bool enableRaptorFec(bool enable);
    bool isRaptorFecEnabled() const;
    /// The User-Agent sent by progressive HTTP playback.
    void setHttpUserAgent(const QString& userAgent);
    QString httpUserAgent() const;
    /// The library's own User-Agent, composed once from the box and the libraries.
    QString defaultUserAgent() const;
    /// The HLS bitrate last used for a host (exact host text); 1048576 for a host never seen.
    void setHlsBitrateForHost(const QString& host, int bitrate);
    int hlsBitrateForHost(const QString& host) const;
    /// The codec that turns plain-text subtitles into text (UTF-8 at start).
    void setSubtitlesTextCodec(QTextCodec* codec);
    QTextCodec* subtitlesTextCodec();
    /// The font of text subtitles.
    void setSubtitlesFont(const QFont& font);
    QFont subtitlesFont();
    /// Quorvel monitoring is not built in: these report false and log a warning.
    bool enableQuorvelIface(bool enable);
    bool isQuorvelIfaceEnabled();
    bool enableQuorvelCns(bool enable);
    bool isQuorvelCnsEnabled();

    /// Sets the process's time zone ("TZ") from the first source that names one: the persistent zone, the zone
    /// stored for this boot, the DHCP lease files, the firmware's default.
    void updateCurrentProcessTZ();
    /// Stores the application's time zone, persistently or for this boot (an empty zone clears it), and applies the
    /// sources again. False when the zone for this boot could not be stored.
    bool setTZ(const QString& tz, bool persistent);

    /// Starts the content-protection client of `type` with its parameters, or selects the OTT key source; false
    /// when the client could not start, a broadcast client is already active, or the type cannot be selected.
    bool initCas(CasType type, const QMap<QString, QVariant>& params);
    /// Stops the broadcast clients and returns OTT keys to plain HTTP.
    void termCas();
    /// Stops the client of one type.
    void termCas(CasType type);
    /// Hands the Widevine client (type 6) the application's licence handler, which it then owns; other types ignore
    /// it.
    void initCasDelegate(CasType type, CasDelegate* delegate);
    /// The source of OTT stream keys.
    CasType activeOttCas() const;
    /// The local HTTP port of the active SecureMedia client; 0 when it is not the active client.
    quint16 securemediaHttpPort() const;
    /// Removes the broadcast clients' files from the persistent partition; running clients go on.
    void clearCasPersistentStorage();

    ~Settings() override;

signals:
    /// The SecureMedia client has finished starting.
    void securemediaInitialized();

private:
    Settings();
    SettingsPrivate* d;
};

} // namespace Kestrel
