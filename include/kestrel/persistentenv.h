#pragma once

#include "global.h"

#include <QString>

namespace Kestrel {

/// The value of a persistent name: "security.certificates.N" and "security.secret-keys.N" read the box's file N.pem
/// (`ok` false when it cannot be read), "norflash.N" the boot-loader variable N, any other name the settings file.
/// `ok` may be null; it is true for every name but an unreadable file.
KESTREL_EXPORT QString get_persistent_env(const QString& name, bool* ok = nullptr);

/// Stores a value under a persistent name; the certificate and secret-key names are read-only, and an empty name is
/// refused. A boot-loader variable reaches the boot loader within 5 s of the last write (or at
/// `flush_persistent_env`); an empty value removes it.
KESTREL_EXPORT void set_persistent_env(const QString& name, const QString& value);

/// Writes pending boot-loader variables now and synchronises the settings file.
KESTREL_EXPORT void flush_persistent_env();

/// Software factory reset: removes the network, PPP and time-zone boot-loader variables, every key of the settings
/// file and the other files of the persistent partition.
KESTREL_EXPORT void clear_persistent_env();

} // namespace Kestrel
