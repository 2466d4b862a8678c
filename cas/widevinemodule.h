#pragma once
// One content decryption module with its host. Shared by the calls that use it, so that a licence-server change
// (which replaces it) never destroys a module under a running call: the last user releases it.

#include "cas/cdm.h"
#include "cas/widevinehost.h"

#include <QMutex>
#include <QSharedPointer>

#include <memory>

namespace Kestrel {

/// A scoped accessor: the object together with its mutex, locked for the accessor's life.
template <typename T>
class TmpLockingPointer {
public:
    TmpLockingPointer(T* object, QSharedPointer<QMutex> mutex)
        : m_object(object)
        , m_mutex(std::move(mutex)) {
        m_mutex->lock();
        m_locked = true;
    }
    ~TmpLockingPointer() {
        if (m_locked)
            m_mutex->unlock();
    }
    TmpLockingPointer(const TmpLockingPointer&) = delete;
    TmpLockingPointer& operator=(const TmpLockingPointer&) = delete;
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }

private:
    T* m_object;
    QSharedPointer<QMutex> m_mutex;
    bool m_locked = false;
};

class WidevineModule {
public:
    /// Makes the host, sets its platform strings (the stored device certificate among them) and creates the module;
    /// null, with an error line, when no module can be created.
    static std::shared_ptr<WidevineModule> create();
    ~WidevineModule();

    /// The module and its host, under the one mutex that every call into either holds.
    TmpLockingPointer<cdm::ContentDecryptionModule_1> cdm() const { return {m_cdm, m_mutex}; }
    TmpLockingPointer<WidevineHost_v1> host() const { return {m_host.get(), m_mutex}; }

    /// Where the device certificate is kept between runs.
    static QString certificatePath();

private:
    WidevineModule() = default;

    std::unique_ptr<WidevineHost_v1> m_host;
    cdm::ContentDecryptionModule_1* m_cdm = nullptr;
    QSharedPointer<QMutex> m_mutex = QSharedPointer<QMutex>::create();
};

/// `CreateCdmInstance`: from the process itself, else from the module named by the environment variable
/// "KESTREL_WIDEVINE_CDM" (an absolute path); null when neither has it.
CreateCdmInstanceFunc* resolveCreateCdmInstance();

} // namespace Kestrel
