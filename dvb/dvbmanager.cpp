/*
 * Stands between the application and a replaceable tuner back-end: it checks requests, logs
 * refusals and turns finished back-end tasks into signals. An asynchronous request yields a task
 * id that waits in m_pendingTasks until the back-end reports it done through the event loop;
 * onTunerTaskDone then fetches the record, emits the signal quality or moves the scan on, and
 * frees the record. While a scan runs, tuner 1 cannot be tuned through tunerSetFrequency. Common
 * interface calls pass straight through, but the menu page is a copy held here.
 */
#include "dvb/dvbcontrol.h"

#include "core/log.h"
#include "core/singleton.h"

#include <QDebug>
#include <QMetaType>

#include <algorithm>

namespace Kestrel {

KESTREL_SINGLETON(DVBManager)

namespace {

// The name a tuner type has in messages: the four known ones by name, any other by its number.
QString logName(DVBManager::TunerType type) {
    switch (type) {
    case DVBManager::TypeUnknown:
        return QStringLiteral("Unknown");
    case DVBManager::TypeDvbC:
        return QStringLiteral("DVB-C");
    case DVBManager::TypeDvbT:
        return QStringLiteral("DVB-T");
    case DVBManager::TypeDvbS:
        return QStringLiteral("DVB-S");
    default:
        return QString::number(int(type));
    }
}

// True when both describe the same reception, whichever tuner they name. Frequencies may differ by
// 500 kHz: 474000 matches 474500 but not 474501. The difference is taken in 64 bits so that
// extreme values cannot overflow.
bool sameReception(const DVBManager::TunerParams& a, const DVBManager::TunerParams& b) {
    return a.type == b.type && a.symbolRate == b.symbolRate && a.modulation == b.modulation && a.fec == b.fec &&
           a.polarity == b.polarity && a.plp == b.plp && a.spectralInversion == b.spectralInversion &&
           qAbs(qint64(a.frequency) - qint64(b.frequency)) <= 500;
}

} // namespace

// ---- hooks and values

EpgDelegate* EpgDelegate::epgDelegate = nullptr;

EpgDelegate::~EpgDelegate() = default;

void EpgDelegate::receivedEIT(const QList<EventInfo>&) {}

// Keeps the bare pointer: neither the new delegate nor the one it replaces is deleted here, and
// null clears the hook.
void EpgDelegate::registerEpgDelegate(EpgDelegate* delegate) {
    qDebug() << Q_FUNC_INFO << static_cast<void*>(delegate);
    epgDelegate = delegate;
}

EpgDelegate* EpgDelegate::delegate() {
    return epgDelegate;
}

CIMenuPage::CIMenuPage(const QString& title, const QString& subtitle, const QMap<int, QString>& items)
    : title(title)
    , subtitle(subtitle)
    , items(items) {}

// ---- the manager

DVBManager::DVBManager() {
    // A queued connection can carry a ChannelParams, as newChannel does, only once the type is
    // registered.
    if (!QMetaType::isRegistered(QMetaType::type("Kestrel::ChannelParams")))
        qRegisterMetaType<ChannelParams>("Kestrel::ChannelParams");
    // One shot per scan step: it limits one guide read, after which onReadEpgDone moves the scan
    // on.
    m_epgTimer.setSingleShot(true);
    connect(&m_epgTimer, &QTimer::timeout, this, &DVBManager::onReadEpgDone);
    setControl(new DummyDvbControl);
}

DVBManager::~DVBManager() {
    delete m_control;
}

// Takes ownership: the previous back-end is deleted here, the last one in the destructor. The
// control must not be null, as the other methods use it unchecked.
void DVBManager::setControl(DVBControl* control) {
    delete m_control;
    m_control = control;
    // Queued, so a back-end that reports a task done from inside the starting call is heard only
    // after that call has put the id into m_pendingTasks.
    connect(m_control, &DVBControl::tunerTaskDone, this, &DVBManager::onTunerTaskDone, Qt::QueuedConnection);
    // The page is taken from the back-end as it changes, then announced.
    connect(m_control, &DVBControl::ciMenuUpdated, this, &DVBManager::onCIMenuUpdated, Qt::QueuedConnection);
}

bool DVBManager::tunerPresent(TunerIndex index) const {
    return m_control->tunerPresent(index);
}

bool DVBManager::tunerSetConnection(TunerIndex index) {
    return m_control->tunerSetConnection(index, false);
}

bool DVBManager::tunerClearConnection(TunerIndex index) {
    return m_control->tunerClearConnection(index);
}

DVBManager::TunerType DVBManager::tunerType(TunerIndex index) const {
    return m_control->tunerType(index);
}

QList<DVBManager::TunerType> DVBManager::tunerSupportedTypes(TunerIndex index) const {
    return m_control->tunerSupportedTypes(index);
}

bool DVBManager::stopTunerReadEpg(TunerIndex index) {
    return m_control->stopTunerReadEpg(index);
}

DVBManager::TunerParams DVBManager::tunerParams(TunerIndex tunerIndex) {
    return m_control->tunerParams(tunerIndex);
}

DVBManager::TunerStatus DVBManager::tunerStatus(TunerIndex index) const {
    // During a scan the back-end is not asked about tuner 1. A synchronous tunerSignalQuality on
    // it then returns 0, because the state is not 2.
    if (index == Tuner1 && scanRuns()) {
        TunerStatus status;
        status.state = 3;
        return status;
    }
    return m_control->tunerStatus(index);
}

// Only the tuner index and the type are used. A tuner already running with the wanted type is left
// alone; one running with another type is terminated first, and if that fails it is not
// initialised again.
bool DVBManager::tunerInit(const TunerParams& params) {
    const TunerIndex index = params.tunerIndex;
    if (!m_control->tunerSupportedTypes(index).contains(params.type)) {
        KLOG(Error, Dvb) << "Unable to init tuner:" << logName(params.type) << "not supported by tuner" << index;
        return false;
    }
    if (m_control->tunerInited(index)) {
        if (m_control->tunerType(index) == params.type)
            return true;
        if (!m_control->tunerTerm(index)) {
            KLOG(Error, Dvb) << "Unable term tuner" << index;
            return false;
        }
    }
    if (m_control->tunerInit(index, params.type))
        return true;
    KLOG(Error, Dvb) << "Unable init tuner" << index << "type:" << logName(params.type);
    return false;
}

// With synchronous false, true only means that the request was accepted; the back-end's result is
// then a task id, not an outcome.
bool DVBManager::tunerSetFrequency(const TunerParams& params, bool synchronous) {
    if (params.tunerIndex == Tuner1 && scanRuns()) {
        KLOG(Error, Dvb) << "Can't set frequency. Stop scan process before set frequency.";
        return false;
    }
    if (!tunerInit(params)) {
        KLOG(Error, Dvb) << "Unable to init tuner" << params.tunerIndex;
        return false;
    }
    const int result = m_control->tunerSetFrequency(params, synchronous);
    if (result < 0) {
        KLOG(Error, Dvb) << "Unable to set tuner frequency!";
        return false;
    }
    if (!synchronous)
        m_pendingTasks.append(result);
    return true;
}

bool DVBManager::tunerClearFrequency(TunerIndex index) {
    if (!m_control->tunerUnlock(index)) {
        KLOG(Error, Dvb) << "Unable to unlock tuner!";
        return false;
    }
    return true;
}

// Returns -1 on failure. A synchronous call returns the measured quality, or 0 when the tuner's
// state is not 2; an asynchronous one returns 0 at once and the value follows in the signalQuality
// signal.
int DVBManager::tunerSignalQuality(TunerIndex index, bool synchronous) {
    if (!m_control->tunerInited(index)) {
        KLOG(Error, Dvb) << "Tuner not inited.";
        return -1;
    }
    if (synchronous) {
        const TunerStatus status = tunerStatus(index);
        return status.state == 2 ? status.signalQuality : 0;
    }
    const int task = m_control->tunerSignalQuality(index, false);
    if (task < 0) {
        KLOG(Error, Dvb) << "Unable to get signal quality!";
        return -1;
    }
    m_pendingTasks.append(task);
    return 0;
}

int DVBManager::tunerSignalQuality(const TunerParams& params, bool synchronous) {
    if (params.frequency == 0) {
        KLOG(Error, Dvb) << "Unable to get signal quality for frequency 0";
        return -1;
    }
    // A tuner already on this reception is measured as it is, tuner 0 first, even if params names
    // the other one. Only when neither matches is the named tuner retuned below.
    for (TunerIndex tuner : {Tuner0, Tuner1})
        if (sameReception(tunerParams(tuner), params))
            return tunerSignalQuality(tuner, synchronous);
    // Retuning would take the reception away from whatever is connected to this tuner.
    if (m_control->isTunerConnected(params.tunerIndex)) {
        KLOG(Error, Dvb) << "Unable to get signal quality! Stop playback on tuner" << params.tunerIndex;
        return -1;
    }
    // An asynchronous call leaves two ids pending, one for the tuning, added in here, and one for
    // the measurement, added at the end.
    if (!tunerSetFrequency(params, synchronous)) {
        KLOG(Error, Dvb) << "Unable to set tuner frequency!";
        return -1;
    }
    const int result = m_control->tunerSignalQuality(params.tunerIndex, synchronous);
    if (result < 0) {
        KLOG(Error, Dvb) << "Unable to get signal quality!";
        return -1;
    }
    if (synchronous)
        return result;
    m_pendingTasks.append(result);
    return 0;
}

bool DVBManager::startTunerReadEpg(const TunerParams& params) {
    if (params.tunerIndex == Tuner0) {
        KLOG(Error, Dvb) << "Support only on tuner 1.";
        return false;
    }
    if (!tunerInit(params)) {
        KLOG(Error, Dvb) << "Unabble to init tuner" << params.tunerIndex;
        return false;
    }
    // For the other types the answer is false, on which a scan skips the guide read and goes to
    // its next frequency.
    if (params.type == TypeDvbC || params.type == TypeUnknown)
        return m_control->startTunerReadEpg(params);
    KLOG(Error, Dvb) << "Unknown tuner type" << logName(params.type);
    return false;
}

void DVBManager::onTunerTaskDone(int taskId) {
    if (!m_pendingTasks.contains(taskId)) {
        KLOG(Info, Dvb) << "Unknown task done" << taskId << "task list" << dvbJoined(m_pendingTasks);
        // A step that a stop gave up still holds its record in the back-end until it is freed.
        if (m_abandonedTasks.removeAll(taskId) > 0)
            m_control->freeTunerTask(taskId);
        return;
    }
    // Removed before any signal goes out: if a newChannel receiver calls tunerScanStop, the
    // finished step is no longer pending and is not put into m_abandonedTasks, so its record is
    // freed once, at the end of this method.
    m_pendingTasks.removeAll(taskId);
    const DVBControlTask task = m_control->getTunerTask(taskId);
    KLOG(Info, Dvb) << "Task done." << taskId << "status:" << (task.success ? "true" : "false");
    // A failed measurement is announced as quality 0; the frequency lets the receiver match it to
    // its request.
    if (task.kind == DVBControlTask::SignalQuality)
        emit signalQuality(task.params.frequency, task.success ? task.signalQuality : 0);
    else if (task.kind == DVBControlTask::Scan)
        scanStepDone(task);
    // Reached for tasks of other kinds too, which emit nothing but still hold a record.
    m_control->freeTunerTask(taskId);
}

// ---- common interface

bool DVBManager::ciPresent() {
    return m_control->ciPresent();
}

int DVBManager::ciType() {
    return m_control->ciType();
}

bool DVBManager::ciOpenMenu() {
    return m_control->ciOpenMenu();
}

bool DVBManager::ciCloseMenu() {
    return m_control->ciCloseMenu();
}

bool DVBManager::ciSelectMenuItem(int item) {
    return m_control->ciSelectMenuItem(item);
}

// Refers to the manager's own copy, which the next menu update overwrites; copy it to keep it.
const CIMenuPage& DVBManager::ciMenuPage() const {
    return m_ciMenuPage;
}

void DVBManager::onCIMenuUpdated() {
    KLOG(Info, Dvb) << "CI menu updated!";
    // Stored before the signal, so a slot that calls ciMenuPage() gets the new page.
    m_ciMenuPage = CIMenuPage(m_control->ciMenuTitle(), m_control->ciMenuSubtitle(), m_control->ciMenuItems());
    emit ciMenuUpdated();
}

} // namespace Kestrel
