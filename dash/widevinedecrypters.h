#pragma once

namespace Kestrel {

/// Installs the Widevine sample decrypters as the DASH demuxer's decrypters of protected tracks. The library does it
/// when it is loaded; a program linked statically, which may leave the unreferenced installer out, calls it itself.
void installWidevineSampleDecrypters();

} // namespace Kestrel
