#pragma once

#include <QString>

namespace Kestrel {

/// Reads "/proc/cpuinfo" once to its end for the CPU clock; 1 when it cannot be opened (asked again next time).
int parseCpuInfoFile();
/// Six colon-separated hexadecimal groups as upper-case pairs ("a:b:..." gives "0A:0B:..."); anything else as it came.
QString validateMacAddress(const QString& mac);
/// The options field of a serial number (characters 4 to 7, hexadecimal); 0 when it is no number.
quint16 serialOptionsField(const QString& serialNumber);
/// Forgets what the board information keeps for the life of the process (serial number, MAC address, firmware
/// version, CPU and memory figures), the board variables of the C calls among them: the next call reads the board
/// again, as for a board laid out anew under a running process.
void forgetBoardInformation();

} // namespace Kestrel
