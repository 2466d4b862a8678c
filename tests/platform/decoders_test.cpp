/*
 * Checks how the audio, video and clock wrappers set up the simulated Nexus platform, without
 * decoding any media. The tests call the wrappers and then look at return values, or ask the
 * simulator which routes, volumes and mutes arrived. NexusAudio and NexusVideo are shared
 * instances, so the fixture starts the platform before each test and restores the audio settings
 * before ending it. For audio the order of calls matters: codec first, then downmix, then volume.
 * Two tests take a part off the board and call init again, so that the wrappers have to manage
 * without it.
 */
#include "platform/nexusaudio.h"
#include "platform/nexusplatform.h"
#include "platform/nexusvideo.h"
#include "platform/stcchannel.h"
#include "support/platformstate.h"

#include <nexus_sim.h>

#include <gtest/gtest.h>

using namespace Kestrel;
using PlayerTypes::AudioOutput_All;
using PlayerTypes::AudioOutput_DAC;
using PlayerTypes::AudioOutput_HDMI;
using PlayerTypes::AudioOutput_SPDIF;

namespace {

// Decoder numbers as the simulator reports them in a route: 0 feeds the analogue output in the
// table below, 1 carries streams passed through as they came.
constexpr unsigned kPcm = 0, kCompressed = 1;
constexpr NEXUS_AudioConnectorType kStereo = NEXUS_AudioConnectorType_eStereo;
constexpr NEXUS_AudioConnectorType kBitstream = NEXUS_AudioConnectorType_eCompressed;

// Which decoder feeds an output, and through which kind of connector. Both matter: Dolby Digital
// made from Dolby Digital Plus is a bitstream too, but comes from the PCM decoder.
struct Route {
    unsigned decoder;
    NEXUS_AudioConnectorType type;
    bool operator==(const Route& o) const { return decoder == o.decoder && type == o.type; }
};

::std::ostream& operator<<(::std::ostream& os, const Route& r) {
    // gtest prints routes with this when a comparison fails. Zero reads as "pcm" and "stereo",
    // other values as "compressed" and "bitstream".
    return os << (r.decoder ? "compressed" : "pcm") << "/" << (r.type ? "bitstream" : "stereo");
}

// Expects exactly one input on the output. A different count is reported but does not stop the
// test, and with no input the zeroed route is returned.
Route routeOf(NexusSim_Part output) {
    NexusSim_AudioRoute route{};
    EXPECT_EQ(NexusSim_AudioOutputInputs(output, &route, 1), 1u);
    return {route.decoder, route.type};
}

class DecodersTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720)); }
    void TearDown() override {
        TestSupport::restoreAudioSettings();
        NexusPlatform::instance()->term();
        TestSupport::unplugHdmi();
    }
};

TEST_F(DecodersTest, OutputsAreRoutedByCodecDownmixModeAndReceiver) {
    const NEXUS_AudioCodec ddPlus[] = {NEXUS_AudioCodec_eAc3Plus};
    // One case: the settings and the receiver that go in, and the routes of HDMI and S/PDIF that
    // must come out.
    struct Row {
        const char* name;
        NEXUS_AudioCodec codec;
        bool downmix;
        PlayerTypes::TranscodeDDPtoDDMode mode;
        bool receiver;
        bool receiverTakesDdPlus;
        Route hdmi, spdif;
    };
    const auto Auto = PlayerTypes::TranscodeDDPtoDD_Auto;
    const auto Always = PlayerTypes::TranscodeDDPtoDD_Always;
    // AAC ends as stereo even if pass-through is asked for; AC-3 and DTS pass on both outputs. For
    // Dolby Digital Plus, S/PDIF gets the PCM decoder's bitstream, while HDMI gets the original
    // unless the mode is Always or a connected receiver does not list the codec. With no receiver
    // at all HDMI keeps the original.
    const Row rows[] = {
        {"aac, pass-through asked",
         NEXUS_AudioCodec_eAac,
         false,
         Auto,
         true,
         false,
         {kCompressed, kStereo},
         {kCompressed, kStereo}},
        {"ac3 downmixed",
         NEXUS_AudioCodec_eAc3,
         true,
         Auto,
         true,
         false,
         {kCompressed, kStereo},
         {kCompressed, kStereo}},
        {"ac3 passed through",
         NEXUS_AudioCodec_eAc3,
         false,
         Auto,
         true,
         false,
         {kCompressed, kBitstream},
         {kCompressed, kBitstream}},
        {"dts passed through",
         NEXUS_AudioCodec_eDts,
         false,
         Auto,
         false,
         false,
         {kCompressed, kBitstream},
         {kCompressed, kBitstream}},
        {"dd+ without receiver",
         NEXUS_AudioCodec_eAc3Plus,
         false,
         Auto,
         false,
         false,
         {kCompressed, kBitstream},
         {kPcm, kBitstream}},
        {"dd+ always transcoded",
         NEXUS_AudioCodec_eAc3Plus,
         false,
         Always,
         true,
         true,
         {kPcm, kBitstream},
         {kPcm, kBitstream}},
        {"dd+ to a receiver that takes it",
         NEXUS_AudioCodec_eAc3Plus,
         false,
         Auto,
         true,
         true,
         {kCompressed, kBitstream},
         {kPcm, kBitstream}},
        {"dd+ to a receiver that does not",
         NEXUS_AudioCodec_eAc3Plus,
         false,
         Auto,
         true,
         false,
         {kPcm, kBitstream},
         {kPcm, kBitstream}},
    };
    NexusAudio* audio = NexusAudio::instance();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The receiver is described before the routes are laid, since they depend on it. The codec
        // list has one entry, so a count of 1 or 0 says whether the receiver takes Dolby Digital
        // Plus.
        NexusSim_SetHdmiConnected(row.receiver, true);
        NexusSim_SetHdmiEdid(true, NEXUS_VideoFormat_e1080p, ddPlus, row.receiverTakesDdPlus ? 1 : 0);
        audio->reconnectDecoders(row.codec); // the codec first: downmix is forced for stereo codecs
        audio->enableDownmix(row.downmix, row.mode);
        // The codec again, so that the routes are laid with the downmix setting now in force.
        audio->reconnectDecoders(row.codec);
        // The analogue output takes PCM stereo in every row. The parentheses around the route keep
        // the comma in its braces from splitting the macro's arguments.
        EXPECT_EQ(routeOf(NexusSim_Part_eAudioDac), (Route{kPcm, kStereo}));
        EXPECT_EQ(routeOf(NexusSim_Part_eHdmiOutput), row.hdmi);
        EXPECT_EQ(routeOf(NexusSim_Part_eSpdifOutput), row.spdif);
    }
    EXPECT_EQ(audio->getInputs().size(), 2); // the last row: the PCM decoder's stereo and bitstream connectors
}

