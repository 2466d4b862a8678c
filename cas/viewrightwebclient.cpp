// The OTT key library is a C++ class, `ViewRightWebClient`, with a static `GetInstance()` and plain member calls. Its
// entry points are found by their names as the platform's C++ compiler gives them, and each member call passes the
// object first, as a member call does on this platform.
#include "cas/viewrightwebclient.h"

#include "core/log.h"

#include <dlfcn.h>

namespace Kestrel {

namespace {

struct LibraryCalls {
    using Object = void;
    Object* (*getInstance)() = nullptr;
    int (*initializeSsl)(Object*) = nullptr;
    int (*setCommunicationSettings)(Object*, const char*, const char*, const char*) = nullptr;
    int (*setLogging)(Object*, bool) = nullptr;
    int (*isDeviceProvisioned)(Object*) = nullptr;
    int (*checkConnection)(Object*) = nullptr;
    int (*connectAndProvision)(Object*) = nullptr;
    int (*retrieveKeyFile)(Object*, const char*, char*) = nullptr;
};

template <typename Function>
bool find(void* handle, const char* name, const char* shown, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(handle, name));
    if (!function)
        KLOG(Error, Cas) << "the OTT key library lacks" << QLatin1String("ViewRightWebClient::") + QLatin1String(shown);
    return function != nullptr;
}

class LibraryClient : public ViewRightWebClient {
public:
    LibraryClient(const LibraryCalls& calls, LibraryCalls::Object* object)
        : m_calls(calls)
        , m_object(object) {}

    int InitializeSSL() override { return m_calls.initializeSsl(m_object); }
    int SetVCASCommunicationHandlerSettings(const char* server, const char* storePath, const char* company) override {
        return m_calls.setCommunicationSettings(m_object, server, storePath, company);
    }
    int SetLogging(bool enabled) override { return m_calls.setLogging(m_object, enabled); }
    int IsDeviceProvisioned() override { return m_calls.isDeviceProvisioned(m_object); }
    int CheckVCASConnection() override { return m_calls.checkConnection(m_object); }
    int ConnectAndProvisionDevice() override { return m_calls.connectAndProvision(m_object); }
    int RetrieveKeyFile(const char* keyUri, char* key) override {
        return m_calls.retrieveKeyFile(m_object, keyUri, key);
    }

private:
    const LibraryCalls m_calls;
    LibraryCalls::Object* const m_object;
};

constexpr char kGetInstance[] = "_ZN18ViewRightWebClient11GetInstanceEv";

} // namespace

std::unique_ptr<ViewRightWebClient> ViewRightWebClient::resolve(void* handle, bool quiet) {
    if (quiet && !::dlsym(handle, kGetInstance))
        return nullptr;
    LibraryCalls calls;
    const bool complete =
        find(handle, kGetInstance, "GetInstance", calls.getInstance) &&
        find(handle, "_ZN18ViewRightWebClient13InitializeSSLEv", "InitializeSSL", calls.initializeSsl) &&
        find(handle, "_ZN18ViewRightWebClient35SetVCASCommunicationHandlerSettingsEPKcS1_S1_",
             "SetVCASCommunicationHandlerSettings", calls.setCommunicationSettings) &&
        find(handle, "_ZN18ViewRightWebClient10SetLoggingEb", "SetLogging", calls.setLogging) &&
        find(handle, "_ZN18ViewRightWebClient19IsDeviceProvisionedEv", "IsDeviceProvisioned",
             calls.isDeviceProvisioned) &&
        find(handle, "_ZN18ViewRightWebClient19CheckVCASConnectionEv", "CheckVCASConnection", calls.checkConnection) &&
        find(handle, "_ZN18ViewRightWebClient25ConnectAndProvisionDeviceEv", "ConnectAndProvisionDevice",
             calls.connectAndProvision) &&
        find(handle, "_ZN18ViewRightWebClient15RetrieveKeyFileEPKcPc", "RetrieveKeyFile", calls.retrieveKeyFile);
    if (!complete)
        return nullptr;
    LibraryCalls::Object* object = calls.getInstance();
    if (!object) {
        KLOG(Error, Cas) << "the OTT key library gives no client";
        return nullptr;
    }
    return std::make_unique<LibraryClient>(calls, object);
}

} // namespace Kestrel
