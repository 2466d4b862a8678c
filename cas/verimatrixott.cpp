#include "cas/verimatrixott.h"

#include "cas/viewrightwebclient.h"
#include "core/log.h"
#include "core/singleton.h"

#include <QDir>
#include <QFile>
#include <QUrl>

#include <chrono>
#include <dlfcn.h>

namespace Kestrel {

KESTREL_SINGLETON(VerimatrixOtt)

namespace {

constexpr auto kWaitSlice = std::chrono::milliseconds(100);
constexpr int kKeyBytes = 16;
constexpr int kKeyBufferBytes = 20;
constexpr int kCertificateExpired = 33;

thread_local bool* t_abortFlag = nullptr;

QString quoted(const QString& text) {
    return QLatin1Char('"') + text + QLatin1Char('"');
}

} // namespace

/// One caller's request: its URI, its result, and whether the caller has given up on it.
struct VerimatrixOtt::Request {
    QString url;
    Settings settings; ///< as they were when the worker took the request
    QByteArray key;
    bool done = false;
    std::atomic<bool> abandoned{false};
};

VerimatrixOtt::~VerimatrixOtt() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        for (const auto& request : m_queue)
            request->abandoned = true;
    }
    m_condition.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

bool VerimatrixOtt::loadLibrary() {
    if (m_library)
        return true;
    // A process linked with the library has it already; otherwise it comes from the configured module.
    m_library = ViewRightWebClient::resolve(RTLD_DEFAULT, true);
    if (m_library)
        return true;
    const QString path = qEnvironmentVariable("KESTREL_VIEWRIGHT_MODULE");
    if (path.isEmpty() || !QDir::isAbsolutePath(path)) {
        KLOG(Error, Cas) << "no OTT key library in the process and none configured (KESTREL_VIEWRIGHT_MODULE, an "
                            "absolute path)";
        return false;
    }
    m_module = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!m_module) {
        KLOG(Error, Cas) << "failed to load the OTT key library:" << QString::fromLocal8Bit(::dlerror());
        return false;
    }
    m_library = ViewRightWebClient::resolve(m_module, false);
    if (!m_library) {
        KLOG(Error, Cas) << "the OTT key library" << path << "gives no client";
        ::dlclose(m_module);
        m_module = nullptr;
        return false;
    }
    return true;
}

bool VerimatrixOtt::init(const QMap<QString, QVariant>& params) {
    KLOG(Info, Cas) << "Init params:" << params;
    if (!params.contains(QStringLiteral("-url")))
        KLOG(Warning, Cas) << "missing verimatrix server location. Will try to guess";
    if (!params.contains(QStringLiteral("-path"))) {
        KLOG(Error, Cas) << "missing path";
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!loadLibrary())
        return false;
    m_settings.vcasUrl = params.value(QStringLiteral("-url")).toString();
    m_settings.storePath = params.value(QStringLiteral("-path")).toString();
    m_settings.company = params.value(QStringLiteral("-company")).toString();
    return true;
}

void VerimatrixOtt::term() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_applied = Settings();
}

bool VerimatrixOtt::setAbortFlag(bool* flag) {
    t_abortFlag = flag;
    return true;
}

bool VerimatrixOtt::isAbortRequired() const {
    return m_stop || (t_abortFlag && __atomic_load_n(t_abortFlag, __ATOMIC_ACQUIRE));
}

QByteArray VerimatrixOtt::getKey(const QString& keyUrl) {
    bool* flag = t_abortFlag;
    return getKey(keyUrl, [flag] { return flag && __atomic_load_n(flag, __ATOMIC_ACQUIRE); });
}

QByteArray VerimatrixOtt::getKey(const QString& keyUrl, const std::function<bool()>& aborted) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_library) {
        KLOG(Error, Cas) << "OTT key client not initialised: no key for" << keyUrl;
        return {};
    }
    if (!m_thread.joinable()) {
        try {
            m_thread = std::thread(&VerimatrixOtt::threadEntry, this);
        } catch (const std::system_error&) {
            KLOG(Error, Cas) << "VerimatrixOtt failed to create process thread";
            return {};
        }
    }
    KLOG(Info, Cas) << "requesting key for url" << keyUrl;
    auto request = std::make_shared<Request>();
    request->url = keyUrl;
    m_queue.push_back(request);
    m_condition.notify_all();
    while (!request->done && !m_stop && !aborted())
        m_condition.wait_for(lock, kWaitSlice);
    if (!request->done) {
        // Withdrawn: the worker drops it untaken, or discards its result.
        request->abandoned = true;
        for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
            if (*it == request) {
                m_queue.erase(it);
                break;
            }
        }
        return {};
    }
    return request->key;
}

