#pragma once

#include <QSize>

namespace Kestrel {

class NexusSurfaceImage;

/// Copies the picture the HD video window shows into a new image of `size`; an empty size takes the HD display's
/// size. The caller owns the image. Null, with a log line, when there is no picture or the graphics fail.
NexusSurfaceImage* captureVideoFrame(const QSize& size);

} // namespace Kestrel
