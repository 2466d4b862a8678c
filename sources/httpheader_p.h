/*
 * Keeps the state behind the header classes: lines and validity in a base, with the request line
 * or status line added by derivation.
 */
#pragma once

#include "sources/httpheader.h"

#include "core/headerlines.h"

namespace Kestrel {

class HttpHeaderPrivate {
public:
    explicit HttpHeaderPrivate(HttpHeader* owner)
        : owner(owner) {}
    // Virtual, since `HttpHeader` keeps only a base pointer and the derived objects hold strings
    // of their own to destroy.
    virtual ~HttpHeaderPrivate() = default;

    HeaderLines lines;
    bool valid = true;
    HttpHeader* owner;
};

class HttpRequestHeaderPrivate : public HttpHeaderPrivate {
public:
    using HttpHeaderPrivate::HttpHeaderPrivate;

    struct Fields {
        QString method;
        QString path;
        int majorVersion = 0;
        int minorVersion = 0;
    } f;
};

class HttpResponseHeaderPrivate : public HttpHeaderPrivate {
public:
    using HttpHeaderPrivate::HttpHeaderPrivate;

    struct Fields {
        int statusCode = 0;
        QString reasonPhrase;
        int majorVersion = 0;
        int minorVersion = 0;
    } f;
};

} // namespace Kestrel
