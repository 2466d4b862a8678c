// The channel scan: tuner 1 walks a range or a list of frequencies, one back-end task per frequency.
#include "dvb/dvbcontrol.h"

#include "core/log.h"

#include <algorithm>

namespace Kestrel {

// The floor keeps a range scan moving: with a step of 0 or less, scanNext would never reach
// endKhz. A step of 250 becomes 1000, while 8000 stays.
int DVBManager::effectiveStep() const {
    return std::max(1000, m_scanParams.stepKhz);
}

// The index is ignored, as the scan runs on tuner 1. True means the first step has started;
// channels and progress follow as signals. If the first step cannot start, the scan is given up,
// unlike later steps, which are passed over.
bool DVBManager::tunerScanStart(TunerIndex, ScanParams request) { // NOLINT(performance-unnecessary-value-param): public
    if (scanRuns()) {
        KLOG(Error, Dvb) << "Unable to start tuner scan! Stop scan process before start new scan.";
        return false;
    }
    if (m_control->isTunerConnected(Tuner1)) {
        KLOG(Error, Dvb) << "Unable to start tuner scan! Stop playback on tuner 1.";
        return false;
    }
    m_scanParams = request;
    m_currentScanKhz = request.startKhz;
    m_stopRequested = false;
    m_scanList.clear();
    for (int khz : request.frequenciesKhz) {
        if (khz >= request.startKhz && khz <= request.endKhz)
            m_scanList.append(khz);
        else
            KLOG(Warning, Dvb) << "skipping frequency" << khz << "KHz because out of bounds";
    }
    // Ascending order lets the reported frequency climb. Duplicates stay and are scanned again.
    std::sort(m_scanList.begin(), m_scanList.end());
    m_nextScanIndex = 0;
    if (!m_scanList.isEmpty()) {
        m_currentScanKhz = m_scanList.first();
        // The first entry is used right here, so scanNext goes on with the second. For the range
        // 474000 to 490000 and the list 490000, 600000, 474000, the 600000 is dropped, 474000
        // starts and index 1 holds 490000.
        m_nextScanIndex = 1;
    }
    KLOG(Info, Dvb) << "start scan from" << request.startKhz << "KHz to" << request.endKhz << "KHz"
                    << "with step" << effectiveStep() << "KHz"
                    << "channels list" << dvbJoined(m_scanList);
    TunerParams params = request.params;
    params.tunerIndex = Tuner1;
    params.frequency = m_currentScanKhz;
    if (tunerScan(params))
        return true;
    KLOG(Error, Dvb) << "Unable to start tuner scan!";
    m_currentScanKhz = 0;
    m_scanList.clear();
    return false;
}

// Tunes to m_currentScanKhz, whatever frequency params carries, so that must be set first.
bool DVBManager::tunerScan(const TunerParams& params) {
    if (!tunerInit(params)) {
        KLOG(Error, Dvb) << "Unable to init tuner" << params.tunerIndex;
        return false;
    }
    KLOG(Info, Dvb) << "start scanning" << m_currentScanKhz << "KHz";
    TunerParams step = params;
    step.frequency = m_currentScanKhz;
    const int task = m_control->tunerScan(step);
    if (task <= 0) {
        // No task: nothing would ever move the scan on.
        KLOG(Error, Dvb) << "Unable to scan" << m_currentScanKhz << "KHz: the tuner started no task" << task;
        return false;
    }
    // Marks the step in progress: scanStepDone compares it to notice a scan changed by a receiver,
    // and tunerScanStop uses it to abandon the step.
    m_scanTaskId = task;
    m_pendingTasks.append(task);
    emit scanStatus(2, m_scanParams.startKhz, m_currentScanKhz, m_scanParams.endKhz);
    return true;
}

void DVBManager::scanStepDone(const DVBControlTask& task) {
    if (m_stopRequested) {
        scanNext();
        return;
    }
    if (!task.success || task.channels.isEmpty()) {
        scanNext();
        return;
    }
    ChannelParams channel;
    // Copies the tuning values once; the loop overwrites only the fields that differ between the
    // services found.
    static_cast<TunerParams&>(channel) = task.params;
    const int stepTask = m_scanTaskId;
    for (auto it = task.channels.cbegin(); it != task.channels.cend(); ++it) {
        channel.signalQuality = task.signalQuality;
        channel.program = it.key();
        channel.serviceInfo = it.value().serviceInfo;
        channel.name = it.value().name;
        channel.serviceFlag = it.value().serviceFlag;
        const QUrl url = channelParamsToUrl(channel);
        // A service with program number 0, for one, gets no URL and is not announced.
        if (!url.isValid())
            continue;
        emit newChannel(url, channel);
        // A receiver may have stopped the scan, or started another.
        if (m_scanTaskId != stepTask || m_stopRequested)
            return;
    }
    const int readMs = std::max(0, m_scanParams.epgReadTimeMs);
    if (readMs == 0) {
        scanNext();
        return;
    }
    if (!startTunerReadEpg(channel)) {
        KLOG(Error, Dvb) << "Unable to start read EPG!";
        scanNext();
        return;
    }
    // The scan now rests until the timer fires or tunerScanStop ends it.
    m_epgTimer.start(readMs);
}

void DVBManager::onReadEpgDone() {
    stopTunerReadEpg(Tuner1);
    scanNext();
}

void DVBManager::scanNext() {
    if (!scanRuns()) {
        KLOG(Info, Dvb) << "Scan task was canceled";
        return;
    }
    // Each pass picks the next frequency; a step that cannot start is passed over.
    for (;;) {
        bool end = false;
        // A stop request outranks remaining frequencies and is used up here.
        if (m_stopRequested) {
            m_stopRequested = false;
            end = true;
        } else if (!m_scanList.isEmpty()) {
            if (m_nextScanIndex < m_scanList.size()) {
                m_currentScanKhz = m_scanList.at(m_nextScanIndex++);
            } else {
                // The closing status then reports the end of the range, not the last listed
                // frequency.
                m_currentScanKhz = m_scanParams.endKhz;
                end = true;
            }
        } else if (m_currentScanKhz < m_scanParams.endKhz) {
            // From 474000 to 486000 with a step of 8000 this gives 482000, then 486000 instead of
            // 490000, then the end. The 64-bit sum cannot overflow near the top of int.
            m_currentScanKhz = int(std::min<qint64>(qint64(m_currentScanKhz) + effectiveStep(), m_scanParams.endKhz));
        } else {
            m_currentScanKhz = m_scanParams.endKhz;
            end = true;
        }
        if (end) {
            KLOG(Info, Dvb) << "finished scanning";
            emit scanStatus(0, m_scanParams.startKhz, m_currentScanKhz, m_scanParams.endKhz);
            m_currentScanKhz = 0;
            m_scanTaskId = 0;
            m_scanList.clear();
            return;
        }
        TunerParams params = m_scanParams.params;
        params.tunerIndex = Tuner1;
        params.frequency = m_currentScanKhz;
        // A failed start loops again, and since each pass advances the list index or the
        // frequency, the loop comes to an end.
        if (tunerScan(params))
            return;
        KLOG(Warning, Dvb) << "scan step at" << m_currentScanKhz << "KHz could not start; moving on";
    }
}

bool DVBManager::tunerScanStop(TunerIndex index) {
    KLOG(Info, Dvb) << "Scan stop. current scan task" << m_scanTaskId;
    if (!scanRuns())
        return true; // nothing to stop: a later scan must not inherit the request
    m_stopRequested = true;
    // The back-end may still finish this step. onTunerTaskDone then finds the id here and only
    // frees the record, without touching a scan started since.
    if (m_pendingTasks.removeAll(m_scanTaskId) > 0)
        m_abandonedTasks.append(m_scanTaskId);
    // A late timeout would otherwise run onReadEpgDone and push a later scan ahead.
    m_epgTimer.stop();
    // The scan reads the guide on tuner 1, whichever index the caller names.
    stopTunerReadEpg(index);
    if (index != Tuner1)
        stopTunerReadEpg(Tuner1);
    // With the request set this goes straight to the end, so the final scanStatus is emitted
    // before the method returns.
    scanNext();
    return true;
}

} // namespace Kestrel
