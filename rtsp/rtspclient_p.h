#pragma once

#include "rtsp/rtspclient.h"

#include <QSet>

namespace Kestrel {

class RtspClientPrivate {
public:
    explicit RtspClientPrivate(RtspClient* client)
        : q(client) {}
    virtual ~RtspClientPrivate() = default;

    RtspClient* q;
    double duration = 0.0;
    bool pauseLive = false;
    QSet<int> supportedSpeeds;
};

} // namespace Kestrel
