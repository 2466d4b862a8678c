#pragma once

#include "injectors/ts/psi.h"
#include "kestrel/codectype.h"

namespace Kestrel {
namespace Ts {

/// The codec of a PMT entry, from its stream type and, for private data and registered formats, its descriptors.
/// CodecType_None for a stream the library does not decode.
CodecType codecForStream(const ElementaryStream& stream);

} // namespace Ts
} // namespace Kestrel
