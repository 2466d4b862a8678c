#pragma once

#include "global.h"

#include <QList>
#include <QString>
#include <QVariant>

namespace Kestrel {

class HwSensorsImpl;

/// The box's hardware sensors. This board has none: every sensor reads as invalid and none is listed.
class KESTREL_EXPORT HwSensors {
public:
    /// The sensors a board may have; this board defines none.
    enum HwSensorId : int {};

    /// The sensors, created on first use.
    static HwSensors* instance();
    static void destroyInstance();

    /// A sensor's reading; invalid for a sensor the board does not have.
    QVariant get(HwSensorId id);
    /// The sensors the board has.
    QList<HwSensorId> list();
    /// A sensor's name; empty for a sensor the board does not have.
    QString toString(HwSensorId id);

    virtual ~HwSensors();

private:
    HwSensors();
    HwSensors(const HwSensors&) = delete;
    HwSensors& operator=(const HwSensors&) = delete;

    HwSensorsImpl* m_impl;
};

} // namespace Kestrel
