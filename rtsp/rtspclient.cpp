#include "rtsp/rtspclient.h"

#include "rtsp/rtspclient_p.h"

namespace Kestrel {

RtspClient::RtspClient()
    : d(new RtspClientPrivate(this)) {
    setObjectName(QStringLiteral("RTSP injector"));
}

RtspClient::~RtspClient() {
    delete d;
}

double RtspClient::duration() const {
    return d->duration;
}

double RtspClient::isPauseLive() const {
    return d->pauseLive ? 1.0 : 0.0;
}

} // namespace Kestrel
