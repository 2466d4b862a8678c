#pragma once

#include "global.h"

#include <QImage>
#include <QSharedPointer>
#include <QString>

namespace Kestrel {

/// The pictures that come with the media being played (covers, artist photos, logos), by picture type. Pictures are
/// decoded when asked for. Any thread may read it; the player keeps it valid while its media plays.
class KESTREL_EXPORT Artwork {
public:
    /// The picture types of the ID3v2 attached-picture frame, in that standard's order.
    enum Type : int {
        Other = 0,
        FileIcon = 1,
        OtherFileIcon = 2,
        CoverFront = 3,
        CoverBack = 4,
        LeafletPage = 5,
        Media = 6,
        LeadArtist = 7,
        Artist = 8,
        Conductor = 9,
        Band = 10,
        Composer = 11,
        Lyricist = 12,
        RecordingLocation = 13,
        DuringRecording = 14,
        DuringPerformance = 15,
        ScreenCapture = 16,
        BrightColouredFish = 17,
        Illustration = 18,
        BandLogotype = 19,
        PublisherLogotype = 20,
    };

    /// One picture: the decoded image (null when there is none or it cannot be decoded) and its description.
    struct ArtworkEntry {
        QSharedPointer<QImage> image;
        QString description;
    };

    /// The number of pictures of a type.
    virtual int count(Type type) const = 0;
    /// The index-th picture of a type, from 0; an entry with a null image and no description when there is none.
    virtual ArtworkEntry parse(Type type, int index) = 0;

protected:
    /// The player owns the artwork; it is never deleted through this interface.
    ~Artwork() = default;
};

} // namespace Kestrel
