#include "core/ratewindow.h"

namespace Kestrel {

void RateWindow::add(qint64 amount, qint64 nowUs) {
    const qint64 index = nowUs / kSlotUs;
    Slot& slot = m_slots[std::size_t(index % kSlots)];
    if (slot.index != index) {
        slot.index = index;
        slot.amount = 0;
    }
    slot.amount += amount;
}

qint64 RateWindow::perSecond(qint64 nowUs) const {
    const qint64 current = nowUs / kSlotUs;
    qint64 total = 0;
    for (const Slot& slot : m_slots) {
        if (slot.index >= 0 && slot.index > current - kSlots && slot.index <= current)
            total += slot.amount;
    }
    return total;
}

void RateWindow::clear() {
    m_slots = {};
}

} // namespace Kestrel
