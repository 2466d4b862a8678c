#pragma once

namespace Kestrel {

/// Installs the HTTP transport of the key manager's licence exchanges. The library does it when it is loaded; a
/// program linked statically, which may leave the unreferenced installer out, calls it itself.
void installLicenceTransport();

} // namespace Kestrel
