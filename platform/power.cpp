#include <kestrel/power.h>

#include <kestrel/ledcontrol.h>
#include <kestrel/outputs.h>
#include <kestrel/sysinfo.h>

#include "core/log.h"
#include "core/singleton.h"

namespace Kestrel {

class PowerPrivate {
public:
    Power::PowerProfile profile = Power::Active;
};

KESTREL_SINGLETON(Power)

Power::Power()
    : d(new PowerPrivate) {
    Outputs::instance()->powerStateNotify(true);
}

Power::~Power() {
    delete d;
}

Power::PowerProfile Power::currentPowerProfile() const {
    return d->profile;
}

bool Power::changePowerProfile(PowerProfile profile) {
    constexpr int kOff = 0;
    constexpr int kFull = 255;
    LedControl* leds = LedControl::instance();
    switch (profile) {
    case Standby:
        Outputs::instance()->powerStateNotify(false);
        Outputs::instance()->setOutputsEnabled(SysInfo::supportedOutputs(), false);
        disableLedDaemon();
        leds->setBrightness(LedControl::Green, kOff);
        leds->setBrightness(LedControl::Red, kFull);
        d->profile = profile;
        break;
    case Active:
        d->profile = profile;
        leds->setBrightness(LedControl::Red, kOff);
        leds->setBrightness(LedControl::Green, kFull);
        enableLedDaemon();
        Outputs::instance()->setOutputsEnabled(SysInfo::supportedOutputs(), true);
        Outputs::instance()->powerStateNotify(true);
        break;
    default:
        d->profile = profile; // only stored
        break;
    }
    return true;
}

bool Power::enableLedDaemon() {
    KLOG(Info, Power) << "enabling ledd daemon ...";
    LedControl::instance()->enableTrigger(LedControl::Green, LedControl::RemoteTrigger);
    return true;
}

bool Power::disableLedDaemon() {
    LedControl::instance()->disableTrigger(LedControl::Green);
    return true;
}

} // namespace Kestrel
