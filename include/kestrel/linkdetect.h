#pragma once

#include "kestrel/global.h"

/// Link probes of one network interface. Each takes any socket that interface requests can be issued on (an
/// AF_INET datagram socket will do) and the interface name, and answers 0 for a link, 1 for none and 2 when this
/// probe cannot tell. They keep no state and may run in several threads at once.
extern "C" {

/// When not 0, the probes write their diagnostics to stderr. 0 at start.
KESTREL_EXPORT extern int interface_do_message;
/// When not 0, every probe first brings the interface up with interface_up. 0 at start.
KESTREL_EXPORT extern int interface_auto_up;

/// Brings the interface up (resetting its IPv4 address to 0.0.0.0 first) unless it is up already.
KESTREL_EXPORT void interface_up(int socket, const char* name);
/// Link from the driver's ethtool link state.
KESTREL_EXPORT int interface_detect_beat_ethtool(int socket, const char* name);
/// Link from the PHY's basic status register through the MII requests.
KESTREL_EXPORT int interface_detect_beat_mii(int socket, const char* name);
/// The same register through the older private request numbers.
KESTREL_EXPORT int interface_detect_beat_priv(int socket, const char* name);
/// Link from the interface's running flag.
KESTREL_EXPORT int interface_detect_beat_iff(int socket, const char* name);
/// Wireless association and signal, with /proc/net/wireless as the fallback.
KESTREL_EXPORT int interface_detect_beat_wlan(int socket, const char* name);
}
