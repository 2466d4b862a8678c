#pragma once

namespace Kestrel {

/// Installs the library's content-protection clients in the settings' selection. The library does it when it is
/// loaded; a program linked statically, which may leave the unreferenced installer out, calls it itself.
void installCasClients();

} // namespace Kestrel
