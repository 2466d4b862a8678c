#pragma once

namespace Kestrel {

/// What the board-information functions derive from a serial number, for a given one.
int stbModelNameOf(const char* serialNumber, char* buffer, unsigned* size);
int stbFeaturesOf(const char* serialNumber);
int stbHardwareRevisionOf(const char* serialNumber);

} // namespace Kestrel
