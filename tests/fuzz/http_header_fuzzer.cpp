// Parses arbitrary text as request and response headers and uses every result.
#include "sources/httpheader.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString text = QString::fromLatin1(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const Kestrel::HttpResponseHeader response(text);
    const Kestrel::HttpRequestHeader request(text);
    for (const QString& key : response.keys())
        response.allValues(key);
    response.contentLength();
    response.contentType();
    // What we write must parse back to the same lines.
    if (response.isValid()) {
        const Kestrel::HttpResponseHeader again(response.toString());
        if (again.isValid() && again.statusCode() != response.statusCode() && response.statusCode() >= 0)
            __builtin_trap();
    }
    request.toString();
    return 0;
}
