// The hardware sensors, which this board does not have.
#include "hwsensors.h"

#include "core/singleton.h"

namespace Kestrel {

/// What a board's sensors are; this board has none.
class HwSensorsImpl {
public:
    virtual ~HwSensorsImpl() = default;
    virtual QVariant get(HwSensors::HwSensorId) { return QVariant(); }
    virtual QList<HwSensors::HwSensorId> list() { return {}; }
    virtual QString toString(HwSensors::HwSensorId) { return QString(); }
};

KESTREL_SINGLETON(HwSensors)

HwSensors::HwSensors()
    : m_impl(new HwSensorsImpl) {}

HwSensors::~HwSensors() {
    delete m_impl;
}

QVariant HwSensors::get(HwSensorId id) {
    return m_impl->get(id);
}

QList<HwSensors::HwSensorId> HwSensors::list() {
    return m_impl->list();
}

QString HwSensors::toString(HwSensorId id) {
    return m_impl->toString(id);
}

} // namespace Kestrel
