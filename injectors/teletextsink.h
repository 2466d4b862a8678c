#pragma once

#include <QtGlobal>

namespace Kestrel {

/// Where a transport-stream injector hands the teletext it carries: the payload of every packet of the current
/// teletext PID, from the injecting thread. The player's teletext companion implements it.
class TeletextSink {
public:
    /// One packet's payload; `start` is its payload-unit-start indicator. True when it completed a PES packet.
    virtual bool addPes(const quint8* data, int size, bool start) = 0;
    /// Forgets what was collected (after a positioning, for example); from the application thread.
    virtual void clearCache() = 0;

protected:
    ~TeletextSink() = default;
};

} // namespace Kestrel
