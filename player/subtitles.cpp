/*
 * Builds subtitles as text, layout or images, and maps image rectangles from video pixels to the
 * window the video fills on screen.
 */
#include "kestrel/subtitles.h"

#include "kestrel/player.h"
#include "kestrel/trackinfo.h"

#include <QTextLayout>

namespace Kestrel {

Subtitles::Subtitles(QString* text, unsigned int duration)
    : type(Text)
    , text(text)
    , duration(duration) {}

Subtitles::Subtitles(QTextLayout* layout, unsigned int duration)
    : type(TextLayout)
    , layout(layout)
    , duration(duration) {}

Subtitles::Subtitles(ImageList images, unsigned int duration)
    : type(Images)
    , images(std::move(images))
    , duration(duration) {}

// Clearing the pointers makes a second call harmless. The images are not touched here.
void Subtitles::free() {
    delete text;
    delete layout;
    text = nullptr;
    layout = nullptr;
}

// Fractions are cut off, not rounded. QRect's corners are inclusive, hence the -1: a left of 100
// and a width of 200, scaled by 1.5 with an offset of 10, run from 160 to 459.
QRect scaleSubtitleRect(const QRect& rect, double sx, double sy, const QPoint& offset) {
    const int left = int(offset.x() + rect.left() * sx);
    const int top = int(offset.y() + rect.top() * sy);
    const int width = int(rect.width() * sx);
    const int height = int(rect.height() * sy);
    return QRect(QPoint(left, top), QPoint(left + width - 1, top + height - 1));
}

Subtitles::ImageList Subtitles::scaleToGraphicsLayer(const ImageList& images) {
    if (images.isEmpty())
        return images;
    TrackInfo video;
    // Zero sizes are refused because they become divisors below; without a size or a window the
    // images come back unscaled.
    if (!Player::instance()->videoTrackInfo(video) || video.width == 0 || video.height == 0)
        return images;
    const QRect window = Player::instance()->getFullFrameWindow();
    if (window.isNull())
        return images;
    const double sx = double(window.width()) / video.width;
    const double sy = double(window.height()) / video.height;
    ImageList scaled;
    scaled.reserve(images.size());
    for (const auto& image : images)
        scaled.append(qMakePair(image.first, scaleSubtitleRect(image.second, sx, sy, window.topLeft())));
    return scaled;
}

} // namespace Kestrel
