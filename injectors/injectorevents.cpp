/*
 * Turns event types into fixed strings and registers the event structures, with the track types,
 * as Qt meta types. The names are string literals, so a caller may keep the pointer and frees
 * nothing. Registration has to come before the first queued signal that carries one of these
 * types, because Qt copies the arguments by their meta type.
 */
#include "injectors/injectorevents.h"

#include "kestrel/trackinfo.h"

namespace Kestrel {

const char* VideoEvent::name() const {
    switch (type) {
    case DecodingStarted:
        return "DecodingStarted";
    case DecodingStopped:
        return "DecodingStopped";
    case Displayed:
        return "Displayed";
    case BufferLow:
        return "BufferLow";
    case BufferHigh:
        return "BufferHigh";
    case BufferEmpty:
        return "BufferEmpty";
    case BufferFull:
        return "BufferFull";
    case CodecChanged:
        return "CodecChanged";
    case NewPicture:
        return "NewPicture";
    case FirstPictureDisplayed:
        return "FirstPictureDisplayed";
    // Unknown itself and numbers without an enumerator end here; 3, which Type leaves out, is one.
    default:
        return "Unknown";
    }
}

const char* AudioEvent::name() const {
    switch (type) {
    case DecodingStarted:
        return "DecodingStarted";
    case DecodingStopped:
        return "DecodingStopped";
    case BufferEmpty:
        return "BufferEmpty";
    case CodecChanged:
        return "CodecChanged";
    default:
        return "Unknown";
    }
}

const char* SubtitlesEvent::name() const {
    switch (type) {
    case DecodingStarted:
        return "DecodingStarted";
    case DecodingStopped:
        return "DecodingStopped";
    case Show:
        return "Show";
    case Hide:
        return "Hide";
    default:
        return "Unknown";
    }
}

const char* TeletextEvent::name() const {
    return type == PageUpdated ? "PageUpdated" : "Unknown";
}

// Qt finds a queued argument's type by its written name, so these register the spelling without
// the namespace.
void registerInjectorEventTypes() {
    qRegisterMetaType<VideoEvent>("VideoEvent");
    qRegisterMetaType<AudioEvent>("AudioEvent");
    qRegisterMetaType<StreamEvent>("StreamEvent");
    qRegisterMetaType<SubtitlesEvent>("SubtitlesEvent");
    qRegisterMetaType<TeletextEvent>("TeletextEvent");
    qRegisterMetaType<TrackInfo>("TrackInfo");
    qRegisterMetaType<TracksInfoMap>("TracksInfoMap");
}

} // namespace Kestrel
