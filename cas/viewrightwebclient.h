#pragma once

namespace Kestrel {

/// What the OTT key client needs of the OTT key library, which comes as a module loaded from a configured path.
/// Our own declaration: a real library is reached through a thin adapter module that exports the factory below.
/// Every operation returns an error code, 0 for success.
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
};

/// The module's factory, exported as "ViewRightWebClientGetInstance": the one client object of the module.
using ViewRightWebClientGetInstance = ViewRightWebClient* (*)();

} // namespace Kestrel
