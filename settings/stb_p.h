#pragma once

namespace Kestrel {

/// What the board-information functions derive from a serial number, for a given one.
int stbModelNameOf(const char* serialNumber, char* buffer, unsigned* size);
int stbFeaturesOf(const char* serialNumber);
int stbHardwareRevisionOf(const char* serialNumber);

/// Forgets the board variables kept for the life of the process, so that the next call reads the board again: for a
/// board laid out anew under a running process. Not thread-safe, like the calls it serves.
void stbForgetBoardVariables();

} // namespace Kestrel
