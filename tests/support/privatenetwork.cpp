#include "support/privatenetwork.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <unistd.h>

namespace Kestrel {
namespace TestSupport {

namespace {
bool g_private = false;
}

bool enterPrivateNetwork() {
    const int flags = geteuid() == 0 ? CLONE_NEWNET : (CLONE_NEWUSER | CLONE_NEWNET);
    if (unshare(flags) != 0) {
        std::fprintf(stderr, "test support: no private network namespace: %s\n", std::strerror(errno));
        return false;
    }
    if (std::system("ip link set lo up && ip route add 224.0.0.0/4 dev lo") != 0) {
        std::fprintf(stderr, "test support: could not set up the private loopback\n");
        return false;
    }
    g_private = true;
    return true;
}

bool inPrivateNetwork() {
    return g_private;
}

} // namespace TestSupport
} // namespace Kestrel
