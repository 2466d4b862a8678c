/*
 * Holds the data behind the public header classes: a common base with the header lines and
 * validity, and one subclass each for the request line and the status line.
 */
#pragma once

#include "rtsp/rtspheader.h"

#include "core/headerlines.h"

namespace Kestrel {

class RtspHeaderPrivate {
public:
    virtual ~RtspHeaderPrivate() = default;

    HeaderLines lines;
    bool valid = true;
    RtspHeader* owner = nullptr;
};

class RtspRequestHeaderPrivate : public RtspHeaderPrivate {
public:
    QString method;
    QString path;
    int majorVersion = 0;
    int minorVersion = 0;
};

class RtspResponseHeaderPrivate : public RtspHeaderPrivate {
public:
    int statusCode = 0;
    QString reasonPhrase;
    int majorVersion = 0;
    int minorVersion = 0;
};

} // namespace Kestrel
