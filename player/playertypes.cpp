/*
 * Maps numeric player states and events to fixed strings, with "Unknown" for a number that has no
 * name. The returned pointers refer to string literals, so callers neither free them nor worry
 * about their lifetime.
 */
#include "kestrel/playertypes.h"

namespace Kestrel {
namespace PlayerTypes {

const char* stateName(int state) {
    static const char* const names[] = {"Idle", "Starting", "Started", "Playing", "Paused", "Trick", "Positioning"};
    // The bound comes from the table itself: seven names make 6 ("Positioning") the last valid
    // state, and 7 or -1 gives "Unknown".
    if (state < 0 || state >= int(sizeof(names) / sizeof(names[0])))
        return "Unknown";
    return names[state];
}

const char* eventName(int event) {
    // A name's position is its event number, so 4 gives "EndOfMedia". An entry inserted in the
    // middle would shift the names of all later events.
    static const char* const names[] = {"None",
                                        "Error",
                                        "AboutToStop",
                                        "SubtitlesDecodingStarted",
                                        "EndOfMedia",
                                        "TracksUpdated",
                                        "SubtitlesDecodingStopped",
                                        "DurationUpdated",
                                        "BufferingStarted",
                                        "BufferingFinished",
                                        "OutOfSignal",
                                        "PositionAdjusted",
                                        "SubtitlesChanged",
                                        "ArtworkUpdated",
                                        "BitratesUpdated",
                                        "AuthenticationRequired",
                                        "DataLevelChanged",
                                        "IndexBuildDone",
                                        "TeletextPageUpdated",
                                        "IndexBuildFailed",
                                        "DecodingStarted"};
    // Compared by value ahead of the range check, so this name does not depend on the table's
    // length.
    if (event == EventEx_StreamBandwidthChanged)
        return "StreamBandwidthChanged";
    if (event < 0 || event >= int(sizeof(names) / sizeof(names[0])))
        return "Unknown";
    return names[event];
}

} // namespace PlayerTypes
} // namespace Kestrel
