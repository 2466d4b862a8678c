#pragma once

#include "global.h"

namespace Kestrel {

class LedControlPrivate;

/// The front-panel LEDs, driven through the kernel's LED class files. Created during `Kestrel::init` and kept for
/// the life of the process. Bad arguments and unwritable LED files are logged, never reported.
class KESTREL_EXPORT LedControl {
public:
    enum Led : int {
        Green = 1,
        Red = 2,
        Blue = 3,
    };

    enum LedTriggerType : int {
        NoTrigger = 0,     ///< The LED follows only what is written to it.
        UnusedTrigger = 1, ///< Not accepted by `setTrigger`.
        RemoteTrigger = 2, ///< The LED flashes with remote-control key presses.
    };

    /// The one LED control, created on first use.
    static LedControl* instance();

    /// Sets an LED's brightness, clamped to 0..255.
    void setBrightness(Led led, int value);
    /// Makes the green or the red LED blink at the driver's rate.
    void blink(Led led);
    /// Selects what drives an LED: nothing, or the remote control.
    void setTrigger(Led led, LedTriggerType type);
    /// `setTrigger`, and the remote-control mode for the remote-control trigger.
    void enableTrigger(Led led, LedTriggerType type);
    /// `setTrigger` with no trigger.
    void disableTrigger(Led led);
    /// The remote-control mode of an LED; this board has none to set.
    void setLircTriggerMode(Led led, LedTriggerType type);
    /// Switches an LED on; this board does it through `setBrightness`, so this does nothing.
    void set(Led led);
    /// Switches an LED off; this board does it through `setBrightness`, so this does nothing.
    void reset(Led led);

    ~LedControl();

private:
    LedControl();
    LedControl(const LedControl&) = delete;
    LedControl& operator=(const LedControl&) = delete;

    LedControlPrivate* d;
};

} // namespace Kestrel
