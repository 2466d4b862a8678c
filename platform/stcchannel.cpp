#include "platform/stcchannel.h"

#include "core/log.h"

#include <QMutexLocker>

namespace Kestrel {

QList<int> StcChannel::m_timebases{NEXUS_Timebase_e0, NEXUS_Timebase_e1, NEXUS_Timebase_e2};
QMultiHash<int, StcChannel*> StcChannel::m_channels;
QMutex StcChannel::m_instanceMutex;

StcChannel::~StcChannel() = default;

StcChannel* StcChannel::open(int index, NEXUS_PidChannel* pcrPidChannel) {
    StcChannel* channel = nullptr;
    {
        QMutexLocker lock(&m_instanceMutex);
        channel = m_channels.value(index, nullptr);
        if (!channel)
            channel = new StcChannel(index);
        m_channels.insert(index, channel);
    }
    bool opened = false;
    {
        QMutexLocker lock(&channel->m_mutex);
        opened = channel->open_(pcrPidChannel);
    }
    if (opened)
        return channel;
    // The caller holds no channel and will not close it: take its reference back.
    channel->close();
    return nullptr;
}

bool StcChannel::open_(NEXUS_PidChannel* pcrPidChannel) {
    if (m_handle) {
        m_lastError = NEXUS_StcChannel_SetRate(m_handle, 1, 0);
        if (m_lastError == NEXUS_SUCCESS)
            return true;
        close_();
        return false;
    }
    if (m_timebases.isEmpty()) {
        KLOG(Error, Core) << "No more timebases for StcChanel";
        return false;
    }
    NEXUS_StcChannelSettings settings;
    NEXUS_StcChannel_GetDefaultSettings(0, &settings);
    m_timebase = m_timebases.takeFirst();
    settings.timebase = NEXUS_Timebase(m_timebase);
    settings.autoConfigTimebase = true;
    if (pcrPidChannel) {
        settings.mode = NEXUS_StcChannelMode_ePcr;
        settings.pcr.pidChannel = pcrPidChannel;
    } else {
        settings.mode = NEXUS_StcChannelMode_eAuto;
        settings.autoMode.transportType = NEXUS_TransportType_eMpeg2Pes;
    }
    settings.autoMode.behavior = NEXUS_StcChannelAutoModeBehavior_eFirstAvailable;
    m_handle = NEXUS_StcChannel_Open(unsigned(m_index), &settings);
    if (!m_handle) {
        m_timebases.prepend(m_timebase);
        return false;
    }
    m_lastError = NEXUS_StcChannel_SetRate(m_handle, 1, 0);
    if (m_lastError == NEXUS_SUCCESS)
        return true;
    close_();
    return false;
}

void StcChannel::close_() {
    NEXUS_StcChannel_Close(m_handle);
    m_handle = nullptr;
    m_timebases.prepend(m_timebase);
}

bool StcChannel::close() {
    bool last = false;
    {
        QMutexLocker lock(&m_instanceMutex);
        auto it = m_channels.find(m_index);
        for (; it != m_channels.end() && it.key() == m_index; ++it)
            if (it.value() == this) {
                m_channels.erase(it);
                break;
            }
        last = !m_channels.contains(m_index) || !m_channels.values(m_index).contains(this);
    }
    {
        QMutexLocker lock(&m_mutex);
        if (m_handle && last)
            close_();
    }
    if (last)
        delete this; // no reference is left, and every user drops its pointer after close()
    return true;
}

bool StcChannel::setRate(int rate) {
    QMutexLocker lock(&m_mutex);
    if (!m_handle)
        return false;
    m_lastError = NEXUS_StcChannel_SetRate(m_handle, unsigned(qMax(rate, 0)), 0);
    return true;
}

bool StcChannel::invalidate() {
    QMutexLocker lock(&m_mutex);
    if (!m_handle)
        return false;
    m_lastError = NEXUS_StcChannel_Invalidate(m_handle);
    return m_lastError == NEXUS_SUCCESS;
}

} // namespace Kestrel
