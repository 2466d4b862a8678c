#pragma once

#include <nexus_platform.h>

#include <QList>
#include <QMultiHash>
#include <QMutex>

namespace Kestrel {

/// One Nexus STC channel, shared by every user that opens its index: the Nexus channel stays open until the last
/// user closes it. Each open channel holds one timebase of a small process-wide pool.
class StcChannel {
public:
    /// Adds a reference to channel `index` and opens it unless open; null (and no reference kept) on failure.
    static StcChannel* open(int index, NEXUS_PidChannel* pcrPidChannel);
    /// Drops the caller's reference; the last one closes the Nexus channel and frees the object. Always true.
    bool close();
    /// 0 pauses the clock, 1 is normal speed. True while the channel is open, whatever Nexus said (see lastError).
    bool setRate(int rate);
    /// Forgets the clock so that the next time stamp reloads it; true when open and Nexus accepted.
    bool invalidate();
    NEXUS_StcChannelHandle handle() const { return m_handle; }
    NEXUS_Error lastError() const { return m_lastError; }

    virtual ~StcChannel();

private:
    explicit StcChannel(int index)
        : m_index(index) {}
    bool open_(NEXUS_PidChannel* pcrPidChannel);
    void close_();

    QMutex m_mutex; // guards the handle, the timebase and the last error
    NEXUS_StcChannelHandle m_handle = nullptr;
    const int m_index;
    int m_timebase = 0;
    NEXUS_Error m_lastError = NEXUS_SUCCESS;

    static QList<int> m_timebases;                  // free timebases; guarded by the opening channel's mutex
    static QMultiHash<int, StcChannel*> m_channels; // one entry per reference; guarded by m_instanceMutex
    static QMutex m_instanceMutex;
};

} // namespace Kestrel
