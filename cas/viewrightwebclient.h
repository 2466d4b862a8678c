#pragma once

#include <memory>

namespace Kestrel {

/// What the OTT key client asks of the OTT key library. Every operation returns the library's error code, 0 for
/// success.
class ViewRightWebClient {
public:
    virtual ~ViewRightWebClient() = default;
    virtual int InitializeSSL() = 0;
    /// Server location, store path and company, in the local 8-bit encoding.
    virtual int SetVCASCommunicationHandlerSettings(const char* server, const char* storePath, const char* company) = 0;
    virtual int SetLogging(bool enabled) = 0;
    virtual int IsDeviceProvisioned() = 0;
    virtual int CheckVCASConnection() = 0;
    virtual int ConnectAndProvisionDevice() = 0;
    /// Writes the key of `keyUri` into the first 16 bytes of `key` (20 bytes available).
    virtual int RetrieveKeyFile(const char* keyUri, char* key) = 0;

    /// The library's one client object (its class's static `GetInstance()`), with its member calls found by name in
    /// `handle`, which dlsym takes (RTLD_DEFAULT for the process itself); null when any of them is missing, or when
    /// `GetInstance()` gives none. `quiet` logs nothing when the first name is not there at all.
    static std::unique_ptr<ViewRightWebClient> resolve(void* handle, bool quiet);
};

} // namespace Kestrel
