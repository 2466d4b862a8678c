#pragma once

// What a test changes on the software board and the decoder platform, given back: the board, the platform object
// and the audio object live as long as the process, so a later test in the same process starts as the first.

#include "core/main.h"
#include "platform/nexusaudio.h"
#include "platform/nexusplatform.h"
#include "support/board.h"

#include <nexus_sim.h>

namespace Kestrel {
namespace TestSupport {

/// The software board without `part` for one test, and whole again after it. A part comes off and goes back only
/// while the platform is down, so both ends take it down; the test brings it up itself.
class BoardWithout {
public:
    explicit BoardWithout(NexusSim_Part part)
        : part_(part) {
        NexusPlatform::instance()->term();
        NexusSim_RemovePart(part_);
    }
    ~BoardWithout() {
        NexusPlatform::instance()->term();
        NexusSim_RestorePart(part_);
    }
    BoardWithout(const BoardWithout&) = delete;
    BoardWithout& operator=(const BoardWithout&) = delete;

private:
    NexusSim_Part part_;
};

/// The platform up for one test, as after the application's init, and down again after it, as the process began:
/// a later test finds it down and its decoders opened anew when it comes up.
class PlatformUp {
public:
    PlatformUp()
        : up_(NexusPlatform::instance()->init(Gfx720)) {}
    ~PlatformUp() { NexusPlatform::instance()->term(); }
    PlatformUp(const PlatformUp&) = delete;
    PlatformUp& operator=(const PlatformUp&) = delete;

    /// Whether the platform came up.
    bool isUp() const { return up_; }

private:
    bool up_;
};

/// Ends what the application's `Kestrel::init` began, as its exit would: the core goes (the services destroyed,
/// the platform down, the modules unloaded), and the board is laid out again as it was made. The next
/// `Kestrel::init` in the process makes a new core on it.
inline void endApplication() {
    Main::destroy();
    NexusPlatform::instance()->term(); // an exit after more inits than cleanups leaves it up
    BoardRoot::current()->restore();
}

/// Gives the box's audio back the settings it starts with: full volume on every output, sound on, multichannel
/// passed through, automatic transcoding, nothing connected.
inline void restoreAudioSettings() {
    NexusAudio* audio = NexusAudio::instance();
    audio->enableDownmix(true, PlayerTypes::TranscodeDDPtoDD_Auto); // levels are taken only while downmixing
    audio->setVolumeLevel(1.0f, PlayerTypes::AudioOutput_All);
    audio->applyMuteSwitch(false);
    audio->reconnectDecoders(NEXUS_AudioCodec_eAc3); // downmixing goes off only for a multichannel codec
    audio->enableDownmix(false, PlayerTypes::TranscodeDDPtoDD_Auto);
    audio->disconnectDecoders();
}

/// The HDMI cable out and a receiver whose EDID says nothing, as the software board starts. With the platform down
/// no hot-plug report follows.
inline void unplugHdmi() {
    NexusSim_SetHdmiConnected(false, false);
    NexusSim_SetHdmiEdid(false, NEXUS_VideoFormat_eUnknown, nullptr, 0);
}

} // namespace TestSupport
} // namespace Kestrel
