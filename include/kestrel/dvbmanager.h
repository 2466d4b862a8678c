#pragma once

#include "kestrel/global.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

namespace Kestrel {

class DVBControl;
struct DVBControlTask;
struct ChannelParams;

/// One event of the electronic programme guide (EIT).
struct KESTREL_EXPORT EventInfo {
    int serviceId = 0;       ///< the service (program) the event belongs to
    int eventId = 0;         ///< the event's id within its service
    QDateTime start;         ///< when it starts, UTC
    int durationSeconds = 0; ///< how long it lasts
    QString name;            ///< the event's title
    QString description;     ///< its short description
};

/// The application's hook for programme-guide events; a tuner back-end hands what it collected to the registered
/// one. The application keeps ownership.
class KESTREL_EXPORT EpgDelegate {
public:
    virtual ~EpgDelegate();
    /// Events collected from the EIT; the default does nothing.
    virtual void receivedEIT(const QList<EventInfo>& events);

    /// Registers the hook (null removes it); the previous one is neither deleted nor told.
    static void registerEpgDelegate(EpgDelegate* delegate);
    /// The registered hook, or null.
    static EpgDelegate* delegate();

private:
    static EpgDelegate* epgDelegate;
};

/// One page of a common-interface module's menu.
struct KESTREL_EXPORT CIMenuPage {
    CIMenuPage() = default;
    /// A page of `title`, `subtitle` and `items`.
    CIMenuPage(const QString& title, const QString& subtitle, const QMap<int, QString>& items);

    QString title;
    QString subtitle;
    QMap<int, QString> items; ///< item texts by item number
};

/// DVB tuning: tuner set-up, tuning, signal quality, programme-guide reading, common-interface menus and channel
/// scans, over the tuner back-end. The library ships an inert back-end: every tuner request fails with its message
/// and the common-interface operations answer false and empty values.
///
/// A service: `instance()` makes it on first use, in the application's thread, where every operation is called and
/// every signal arrives.
class KESTREL_EXPORT DVBManager : public QObject {
    Q_OBJECT
public:
    enum TunerIndex : int { Tuner0 = 0, Tuner1 = 1 };

    enum TunerType : int { TypeUnknown = 0, TypeDvbC = 1, TypeDvbT = 2, TypeDvbS = 3, TypeDvbT2 = 4 };

    enum Modulation : int {
        ModulationNone = 0,
        ModulationQpsk = 1,
        Modulation8psk = 2,
        ModulationQam = 3,
        Modulation4Qam = 4,
        Modulation16Qam = 5,
        Modulation32Qam = 6,
        Modulation64Qam = 7,
        Modulation128Qam = 8,
        Modulation256Qam = 9,
        ModulationBpsk = 10,
        Modulation8Vsb = 11,
        Modulation16Apsk = 12,
        Modulation32Apsk = 13,
        ModulationAll = 14
    };

    enum Fec : int {
        FecNone = 0,
        FecAll = 1,
        Fec1_2 = 2,
        Fec2_3 = 3,
        Fec3_4 = 4,
        Fec4_5 = 5,
        Fec5_6 = 6,
        Fec6_7 = 7,
        Fec7_8 = 8,
        Fec8_9 = 9,
        Fec1_4 = 10,
        Fec1_3 = 11,
        Fec2_5 = 12,
        Fec3_5 = 13,
        Fec9_10 = 14
    };

    enum Polarity : int { PolarityNone = 0, PolarityAll = 1, PolarityHorizontal = 2, PolarityVertical = 3 };

    enum SpectralInversion : int { InversionUnknown = 0, InversionNormal = 1, InversionInverted = 2, InversionAll = 3 };

    /// The parameters of one reception.
    struct KESTREL_EXPORT TunerParams {
        TunerIndex tunerIndex = Tuner0;
        TunerType type = TypeUnknown;
        int frequency = 0; ///< kHz
        int symbolRate = 0;
        Modulation modulation = ModulationNone;
        Fec fec = FecNone;
        Polarity polarity = PolarityNone;
        int plp = -1; ///< DVB-T2 physical layer pipe, -1 for none
        SpectralInversion spectralInversion = InversionUnknown;
    };

    /// A channel-scan request.
    struct KESTREL_EXPORT ScanParams {
        TunerParams params;        ///< type and reception parameters of every step
        int startKhz = 0;          ///< first frequency of the range
        int endKhz = 0;            ///< last frequency of the range, included
        int stepKhz = 1;           ///< step of a range scan; below 1000 counts as 1000
        QList<int> frequenciesKhz; ///< explicit frequencies; those within the range are scanned instead of it
        int epgReadTimeMs = 0;     ///< programme guide read on each frequency with channels; 0 for none
    };

    /// The state of one tuner as its back-end reports it. `state` 2 makes `signalQuality` valid; a running scan
    /// reports 3 for tuner 1. The other fields belong to the back-end.
    struct KESTREL_EXPORT TunerStatus {
        int backend[6] = {};
        int state = 0;
        int signalQuality = 0;
        int backendTail[3] = {0, -1, 0};
    };

    /// The manager, made on first use.
    static DVBManager* instance();
    /// Puts `control` behind the manager (kestrel/dvbcontrol.h): the box's tuner back-end in place of the one the
    /// library ships, which drives no front-end. The manager takes ownership and deletes the back-end before it.
    void setControl(DVBControl* control);
    /// Destroys the manager (the next instance() makes a new one).
    static void destroyInstance();
    ~DVBManager() override;

