#pragma once
// What the benchmarks that run servers or send multicast do first.

#include "support/privatenetwork.h"

#include <QtGlobal>

namespace Kestrel {
namespace Bench {

/// Moves the process into a private network of its own (before any thread starts) and, unless VEX_LOG_LEVEL says
/// otherwise, keeps the library's log to errors, so that logging stays out of the figures. False when the kernel
/// refuses the network.
inline bool enterQuietPrivateNetwork() {
    if (!TestSupport::enterPrivateNetwork())
        return false;
    if (qEnvironmentVariableIsEmpty("VEX_LOG_LEVEL"))
        qputenv("VEX_LOG_LEVEL", "2");
    return true;
}

} // namespace Bench
} // namespace Kestrel
