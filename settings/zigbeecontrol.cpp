// The remote-control radio, which this board does not have.
#include "zigbeecontrol.h"

#include "core/singleton.h"

namespace Kestrel {

KESTREL_SINGLETON(ZigbeeControl)

bool ZigbeeControl::isSupported() {
    return false;
}

bool ZigbeeControl::isPaired() {
    return false;
}

void ZigbeeControl::readRfStatus() {}

namespace {

// The radio codes a key that is not to be shown as 14.
constexpr int kHiddenKey = 14;

int shownKey(int key) {
    return key == kHiddenKey ? -1 : key;
}

} // namespace

void ZigbeeControl::onPairingRequest(int key1, int key2, int key3) {
    emit pairingRequest(shownKey(key1), shownKey(key2), shownKey(key3));
}

void ZigbeeControl::onPairingUpdated(int key1, int key2, int key3) {
    emit pairingUpdated(shownKey(key1), shownKey(key2), shownKey(key3));
}

} // namespace Kestrel
