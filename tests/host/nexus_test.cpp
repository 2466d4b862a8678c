// The software Nexus on its own: framed PCM through a playpump into an audio decoder and out of the DAC.
#include "support/media.h"
#include "support/wait.h"

#include <nexus_sim.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QThread>

using namespace Kestrel;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kPtsWrap = uint64_t(1) << 33;
constexpr int kFramesPerPacket = 1024;
constexpr unsigned kRate = 48000;

QByteArray pesHeader(uint64_t pts, int payload) {
    pts &= kPtsWrap - 1;
    const int length = payload + 8;
    const char header[] = {0,
                           0,
                           1,
                           char(0xC0),
                           char(length >> 8),
                           char(length),
                           char(0x80),
                           char(0x80),
                           5,
                           char(0x21 | ((pts >> 29) & 0x0E)),
                           char(pts >> 22),
                           char(((pts >> 14) & 0xFE) | 1),
                           char(pts >> 7),
                           char(((pts << 1) & 0xFE) | 1)};
    return QByteArray(header, sizeof header);
}

// The host's PCM framing: A3 09 00 08, rate, bits, channels, flags, then the samples.
QByteArray pcmPes(uint64_t pts, const QByteArray& samples, bool bigEndian) {
    QByteArray frame("\xA3\x09\x00\x08", 4);
    for (int shift = 24; shift >= 0; shift -= 8)
        frame += char(kRate >> shift);
    frame += char(16);
    frame += char(2);
    frame += char(0x40 | (bigEndian ? 0x20 : 0));
    QByteArray body = samples;
    if (bigEndian)
        for (int i = 0; i + 1 < body.size(); i += 2) {
            const char low = body[i];
            body[i] = body[i + 1];
            body[i + 1] = low;
        }
    frame += body;
    return pesHeader(pts, frame.size()) + frame;
}

class NexusTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(NEXUS_Platform_Init(nullptr), NEXUS_SUCCESS);
        ASSERT_TRUE(dir.isValid());
    }
    void TearDown() override { NEXUS_Platform_Uninit(); } // closes what is still open

    // Plays `pes` through decoder 0 to the DAC's WAV sink; returns the sink's samples.
    QByteArray play(const QList<QByteArray>& pes, bool withClock) {
        const QString wav = dir.filePath("dac.wav");
        NexusSim_SetAudioSink(NexusSim_Part_eAudioDac, wav.toUtf8().constData());
        NEXUS_PlaypumpOpenSettings open;
        NEXUS_Playpump_GetDefaultOpenSettings(&open);
        open.fifoSize = 16 * 1024;
        NEXUS_PlaypumpHandle playpump = NEXUS_Playpump_Open(0, &open);
        NEXUS_PlaypumpSettings settings;
        NEXUS_Playpump_GetSettings(playpump, &settings);
        settings.transportType = NEXUS_TransportType_eMpeg2Pes;
        NEXUS_Playpump_SetSettings(playpump, &settings);
        NEXUS_PidChannelHandle pid = NEXUS_Playpump_OpenPidChannel(playpump, 0xC0, nullptr);
        NEXUS_StcChannelSettings stcSettings;
        NEXUS_StcChannel_GetDefaultSettings(0, &stcSettings);
        NEXUS_StcChannelHandle stc = withClock ? NEXUS_StcChannel_Open(0, &stcSettings) : nullptr;
        NEXUS_AudioDecoderHandle decoder = NEXUS_AudioDecoder_Open(0, nullptr);
        NEXUS_AudioOutput_AddInput(NEXUS_AudioDac_GetConnector(configuration().outputs.audioDacs[0]),
                                   NEXUS_AudioDecoder_GetConnector(decoder, NEXUS_AudioConnectorType_eStereo));
        NEXUS_AudioDecoderStartSettings start;
        NEXUS_AudioDecoder_GetDefaultStartSettings(&start);
        start.codec = NEXUS_AudioCodec_ePcm;
        start.pidChannel = pid;
        start.stcChannel = stc;
        EXPECT_EQ(NEXUS_AudioDecoder_Start(decoder, &start), NEXUS_SUCCESS);
        NEXUS_Playpump_Start(playpump);

        // A writer that polls for room: the playpump never blocks.
        qint64 expected = 0;
        for (const QByteArray& packet : pes) {
            expected += packet.size() - 14 - 11;
            int written = 0;
            while (written < packet.size()) {
                void* buffer = nullptr;
                size_t size = 0;
                NEXUS_Playpump_GetBuffer(playpump, &buffer, &size);
                const int n = std::min<int>(int(size), packet.size() - written);
                memcpy(buffer, packet.constData() + written, size_t(n));
                NEXUS_Playpump_WriteComplete(playpump, 0, size_t(n));
                written += n;
                if (n == 0)
                    QThread::usleep(200);
            }
        }
        EXPECT_TRUE(TestSupport::waitFor([&] { return QFile(wav).size() >= 44 + expected; }, 10s));
        NEXUS_AudioDecoder_Close(decoder);
        NEXUS_Playpump_Close(playpump);
        if (stc)
            NEXUS_StcChannel_Close(stc);
        NexusSim_SetAudioSink(NexusSim_Part_eAudioDac, nullptr);
        return TestSupport::readFile(wav).mid(44);
    }

    static NEXUS_PlatformConfiguration configuration() {
        NEXUS_PlatformConfiguration c;
        NEXUS_Platform_GetConfiguration(&c);
        return c;
    }

    QTemporaryDir dir;
};

QByteArray sineSamples() {
    const QString raw =
        TestSupport::makeMedia("sine-s16", {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=1",
                                            "-ac", "2", "-f", "s16le"});
    return TestSupport::readFile(raw);
}

// Either byte order of the framing gives the source's samples exactly.
TEST_F(NexusTest, FramedPcmPlaysOutUnchanged) {
    const QByteArray samples = sineSamples();
    ASSERT_GT(samples.size(), 0);
    for (bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
        QList<QByteArray> pes;
        const int bytesPerPacket = kFramesPerPacket * 4;
        for (int at = 0, n = 0; at < samples.size(); at += bytesPerPacket, ++n)
            pes << pcmPes(uint64_t(n) * kFramesPerPacket * 90000 / kRate, samples.mid(at, bytesPerPacket), bigEndian);
        EXPECT_EQ(play(pes, false), samples);
    }
}

// Time stamps that wrap past 2^33 half-way are presented on the clock without a stall.
TEST_F(NexusTest, ClockPresentsAcrossThe33BitWrap) {
    const QByteArray samples = sineSamples().left(48000 * 4 / 2); // half a second
    QList<QByteArray> pes;
    const uint64_t first = kPtsWrap - 90000 / 4;
    const int bytesPerPacket = kFramesPerPacket * 4;
    for (int at = 0, n = 0; at < samples.size(); at += bytesPerPacket, ++n)
        pes << pcmPes(first + uint64_t(n) * kFramesPerPacket * 90000 / kRate, samples.mid(at, bytesPerPacket), false);
    const QByteArray played = play(pes, true);
    EXPECT_EQ(played.size(), samples.size());
    EXPECT_EQ(played, samples);
}

} // namespace