TEST_F(DecodersTest, VolumeLevelsBecomeNexusVolumesAndReadBack) {
    NexusAudio* audio = NexusAudio::instance();
    audio->reconnectDecoders(NEXUS_AudioCodec_eAac);
    bool found = true;
    // In pass-through there is no level to report, and -100 stands for that; the pointer may be
    // null.
    EXPECT_EQ(audio->getVolumeLevel(nullptr), -100.0f);
    EXPECT_FALSE(audio->setVolumeLevel(0.5f, AudioOutput_All)); // pass-through until downmix is asked for
    audio->enableDownmix(true, PlayerTypes::TranscodeDDPtoDD_Auto);

    ASSERT_TRUE(audio->setVolumeLevel(0.5f, AudioOutput_All));
    NEXUS_AudioOutputSettings s;
    for (NexusSim_Part part : {NexusSim_Part_eHdmiOutput, NexusSim_Part_eAudioDac, NexusSim_Part_eSpdifOutput}) {
        NexusSim_GetAudioOutputSettings(part, &s);
        EXPECT_EQ(s.volumeType, NEXUS_AudioVolumeType_eLinear);
        // Levels lie on a straight line that starts at 236 for level 0: 236 + 0.5 * 8388372 =
        // 4194422.
        EXPECT_EQ(s.leftVolume, 4194422);
        EXPECT_FALSE(s.muted);
    }
    EXPECT_FLOAT_EQ(audio->getVolumeLevel(&found), 0.5f);
    EXPECT_TRUE(found);

    ASSERT_TRUE(audio->setVolumeLevel(-0.3f, AudioOutput_DAC)); // stored as 0, which mutes while downmixing
    NexusSim_GetAudioOutputSettings(NexusSim_Part_eAudioDac, &s);
    EXPECT_EQ(s.leftVolume, 236);
    EXPECT_TRUE(s.muted);
    ASSERT_TRUE(audio->setVolumeLevel(1.7f, AudioOutput_HDMI));
    // The outputs now differ: 1.0 on HDMI after clamping 1.7, 0 on the DAC, 0.5 on S/PDIF. The one
    // level reported is that of HDMI.
    EXPECT_FLOAT_EQ(audio->getVolumeLevel(&found), 1.0f);
    // The level is valid, so it is the output value 8 that gets refused.
    EXPECT_FALSE(audio->setVolumeLevel(1.0f, PlayerTypes::AudioOutputs(8)));

    audio->applyMuteSwitch(true);
    // S/PDIF is the telling output here: its level is still 0.5, so the mute can come from the
    // switch alone, whereas the DAC was muted by its zero level already.
    NexusSim_GetAudioOutputSettings(NexusSim_Part_eSpdifOutput, &s);
    EXPECT_TRUE(s.muted);
    EXPECT_TRUE(audio->isMuted());
}

