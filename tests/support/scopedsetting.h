#pragma once

#include <kestrel/settings.h>

#include <QString>
#include <QVariant>

namespace Kestrel {
namespace TestSupport {

/// A setting changed for one test and given back its old value after it: the settings live as long as the process,
/// so a later test in the same process starts from the defaults it expects.
class ScopedSetting {
public:
    ScopedSetting(const QString& key, const QVariant& value)
        : key_(key)
        , old_(Settings::instance()->value(key)) {
        Settings::instance()->setValue(key, value);
    }
    ~ScopedSetting() { Settings::instance()->setValue(key_, old_); }
    ScopedSetting(const ScopedSetting&) = delete;
    ScopedSetting& operator=(const ScopedSetting&) = delete;

private:
    QString key_;
    QVariant old_;
};

} // namespace TestSupport
} // namespace Kestrel
