/*
 * Keeps one process-wide transport pointer in an atomic, so installing and reading it need no
 * lock.
 */
#include "cas/licencetransport.h"

#include <atomic>

namespace Kestrel {

namespace {

std::atomic<LicenceTransport*> g_transport{nullptr};

} // namespace

void setLicenceTransport(LicenceTransport* transport) {
    g_transport.store(transport);
}

LicenceTransport* licenceTransport() {
    return g_transport.load();
}

} // namespace Kestrel
