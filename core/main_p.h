#pragma once

#include "core/main.h"

#include <QMutex>
#include <QVector>

namespace Kestrel {

class MainPrivate {
public:
    QMutex registryLock; // guards destroyFunctions
    QVector<void (*)()> destroyFunctions;
    bool initialized = false;
    int initCount = 0;
};

} // namespace Kestrel
