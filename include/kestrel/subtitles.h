#pragma once

#include "kestrel/global.h"

#include <QImage>
#include <QPair>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QVector>

class QTextLayout;

namespace Kestrel {

/// The subtitle on screen, as the player hands it to the application: a text, a laid-out text or images with the
/// rectangles they belong in, and how long it is meant to stay, in milliseconds.
///
/// Copies share the text and the layout; the holder that is done with a value calls free() once on one copy.
/// The player never frees a value it handed out.
class KESTREL_EXPORT Subtitles {
public:
    enum Type : int { None = 0, Text = 1, TextLayout = 2, Images = 3 };
    using ImageList = QVector<QPair<QImage, QRect>>;

    /// No subtitle.
    Subtitles() = default;
    /// A text; takes ownership of `text`.
    Subtitles(QString* text, unsigned int duration);
    /// A laid-out text; takes ownership of `layout`.
    Subtitles(QTextLayout* layout, unsigned int duration);
    /// Images, each with its rectangle in the coordinates of the video picture.
    Subtitles(ImageList images, unsigned int duration);

    /// Deletes the text and the layout and clears both pointers; a second call does nothing.
    void free();

    /// The images with their rectangles moved from video-picture coordinates onto the full-frame video window of
    /// the graphics layer; unchanged when there is no video picture or window.
    static ImageList scaleToGraphicsLayer(const ImageList& images);

    Type type = None;
    QString* text = nullptr;
    QTextLayout* layout = nullptr;
    ImageList images;
    unsigned int duration = 0; ///< milliseconds
};

/// `rect` scaled by `sx` and `sy` and moved by `offset`; every coordinate truncated toward zero.
KESTREL_EXPORT QRect scaleSubtitleRect(const QRect& rect, double sx, double sy, const QPoint& offset);

} // namespace Kestrel
