#include "cas/widevinemodule.h"

#include "core/boardroot.h"
#include "core/log.h"

#include <QDir>
#include <QFile>

#include <dlfcn.h>

namespace Kestrel {

namespace {

const char kKeySystem[] = "com.widevine.alpha";
const char kModuleVariable[] = "KESTREL_WIDEVINE_CDM";
const char kCreateSymbol[] = "CreateCdmInstance";

} // namespace

CreateCdmInstanceFunc* resolveCreateCdmInstance() {
    if (void* own = dlsym(RTLD_DEFAULT, kCreateSymbol))
        return reinterpret_cast<CreateCdmInstanceFunc*>(own);
    const QByteArray path = qgetenv(kModuleVariable);
    if (path.isEmpty())
        return nullptr;
    // Modules come from a configured absolute path only, never from a URL or a stream.
    if (!path.startsWith('/')) {
        KLOG(Error, Cas) << Q_FUNC_INFO << "the module path is not absolute:" << path;
        return nullptr;
    }
    void* handle = dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        KLOG(Error, Cas) << Q_FUNC_INFO << "cannot load" << path << dlerror();
        return nullptr;
    }
    // The module stays loaded to the end of the process: objects it made may outlive any one manager.
    return reinterpret_cast<CreateCdmInstanceFunc*>(dlsym(handle, kCreateSymbol));
}

QString WidevineModule::certificatePath() {
    return BoardRoot::path(QStringLiteral("/mnt/persistent/widevine/cert.bin"));
}

std::shared_ptr<WidevineModule> WidevineModule::create() {
    CreateCdmInstanceFunc* createInstance = resolveCreateCdmInstance();
    if (!createInstance) {
        KLOG(Error, Cas) << Q_FUNC_INFO << "no content decryption module in the process and none configured";
        return nullptr;
    }
    std::shared_ptr<WidevineModule> made(new WidevineModule);
    made->m_host = std::make_unique<WidevineHost_v1>();
    made->host()->SetPlatformString("SecurityLevel", "L3");
    made->host()->SetPlatformString("PrivacyOn", "False");
    QFile certificate(certificatePath());
    if (certificate.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = certificate.readAll();
        made->host()->SetPlatformString("DeviceCertificate", bytes.toStdString());
    }
    made->m_cdm = static_cast<cdm::ContentDecryptionModule_1*>(
        createInstance(cdm::kCdmInterfaceVersion, kKeySystem, sizeof(kKeySystem) - 1, &WidevineHost_v1::GetCdmHost,
                       made->m_host.get()));
    if (!made->m_cdm) {
        KLOG(Error, Cas) << Q_FUNC_INFO << "the content decryption module could not be created";
        return nullptr;
    }
    return made;
}

WidevineModule::~WidevineModule() {
    if (m_cdm)
        m_cdm->Destroy();
}

} // namespace Kestrel
