#pragma once

#include <QMap>
#include <QString>
#include <QVariant>

namespace Kestrel {

/// The settings file's keys and values, as Qt's INI format stores them.
using IniValues = QMap<QString, QVariant>;

/// Reads every key of the INI file at `path` into `values`; a missing file holds none. False, with the reason in
/// `why`, when the file exists and cannot be read: what it holds must then not be written over. Lines that cannot be
/// parsed are passed over, the valid ones kept.
bool readIniFile(const QString& path, IniValues* values, QString* why);

/// Replaces the INI file at `path` with one holding exactly `values`. The new content is written beside it, read
/// back and synced before it is renamed over the old file, so that a write that fails (a full partition, a folder
/// that may not be written) leaves the old file as it was. False, with the reason in `why`, when it failed.
bool replaceIniFile(const QString& path, const IniValues& values, QString* why);

} // namespace Kestrel
