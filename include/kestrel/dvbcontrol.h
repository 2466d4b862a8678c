#pragma once

#include "kestrel/dvbmanager.h"
#include "kestrel/global.h"

#include <QMap>
#include <QObject>
#include <QString>

namespace Kestrel {

/// One program a back-end found on a frequency.
struct KESTREL_EXPORT DVBChannelInfo {
    int id = 0;          ///< the back-end's own
    int serviceInfo = 0; ///< handed to the application unchanged
    QString name;
    bool serviceFlag = false;
};

/// The record of one asynchronous back-end task, fetched once by the manager and then freed.
struct KESTREL_EXPORT DVBControlTask {
    enum Kind : int { SignalQuality = 2, Scan = 3 };

    int id = -1;
    int kind = 0;
    int backend1 = 0;
    DVBManager::TunerParams params; ///< what the task ran with; for a scan, what was found
    int backend2 = 0;
    int signalQuality = -1;
    bool success = false;
    bool backend3 = true;
    int backend4 = 0;
    bool backend5 = false;
    int backend6 = 0;
    QMap<int, DVBChannelInfo> channels; ///< for a scan: the programs found, by program number
};

/// The tuner back-end behind DVBManager: what a box maker writes to drive the box's front-ends, and hands to the
/// manager with `DVBManager::setControl`. The manager calls it from its own thread; `tunerTaskDone` may be emitted
/// from any thread. A task id is 0 or more (a scan task's never 0); a negative answer means no task was started.
class KESTREL_EXPORT DVBControl : public QObject {
    Q_OBJECT
public:
    using TunerIndex = DVBManager::TunerIndex;
    using TunerType = DVBManager::TunerType;
    using TunerParams = DVBManager::TunerParams;
    using TunerTask = DVBControlTask;
    using ChannelInfo = DVBChannelInfo;

    ~DVBControl() override;

    virtual bool tunerPresent(TunerIndex index) const = 0;
    virtual bool tunerInit(TunerIndex index, TunerType type) = 0;
    virtual bool tunerTerm(TunerIndex index) = 0;
    virtual bool tunerInited(TunerIndex index) const = 0;
    virtual bool tunerSetConnection(TunerIndex index, bool flag) = 0;
    virtual bool tunerClearConnection(TunerIndex index) = 0;
    virtual bool isTunerConnected(TunerIndex index) const = 0;
    virtual DVBManager::TunerStatus tunerStatus(TunerIndex index) = 0;
    virtual TunerParams tunerParams(TunerIndex index) const = 0;
    virtual TunerType tunerType(TunerIndex index) const = 0;
    virtual QList<TunerType> tunerSupportedTypes(TunerIndex index) const = 0;
    /// Tunes; synchronous: 0 or more on success; otherwise a task id.
    virtual int tunerSetFrequency(TunerParams params, bool synchronous) = 0;
    /// Synchronous: the quality; otherwise a task id.
    virtual int tunerSignalQuality(TunerIndex index, bool synchronous) = 0;
    /// Scans the frequency of `params` as a task; its id.
    virtual int tunerScan(TunerParams params) = 0;
    virtual bool tunerUnlock(TunerIndex index) = 0;
    virtual TunerTask getTunerTask(int taskId) const = 0;
    virtual void freeTunerTask(int taskId) = 0;
    virtual bool startTunerReadEpg(const TunerParams& params) = 0;
    virtual bool stopTunerReadEpg(TunerIndex index) = 0;
    virtual int ciType() { return 0; }
    virtual bool ciPresent() { return false; }
    virtual bool ciOpenMenu() { return false; }
    virtual bool ciCloseMenu() { return false; }
    virtual bool ciSelectMenuItem(int) { return false; }
    virtual QString ciMenuTitle() const { return QString(); }
    virtual QString ciMenuSubtitle() const { return QString(); }
    virtual QMap<int, QString> ciMenuItems() const { return QMap<int, QString>(); }

    /// A DVB service-information text (EN 300 468 annex A character tables) as a string; nothing is read beyond
    /// `length`.
    static QString convertToUnicode(const unsigned char* text, unsigned int length);

signals:
    void tunerTaskDone(int taskId);
    void ciMenuUpdated();
};

} // namespace Kestrel
