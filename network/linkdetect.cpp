#include "kestrel/linkdetect.h"

#include "core/boardroot.h"

#include <QByteArray>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h> // before the kernel headers, which then leave its definitions alone

#include <linux/ethtool.h>
#include <linux/mii.h>
#include <linux/sockios.h>
#include <linux/wireless.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

int interface_do_message = 0;
int interface_auto_up = 0;

namespace {

enum Answer { Link = 0, NoLink = 1, Unknown = 2 };

constexpr int kWirelessLineMax = 255;
constexpr unsigned char kUnassociated[] = {0x00, 0x44, 0xFF};
constexpr int kAbsoluteLevelLink = 157; // dBm + 256 at about -99 dBm
constexpr int kBasicStatusRegister = 1;
constexpr int kLinkStatusBit = 0x0004;

void message(const char* format, ...) {
    if (!interface_do_message)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

/// A zeroed request for `name`, whose name is always terminated.
ifreq request(const char* name) {
    ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::strncpy(ifr.ifr_name, name, sizeof ifr.ifr_name - 1);
    return ifr;
}

void autoUp(int socket, const char* name) {
    if (interface_auto_up)
        interface_up(socket, name);
}

int miiProbe(int socket, const char* name, unsigned long phyRequest, unsigned long regRequest, const char* phyText,
             const char* regText) {
    autoUp(socket, name);
    ifreq ifr = request(name);
    if (::ioctl(socket, phyRequest, &ifr) < 0) {
        message(phyText, std::strerror(errno));
        return Unknown;
    }
    auto* mii = reinterpret_cast<mii_ioctl_data*>(&ifr.ifr_data);
    mii->reg_num = kBasicStatusRegister;
    mii->val_in = 0;
    if (::ioctl(socket, regRequest, &ifr) < 0) {
        message(regText, std::strerror(errno));
        return Unknown;
    }
    return (mii->val_out & kLinkStatusBit) ? Link : NoLink;
}

int wirelessFromProc(const char* name) {
    FILE* file = std::fopen(Kestrel::BoardRoot::path(QByteArrayLiteral("/proc/net/wireless")).constData(), "r");
    if (!file) {
        message("Failed to open /proc/net/wireless: %s", std::strerror(errno));
        message("Failed to get wireless link quality.");
        return Unknown;
    }
    const std::size_t nameLength = std::strlen(name);
    char line[kWirelessLineMax];
    int answer = Unknown;
    while (std::fgets(line, sizeof line, file)) {
        const char* text = line;
        while (*text == ' ' || *text == '\t')
            ++text;
        if (std::strncmp(text, name, nameLength) != 0 || text[nameLength] != ':')
            continue;
        const char* first = std::strchr(text, ' ');
        const char* second = first ? std::strchr(first + 1, ' ') : nullptr;
        const int quality = second ? std::atoi(second) : -1;
        if (quality >= 0)
            answer = quality == 0 ? NoLink : Link;
        break;
    }
    std::fclose(file);
    if (answer == Unknown) {
        message("Failed to find interface in /proc/net/wireless");
        message("Failed to get wireless link quality.");
    }
    return answer;
}

/// A wireless request that fills `buffer`; false (with the message) when the driver refuses it.
bool wirelessQuery(int socket, iwreq& wrq, unsigned long request, void* buffer, std::size_t size, int flags,
                   const char* failure) {
    wrq.u.data.pointer = buffer;
    wrq.u.data.length = quint16(size);
    wrq.u.data.flags = quint16(flags);
    if (::ioctl(socket, request, &wrq) == 0)
        return true;
    message(failure, std::strerror(errno));
    return false;
}

} // namespace

extern "C" {

void interface_up(int socket, const char* name) {
    ifreq ifr = request(name);
    if (::ioctl(socket, SIOCGIFFLAGS, &ifr) < 0) {
        message("Warning: Could not get interface flags.");
        return;
    }
    if (ifr.ifr_flags & IFF_UP)
        return;
    ifr = request(name);
    if (::ioctl(socket, SIOCGIFADDR, &ifr) < 0) {
        message("Warning: Could not get interface address.");
    } else if (ifr.ifr_addr.sa_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr)->sin_addr.s_addr = INADDR_ANY;
        if (::ioctl(socket, SIOCSIFADDR, &ifr) < 0)
            message("Warning: Could not set interface address.");
    } else {
        message("Warning: The interface is not IP-based.");
    }
    ifr = request(name);
    if (::ioctl(socket, SIOCGIFFLAGS, &ifr) < 0) {
        message("Warning: Could not get interface flags.");
        return;
    }
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(socket, SIOCSIFFLAGS, &ifr) < 0)
        message("Warning: Could not set interface flags.");
}

int interface_detect_beat_ethtool(int socket, const char* name) {
    autoUp(socket, name);
    ifreq ifr = request(name);
    ethtool_value value{};
    value.cmd = ETHTOOL_GLINK;
    ifr.ifr_data = reinterpret_cast<char*>(&value);
    if (::ioctl(socket, SIOCETHTOOL, &ifr) < 0) {
        message("ETHTOOL_GLINK failed: %s", std::strerror(errno));
        return Unknown;
    }
    return value.data ? Link : NoLink;
}

int interface_detect_beat_mii(int socket, const char* name) {
    return miiProbe(socket, name, SIOCGMIIPHY, SIOCGMIIREG, "SIOCGMIIPHY failed: %s", "SIOCGMIIREG failed: %s");
}

int interface_detect_beat_priv(int socket, const char* name) {
    return miiProbe(socket, name, SIOCDEVPRIVATE, SIOCDEVPRIVATE + 1, "SIOCDEVPRIVATE failed: %s",
                    "SIOCDEVPRIVATE+1 failed: %s");
}

int interface_detect_beat_iff(int socket, const char* name) {
    autoUp(socket, name);
    ifreq ifr = request(name);
    if (::ioctl(socket, SIOCGIFFLAGS, &ifr) < 0) {
        message("SIOCGIFFLAGS failed: %s", std::strerror(errno));
        return Unknown;
    }
    return (ifr.ifr_flags & IFF_RUNNING) ? Link : NoLink;
}

int interface_detect_beat_wlan(int socket, const char* name) {
    autoUp(socket, name);
    iwreq wrq;
    std::memset(&wrq, 0, sizeof wrq);
    std::strncpy(wrq.ifr_name, name, sizeof wrq.ifr_name - 1);
    if (::ioctl(socket, SIOCGIWAP, &wrq) < 0) {
        message("Failed to get AP address: %s", std::strerror(errno));
        return Unknown;
    }
    const auto* ap = reinterpret_cast<const unsigned char*>(wrq.u.ap_addr.sa_data);
    if (std::all_of(ap, ap + 6, [ap](unsigned char b) { return b == ap[0]; })) {
        for (unsigned char none : kUnassociated) {
            if (ap[0] == none)
                return NoLink;
        }
    }
    iw_statistics stats{};
    iw_range range{};
    if (!wirelessQuery(socket, wrq, SIOCGIWSTATS, &stats, sizeof stats, 1, "Failed to get interface quality: %s\n") ||
        !wirelessQuery(socket, wrq, SIOCGIWRANGE, &range, sizeof range, 0, "SIOCGIWRANGE failed: %s\n"))
        return wirelessFromProc(name);
    if (stats.qual.qual != 0)
        return Link;
    const int level = stats.qual.level;
    if (level <= range.max_qual.level)
        return level == 0 ? NoLink : Link;
    return level < kAbsoluteLevelLink ? NoLink : Link;
}

} // extern "C"
