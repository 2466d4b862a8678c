#include "cas/securemediaclient.h"

#include "core/log.h"

#include <QDir>
#include <QFile>
#include <QString>

#include <dlfcn.h>

namespace Kestrel {

namespace {

template <typename Function>
bool resolve(void* module, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(module, name));
    if (!function)
        KLOG(Error, Cas) << "the SecureMedia client lacks" << name;
    return function != nullptr;
}

} // namespace

bool SecureMediaCalls::resolveFrom(void* module) {
    SecureMediaCalls calls;
    const bool complete = resolve(module, "Sm_Init", calls.Sm_Init) && resolve(module, "Sm_Finit", calls.Sm_Finit) &&
                          resolve(module, "SmSimpleClient_Init", calls.SmSimpleClient_Init) &&
                          resolve(module, "SmSimpleClient_Finit", calls.SmSimpleClient_Finit) &&
                          resolve(module, "SmSimpleClient_Mpeg2Decrypt", calls.SmSimpleClient_Mpeg2Decrypt) &&
                          resolve(module, "SmThread_Create", calls.SmThread_Create) &&
                          resolve(module, "SmThread_SetName", calls.SmThread_SetName) &&
                          resolve(module, "SmThread_Run", calls.SmThread_Run) &&
                          resolve(module, "SmThread_Join", calls.SmThread_Join) &&
                          resolve(module, "SmThread_Destroy", calls.SmThread_Destroy) &&
                          resolve(module, "SmClientPlugin_SetScrambler", calls.SmClientPlugin_SetScrambler) &&
                          resolve(module, "SmClientPlugin_OnEcm", calls.SmClientPlugin_OnEcm) &&
                          resolve(module, "SmMsg_Get", calls.SmMsg_Get);
    if (complete)
        *this = calls;
    return complete;
}

bool SecureMediaCalls::load() {
    if (loaded())
        return true;
    // A process linked with the client has its calls already; otherwise they come from the configured module.
    if (::dlsym(RTLD_DEFAULT, "Sm_Init"))
        return resolveFrom(RTLD_DEFAULT);
    const QString path = qEnvironmentVariable("KESTREL_SECUREMEDIA_MODULE");
    if (path.isEmpty() || !QDir::isAbsolutePath(path)) {
        KLOG(Error, Cas) << "no SecureMedia client in the process and none configured (KESTREL_SECUREMEDIA_MODULE, an "
                            "absolute path)";
        return false;
    }
    void* module = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        KLOG(Error, Cas) << "failed to load the SecureMedia client:" << QString::fromLocal8Bit(::dlerror());
        return false;
    }
    if (!resolveFrom(module)) {
        ::dlclose(module);
        return false;
    }
    return true; // the module stays loaded to the end of the process
}

} // namespace Kestrel
