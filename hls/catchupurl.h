#pragma once

#include <QUrl>

namespace Kestrel {

/// Why a catch-up window is requested; sent to the server as "reason".
enum LoadPlaylistReason : int {
    LoadPlaylistReason_Play = 0,
    LoadPlaylistReason_Seek = 1,
};

/// The playlist URL that asks the server for the window of wall-clock time from `from` (seconds since the epoch)
/// lasting `duration` seconds. The items "utcstart", "utcend" and "reason" already in `playlistUrl` get the new values
/// in place; those missing are appended, with a bare "closefull" before "reason". Every other item stays as written.
/// Times have six decimals.
QUrl catchupPlaylistUrl(const QUrl& playlistUrl, double from, double duration, LoadPlaylistReason reason);

} // namespace Kestrel
