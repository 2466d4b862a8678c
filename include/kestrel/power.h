#pragma once

#include <kestrel/global.h>

#include <QObject>

namespace Kestrel {

class PowerPrivate;

/// Standby and wake-up of the box: a profile is a whole state of outputs and front LEDs. A service, created on
/// first use; used from the application's thread.
class KESTREL_EXPORT Power : public QObject {
    Q_OBJECT
public:
    enum PowerProfile : int {
        Active = 0,  ///< outputs on, green LED lit and following the remote control, red LED off
        Standby = 1, ///< outputs off, only the red LED lit
    };

    /// The service, created on first use; it tells the outputs that the box is powered.
    static Power* instance();
    /// Deletes the service; outputs and LEDs stay as they are.
    static void destroyInstance();

    /// The profile last set; Active until the first change.
    PowerProfile currentPowerProfile() const;
    /// Puts the box into `profile` (every step runs again when it is the current one); always true.
    bool changePowerProfile(PowerProfile profile);
    /// Lets the green LED follow the remote control; always true.
    bool enableLedDaemon();
    /// Stops the green LED following the remote control; always true.
    bool disableLedDaemon();

    ~Power() override;

private:
    Power();
    PowerPrivate* d;
};

} // namespace Kestrel