TEST_F(DecodersTest, MissingOutputsAndDecodersAreSkipped) {
    TestSupport::BoardWithout board(NexusSim_Part_eHdmiOutput);
    // With -1 the failure stays in force until it is taken back at the end of the test, so no
    // audio decoder can be opened.
    NexusSim_FailCall("NEXUS_AudioDecoder_Open", NEXUS_NOT_AVAILABLE, -1);
    ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
    NexusAudio* audio = NexusAudio::instance();
    audio->reconnectDecoders(NEXUS_AudioCodec_eAc3Plus);
    audio->enableDownmix(true, PlayerTypes::TranscodeDDPtoDD_Auto);
    NEXUS_AudioDecoderStartSettings settings{};
    EXPECT_FALSE(audio->start(&settings));
    EXPECT_TRUE(audio->supportedCodecs({{CodecType_Audio_AAC, NEXUS_AudioCodec_eAac}}).isEmpty());
    EXPECT_TRUE(audio->setVolumeLevel(0.25f, AudioOutput_All)); // stored, and the DAC takes it
    bool found = false;
    // The level can be read back although HDMI is missing and no decoder is open.
    EXPECT_FLOAT_EQ(audio->getVolumeLevel(&found), 0.25f);
    EXPECT_TRUE(found);
    EXPECT_STREQ(audio->outputToString(nullptr), "NULL");
    NexusSim_FailCall("NEXUS_AudioDecoder_Open", NEXUS_SUCCESS, 0);
}

TEST_F(DecodersTest, ClockChannelsShareTimebasesAndFreeThemOnLastClose) {
    StcChannel* first = StcChannel::open(0, nullptr);
    ASSERT_NE(first, nullptr);
    StcChannel* second = StcChannel::open(0, nullptr);
    // A second open of an index gives the same object and counts one more user.
    EXPECT_EQ(second, first);
    StcChannel* one = StcChannel::open(1, nullptr);
    StcChannel* two = StcChannel::open(2, nullptr);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(StcChannel::open(3, nullptr), nullptr); // three timebases only

    // A failed open keeps no reference: the index closes with its last real user.
    NexusSim_FailCall("NEXUS_StcChannel_SetRate", NEXUS_INVALID_PARAMETER, 1);
    EXPECT_EQ(StcChannel::open(0, nullptr), nullptr); // the rate reset of an open channel failed: it closed
    NexusSim_FailCall("NEXUS_StcChannel_SetRate", NEXUS_INVALID_PARAMETER, 1);
    // The true result does not say that the rate was applied; the refusal shows in lastError()
    // alone.
    EXPECT_TRUE(one->setRate(0)); // refused by Nexus, still true
    EXPECT_EQ(one->lastError(), NEXUS_INVALID_PARAMETER);
    EXPECT_TRUE(one->invalidate());
    EXPECT_TRUE(one->close());
    EXPECT_TRUE(two->close());
    EXPECT_FALSE(first->setRate(1)); // closed by the failed reopen
    // Both earlier opens are still paired with a close, which returns true on a channel already
    // shut.
    EXPECT_TRUE(first->close());
    EXPECT_TRUE(second->close());
    // Index 3 was refused while 0, 1 and 2 held the timebases; that it opens now shows they were
    // given back.
    StcChannel* again = StcChannel::open(3, nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again->handle(), nullptr);
    again->close();
}

TEST_F(DecodersTest, VideoPlaysOnHdAloneWithoutAnSdDisplay) {
    TestSupport::BoardWithout board(NexusSim_Part_eSdDisplay);
    ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
    NexusVideo* video = NexusVideo::instance();
    EXPECT_TRUE(video->enableOutputWindow());
    // Enabling a window that is already enabled succeeds as well.
    EXPECT_TRUE(video->enableOutputWindow());
    EXPECT_EQ(video->supportedVideoCodecs().size(), 8);
    // Rates come back in thousandths of a picture per second, 59.94 as 59940. Values at either end
    // outside the known rates, here 0 and 14, give -1.
    EXPECT_EQ(NexusVideo::nexusFrameRateToInt(NEXUS_VideoFrameRate(0)), -1);
    EXPECT_EQ(NexusVideo::nexusFrameRateToInt(NEXUS_VideoFrameRate_e59_94), 59940);
    EXPECT_EQ(NexusVideo::nexusFrameRateToInt(NEXUS_VideoFrameRate(14)), -1);
    NEXUS_VideoDecoderStatus status;
    EXPECT_FALSE(video->status(nullptr));
    // The status can be read before any start; a null pointer is refused.
    EXPECT_TRUE(video->status(&status));
    EXPECT_FALSE(status.started);
    EXPECT_TRUE(video->disableOutputWindow());
}

} // namespace