    /// The text of a tuner type: "dvb-c", "dvb-t", "dvb-s", "dvb-t2"; empty for others.
    static QString typeToString(TunerType type);
    /// The text of a modulation ("modqpsk" ...), empty for an unknown one.
    static QString modulationToString(Modulation modulation);
    /// The text of a FEC rate ("1/2" ...), empty for an unknown one.
    static QString fecToString(Fec fec);
    /// "all", "horizontal", "vertical" or "none".
    static QString polarityToString(Polarity polarity);
    /// "normal", "inverted", "all" or "unknown".
    static QString spectralInversionToString(SpectralInversion inversion);
    /// The dvb:// URL that names a channel; invalid when its type, frequency or program is missing.
    static QUrl channelParamsToUrl(const ChannelParams& channel);
    /// The reception a dvb:// URL describes; type 0 or frequency 0 when it names none.
    static TunerParams tunerParams(const QUrl& url);

    /// Whether the back-end has tuner `index`.
    bool tunerPresent(TunerIndex index) const;
    /// Prepares the tuner of `params` for its type; false when the tuner cannot take it.
    bool tunerInit(const TunerParams& params);
    /// Connects the tuner to playback.
    bool tunerSetConnection(TunerIndex index);
    /// Releases the tuner from playback.
    bool tunerClearConnection(TunerIndex index);
    /// The tuner's status; tuner 1 reports state 3 while a scan runs.
    TunerStatus tunerStatus(TunerIndex index) const;
    /// The type the tuner is prepared for.
    TunerType tunerType(TunerIndex index) const;
    /// The types the tuner can be prepared for.
    QList<TunerType> tunerSupportedTypes(TunerIndex index) const;
    /// Tunes the tuner of `params`; asynchronous unless `synchronous`. Refused for tuner 1 while a scan runs.
    bool tunerSetFrequency(const TunerParams& params, bool synchronous);
    /// Releases the frequency the tuner is tuned to.
    bool tunerClearFrequency(TunerIndex index);
    /// The tuner's signal quality when `synchronous`; otherwise 0 now and the quality later by `signalQuality`.
    /// -1 on failure.
    int tunerSignalQuality(TunerIndex index, bool synchronous);
    /// The signal quality of a reception, on a tuner that already receives it or else by tuning the tuner of
    /// `params`. -1 on failure.
    int tunerSignalQuality(const TunerParams& params, bool synchronous);
    /// Starts reading the programme guide (tuner 1, DVB-C); events go to the registered EpgDelegate.
    bool startTunerReadEpg(const TunerParams& params);
    /// Stops reading the programme guide.
    bool stopTunerReadEpg(TunerIndex index);

    /// Starts a channel scan on tuner 1 (the index is not used); found channels come as `newChannel`, progress as
    /// `scanStatus`. False when a scan runs, tuner 1 serves playback or the first step cannot start.
    bool tunerScanStart(TunerIndex index, ScanParams request);
    /// Stops the running scan at once; nothing changes when none runs. Always true.
    bool tunerScanStop(TunerIndex index);

    /// Whether a common-interface module is present.
    bool ciPresent();
    /// The module's type code.
    int ciType();
    /// Opens the module's menu; the page comes with `ciMenuUpdated`.
    bool ciOpenMenu();
    /// Closes the module's menu.
    bool ciCloseMenu();
    /// Chooses item `item` of the current page.
    bool ciSelectMenuItem(int item);
    /// The current menu page.
    const CIMenuPage& ciMenuPage() const;

signals:
    /// A scan found a channel, named by `url`.
    void newChannel(QUrl url, Kestrel::ChannelParams params);
    /// `status` 2: the scan of `curScanKhz` starts; 0: the scan has ended at `curScanKhz`.
    void scanStatus(int status, int scanStartKhz, int curScanKhz, int scanEndKhz);
    /// The common-interface menu page has changed (see ciMenuPage()).
    void ciMenuUpdated();
    /// The result of an asynchronous signal-quality request.
    void signalQuality(int frequency, int signalQuality);

protected slots:
    /// A back-end task has ended.
    void onTunerTaskDone(int taskId);
    /// The programme-guide reading of a scan step is over.
    void onReadEpgDone();
    /// The parameters the tuner is set to.
    TunerParams tunerParams(TunerIndex tunerIndex);
    /// The back-end's menu page has changed.
    void onCIMenuUpdated();

private:
    DVBManager();
    bool tunerScan(const TunerParams& params);
    void scanNext();
    void scanStepDone(const DVBControlTask& task);
    bool scanRuns() const { return m_scanTaskId != 0; }
    int effectiveStep() const;

    DVBControl* m_control = nullptr;
    ScanParams m_scanParams;
    QList<int> m_pendingTasks;
    QList<int> m_abandonedTasks; // scan steps given up by a stop: freed when they complete
    int m_currentScanKhz = 0;
    int m_scanTaskId = 0;
    bool m_stopRequested = false;
    QList<int> m_scanList;
    int m_nextScanIndex = 0;
    CIMenuPage m_ciMenuPage;
    QTimer m_epgTimer;
};

/// One program found by a scan: the reception it was found on and what the back-end listed for it.
struct KESTREL_EXPORT ChannelParams : public DVBManager::TunerParams {
    int signalQuality = 0; ///< the quality on the frequency
    int program = 0;       ///< the MPEG program number
    int serviceInfo = 0;   ///< the back-end's service information, handed through
    QString name;          ///< the channel name
    bool serviceFlag = false;
};

} // namespace Kestrel

Q_DECLARE_METATYPE(Kestrel::ChannelParams)
