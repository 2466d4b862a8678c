#pragma once

namespace Kestrel {

/// The chip's adaptive voltage scaling status, as the decoder platform reads it from the chip.
struct AvsStatus {
    unsigned voltage = 0; ///< Thousandths of a volt.
    int temperature = 0;  ///< Thousandths of a degree Celsius.
    bool enabled = false;
};

/// Fills `status`; false when the chip could not be asked. The decoder platform installs its reader when it comes
/// up; until then the chip readings are unavailable.
using AvsStatusReader = bool (*)(AvsStatus* status);

void setAvsStatusReader(AvsStatusReader reader);
AvsStatusReader avsStatusReader();

} // namespace Kestrel