void VerimatrixOtt::threadEntry() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        if (m_queue.empty()) {
            m_condition.wait_for(lock, kWaitSlice);
            continue;
        }
        std::shared_ptr<Request> request = m_queue.front();
        m_queue.pop_front();
        if (m_settings.vcasUrl.isEmpty()) // a guessed server stays until init stores another
            m_settings.vcasUrl = QUrl(request->url).host(QUrl::FullyDecoded);
        request->settings = m_settings;
        lock.unlock();
        QByteArray key = getKeyInternal(*request);
        lock.lock();
        request->key = key;
        request->done = true;
        m_condition.notify_all();
    }
}

QByteArray VerimatrixOtt::getKeyInternal(Request& request) {
    if (m_stop || request.abandoned) {
        KLOG(Info, Cas) << "Aborted setup VCAS connection";
        return {};
    }
    if (request.settings.vcasUrl.isEmpty()) {
        KLOG(Error, Cas) << "Failed to guess VCAS host name";
        return {};
    }
    const int setup = SetupVCASConnection(request);
    if (setup != 0) {
        KLOG(Error, Cas) << "Failed to setup VCAS Connection. Error:" << quoted(errCodeToString(setup));
        return {};
    }
    if (m_stop || request.abandoned) {
        KLOG(Info, Cas) << "Aborted key request for url" << request.url;
        return {};
    }
    char key[kKeyBufferBytes] = {};
    const int code = m_library->RetrieveKeyFile(request.url.toLocal8Bit().constData(), key);
    if (code != 0) {
        KLOG(Info, Cas) << "failed to receive key with code:" << quoted(errCodeToString(code));
        return {};
    }
    KLOG(Info, Cas) << "key successfully received for url:" << request.url;
    return QByteArray(key, kKeyBytes);
}

// Worker thread, without m_mutex except to read and record the applied settings.
int VerimatrixOtt::SetupVCASConnection(const Request& request) {
    if (!m_sslInitialized) {
        const int code = m_library->InitializeSSL();
        if (code != 0) {
            KLOG(Error, Cas) << "InitializeSSL failed with err code:" << quoted(errCodeToString(code));
            return code;
        }
        m_sslInitialized = true;
    }
    const Settings& wanted = request.settings;
    bool applied;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        applied = m_applied == wanted;
    }
    if (!applied) {
        const int code = m_library->SetVCASCommunicationHandlerSettings(wanted.vcasUrl.toLocal8Bit().constData(),
                                                                        wanted.storePath.toLocal8Bit().constData(),
                                                                        wanted.company.toLocal8Bit().constData());
        if (code != 0) {
            KLOG(Error, Cas) << "Failed to set VCAS settings. Error:" << quoted(errCodeToString(code));
            return code;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_applied = wanted;
    }
    m_library->SetLogging(true);
    const int provisioned = m_library->IsDeviceProvisioned();
    if (provisioned == 0) {
        const int check = m_library->CheckVCASConnection();
        if (check == 0)
            return 0;
        if (check != kCertificateExpired) {
            KLOG(Error, Cas) << "Failed to check VCAS connection. Error:" << quoted(errCodeToString(check));
            return check;
        }
    } else {
        KLOG(Info, Cas) << "Device is not provisioned. Error:" << quoted(errCodeToString(provisioned));
    }
    KLOG(Info, Cas) << "Connect and provision device...";
    const int code = m_library->ConnectAndProvisionDevice();
    if (code != 0) {
        KLOG(Error, Cas) << "Failed to connect and provision device. Error:" << quoted(errCodeToString(code));
        return code;
    }
    return m_library->CheckVCASConnection();
}

QString VerimatrixOtt::errCodeToString(int code) const {
    switch (code) {
    case 0:
        return QStringLiteral("Success");
    case 1:
        return QStringLiteral("Could not connect to VCAS");
    case 2:
        return QStringLiteral("General error");
    case 5:
        return QStringLiteral("Invalid URL");
    case 6:
        return QStringLiteral("Invalid reply");
    case 11:
        return QStringLiteral("Bad Create Store");
    case 12:
        return QStringLiteral("Bad Write Store");
    case 13:
        return QStringLiteral("Bad Read Store");
    case 24:
        return QStringLiteral("Unable to retrieve boot information");
    case 25:
        return QStringLiteral("Unable to provision device");
    case 28:
        return QStringLiteral("Device not provisioned");
    case 33:
        return QStringLiteral("Certificate expired");
    case 35:
        return QStringLiteral("Security error");
    default:
        return QStringLiteral("unkown error (%1)").arg(code);
    }
}

} // namespace Kestrel
