// Elementary streams made by ffmpeg go as PES through two pipelines into the video and audio decoders on one clock,
// as the player's companions drive them; what the sinks got is compared with ffmpeg's own decoding.
#include "platform/nexusaudio.h"
#include "platform/nexusdecoderpipeline.h"
#include "platform/nexusplatform.h"
#include "platform/nexusvideo.h"
#include "platform/stcchannel.h"

#include "support/media.h"
#include "support/platformstate.h"
#include "support/wait.h"

#include <nexus_sim.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <atomic>
#include <thread>

using namespace Kestrel;
using namespace std::chrono_literals;

namespace {

constexpr unsigned kVideoPid = 0x100; // ffmpeg's first PIDs
constexpr unsigned kAudioPid = 0x101;
// Small next to the four seconds of video in the pause test, so that a writer there runs into a
// full FIFO.
constexpr size_t kSmallFifo = 32 * 1024;

// The PES packets of one PID of a transport stream, whole.
QList<QByteArray> pesPackets(const QByteArray& ts, unsigned pid) {
    QList<QByteArray> packets;
    QByteArray current;
    // Moves in steps of one 188-byte transport packet; a shorter tail is ignored.
    for (int pos = 0; pos + 188 <= ts.size(); pos += 188) {
        const auto* p = reinterpret_cast<const unsigned char*>(ts.constData() + pos);
        // The PID is 13 bits wide: the low five of byte 1, then byte 2. Bytes 0x41 0x00 give 0x01
        // << 8 | 0x00 = 0x100, the video PID; the 0x40 masked off here is the start flag tested
        // below.
        if (p[0] != 0x47 || (((p[1] & 0x1F) << 8) | p[2]) != pid)
            continue;
        // The payload follows the 4-byte header, or the adaptation field if flag 0x20 announces
        // one. Its length byte does not count itself: with p[4] = 7 the payload starts at 4 + 1 +
        // 7 = 12 and has 176 bytes.
        int offset = 4;
        if (p[3] & 0x20)
            offset += 1 + p[4];
        // Without flag 0x10 there is no payload. The offset check keeps the length passed to
        // append() above zero when a length byte points past the packet.
        if (!(p[3] & 0x10) || offset >= 188)
            continue;
        // Flag 0x40 marks the packet in which a new PES packet begins, so what was gathered up to
        // here is complete.
        if (p[1] & 0x40) {
            if (!current.isEmpty())
                packets << current;
            current.clear();
        }
        current.append(reinterpret_cast<const char*>(p + offset), 188 - offset);
    }
    // No further start flag follows the last PES packet, so it has to be handed over here.
    if (!current.isEmpty())
        packets << current;
    return packets;
}

// What follows the PES headers, end to end.
QByteArray payloads(const QList<QByteArray>& packets) {
    QByteArray out;
    // A PES header has 9 fixed bytes, the last of which gives the length of the optional fields
    // after it: with 5 there, the payload starts at byte 14. The cast keeps lengths above 127 from
    // turning negative. Each packet must have at least 9 bytes.
    for (const QByteArray& pes : packets)
        out += pes.mid(9 + static_cast<unsigned char>(pes[8]));
    return out;
}

// Takes the hash, the last of six comma-separated fields, from framemd5 lines; header lines start
// with '#'. The picture sink's file is read by the same rule, so both lists compare directly.
QStringList md5Column(const QByteArray& lines) {
    QStringList md5s;
    for (const QByteArray& line : lines.split('\n'))
        if (!line.startsWith('#') && line.count(',') == 5)
            md5s << QString::fromLatin1(line.split(',').last().trimmed());
    return md5s;
}

// Runs ffmpeg's volumedetect filter over a file and picks one figure out of its log: "max_volume"
// finds "max_volume: -18.1 dB" and gives -18.1. Without a match the result is 1000, far outside
// what the volume test accepts, so a failed run cannot pass for a good one.
double volumeDetect(const QString& wav, const char* what) {
    QProcess ffmpeg;
    // ffmpeg writes the filter's report to standard error, and readAll() below reads standard
    // output.
    ffmpeg.setProcessChannelMode(QProcess::MergedChannels);
    ffmpeg.start("ffmpeg", {"-hide_banner", "-nostats", "-i", wav, "-af", "volumedetect", "-f", "null", "-"});
    ffmpeg.waitForFinished(30000);
    const QRegularExpressionMatch m =
        QRegularExpression(QString("%1: (-?[0-9.]+) dB").arg(what)).match(QString::fromLatin1(ffmpeg.readAll()));
    return m.hasMatch() ? m.captured(1).toDouble() : 1000.0;
}

// One stream's way from an injecting thread to its decoder.
struct Lane {
    NEXUS_PlaypumpHandle playpump = nullptr;
    NEXUS_PidChannelHandle pidChannel = nullptr;
    PlatformDecoderPipeline pipeline;
    // Kept unchanged while writing, because tests write them a second time or compare their
    // payloads with a sink's file.
    QList<QByteArray> packets;
    // A plain bool because its address goes to injectDataBlocks(); while a writer runs it is
    // accessed with the atomic builtins.
    bool abortFlag = false;
    // Set when the writer's loop has ended, whether all blocks were taken or the stop flag cut it
    // short.
    std::atomic<bool> done{false};
    std::thread writer;

    explicit Lane(AbstractDecoderPipeline::DecoderPipelineType type)
        : pipeline(nullptr, type) {}

    // Opens a playpump with the small FIFO and attaches it to the pipeline. This has to come
    // before startWriting(), since a detached pipeline reports blocks as taken and drops them.
    void open(unsigned index, unsigned streamId) {
        abortFlag = false;
        done = false;
        NEXUS_PlaypumpOpenSettings open;
        NEXUS_Playpump_GetDefaultOpenSettings(&open);
        open.fifoSize = kSmallFifo;
        playpump = NEXUS_Playpump_Open(index, &open);
        NEXUS_PlaypumpSettings settings;
        NEXUS_Playpump_GetSettings(playpump, &settings);
        // The pump is fed bare PES packets, not transport packets, so the channel below is opened
        // by PES stream id and not by PID.
        settings.transportType = NEXUS_TransportType_eMpeg2Pes;
        // The callback gets the address of this lane's pipeline, so the lane must stay where it is
        // while the pump is open.
        settings.dataCallback = {&NexusDecoderPipeline::dataReadyCallback, &pipeline, 0};
        NEXUS_Playpump_SetSettings(playpump, &settings);
        pidChannel = NEXUS_Playpump_OpenPidChannel(playpump, streamId, nullptr);
        NEXUS_Playpump_Start(playpump);
        pipeline.setPlaypump(playpump);
    }

    // The injector's loop: hand the blocks over until all are taken or the stop flag is set.
    void startWriting(int timeoutMs) {
        writer = std::thread([this, timeoutMs] {
            // injectDataBlocks() moves the unwritten rest of a block to the front of its buffer,
            // so it works on copies. The non-const data() call below gives each copy bytes of its
            // own, apart from those in packets.
            QList<QByteArray> copies = packets;
            QVector<BinaryBlock> blocks;
            for (QByteArray& pes : copies)
                blocks.append({reinterpret_cast<unsigned char*>(pes.data()), quint32(pes.size())});
            int next = 0;
            // The result counts the blocks taken whole. If 1 of 3 is taken before the timeout, the
            // next call starts at the second block, whose data and size by then describe just the
            // part still to be written.
            while (next < blocks.size() && !__atomic_load_n(&abortFlag, __ATOMIC_ACQUIRE))
                next += pipeline.injectDataBlocks(blocks.data() + next, blocks.size() - next, timeoutMs, &abortFlag);
            done = true;
        });
    }

    // Ends the writer, then detaches and closes the pump, in that order, so that neither writer
    // nor pipeline still uses a closed pump. It may be called again or on a lane that was never
    // opened: there is then no thread to join and no pump to close.
    void close() {
        if (writer.joinable()) {
            // The flag goes up before the wake-up; the other way round, the writer could wake,
            // find it unset and wait again.
            __atomic_store_n(&abortFlag, true, __ATOMIC_RELEASE);
            pipeline.resumeInjection();
            writer.join();
        }
        pipeline.setPlaypump(nullptr);
        if (playpump)
            NEXUS_Playpump_Close(playpump);
        playpump = nullptr;
    }
};

// What play() needs for one round: the arguments that make the file and the codecs the two
// decoders are started with. The name also serves as the sink's file name in the picture test.
struct Media {
    const char* name;
    QStringList ffmpegArgs;
    NEXUS_VideoCodec videoCodec;
    NEXUS_AudioCodec audioCodec;
};

// A test picture and a sine of `seconds`, in a transport stream.
Media makeMedia(const char* name, QStringList codecs, int seconds, NEXUS_VideoCodec video, NEXUS_AudioCodec audio) {
    const QString d = QString::number(seconds);
    QStringList args{"-f", "lavfi", "-i", "testsrc=size=176x144:rate=25:duration=" + d,
                     "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + d};
    // At 25 pictures a second, one second gives 25 pictures. With two B pictures between reference
    // pictures, decoding order differs from display order, so the tests cover reordering too.
    return {name, args + codecs + QStringList{"-g", "12", "-bf", "2", "-f", "mpegts"}, video, audio};
}

// testsrc makes RGB pictures, from which libx264 would choose a 4:4:4 format by itself; yuv420p
// asks for the usual 4:2:0.
Media h264Aac(int seconds) {
    return makeMedia("h264-aac",
                     {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "96k"},
                     seconds, NEXUS_VideoCodec_eH264, NEXUS_AudioCodec_eAac);
}

Media mpeg2Ac3(int seconds) {
    return makeMedia("mpeg2-ac3", {"-c:v", "mpeg2video", "-c:a", "ac3", "-b:a", "192k"}, seconds,
                     NEXUS_VideoCodec_eMpeg2, NEXUS_AudioCodec_eAc3);
}

// Holds the clock, the two lanes and a temporary directory for the sinks' files. Each test sets up
// its sinks and audio settings, calls play() and then lets the writers loose.
class DecodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
        ASSERT_TRUE(dir.isValid());
        stc = StcChannel::open(0, nullptr);
        ASSERT_NE(stc, nullptr);
    }

    // Runs after a failed SetUp() or play() too, hence the check of the clock. Writers end first,
    // then the decoders stop, and the clock both were started on closes after them; the platform
    // goes last.
    void TearDown() override {
        video.close();
        audio.close();
        NexusVideo::instance()->stop();
        NexusAudio::instance()->stop();
        if (stc)
            stc->close();
        TestSupport::restoreAudioSettings();
        NexusSim_SetPresentImmediately(false);
        NexusPlatform::instance()->term();
    }

    // Makes the media, cuts it into PES and starts both decoders; the writers are started by the test.
    void play(const Media& media) {
        // The assertions in here leave just this function; a caller that must not go on has to ask
        // HasFatalFailure().
        source = TestSupport::makeMedia(media.name, media.ffmpegArgs);
        ASSERT_FALSE(source.isEmpty());
        const QByteArray ts = TestSupport::readFile(source);
        video.packets = pesPackets(ts, kVideoPid);
        audio.packets = pesPackets(ts, kAudioPid);
        ASSERT_FALSE(video.packets.isEmpty());
        ASSERT_FALSE(audio.packets.isEmpty());
        // The stream id is the byte after the 00 00 01 start code. The cast keeps 0xE0 from being
        // widened as a negative char.
        video.open(0, static_cast<unsigned char>(video.packets[0][3])); // PES stream ids: 0xE0, and 0xC0 or 0xBD
        audio.open(1, static_cast<unsigned char>(audio.packets[0][3]));

        NexusVideo* nexusVideo = NexusVideo::instance();
        ASSERT_TRUE(nexusVideo->enableOutputWindow());
        NEXUS_VideoDecoderStartSettings videoSettings;
        NEXUS_VideoDecoder_GetDefaultStartSettings(&videoSettings);
        videoSettings.codec = media.videoCodec;
        videoSettings.pidChannel = video.pidChannel;
        // The audio decoder gets the same channel below, so one setRate() on it acts on the clock
        // of both.
        videoSettings.stcChannel = stc->handle();
        ASSERT_TRUE(nexusVideo->start(&videoSettings));

        NexusAudio* nexusAudio = NexusAudio::instance();
        // Lays the audio routes for this codec before the start. Downmix and mode are not touched
        // here, so tests set them before play().
        nexusAudio->reconnectDecoders(media.audioCodec);
        NEXUS_AudioDecoderStartSettings audioSettings;
        NEXUS_AudioDecoder_GetDefaultStartSettings(&audioSettings);
        audioSettings.codec = media.audioCodec;
        audioSettings.pidChannel = audio.pidChannel;
        audioSettings.stcChannel = stc->handle();
        ASSERT_TRUE(nexusAudio->start(&audioSettings));
    }

    void writeAll() {
        // The timeout bounds a single inject call, not the whole writing, as the loop calls again.
        // The long one for video keeps the pause test's writer inside one call, so that a release
        // there cannot be a mere timeout.
        video.startWriting(30000);
        audio.startWriting(5000);
    }

    QString file(const char* name) const { return dir.filePath(name); }

    QTemporaryDir dir;
    StcChannel* stc = nullptr;
    QString source;
    Lane video{AbstractDecoderPipeline::Video};
    Lane audio{AbstractDecoderPipeline::Audio};
};

// Every picture, the last ones too, is the one ffmpeg decodes.
TEST_F(DecodeTest, PicturesMatchTheReferenceDecoder) {
    for (const Media& media : {h264Aac(1), mpeg2Ac3(1)}) {
        SCOPED_TRACE(media.name);
        NexusSim_SetPresentImmediately(true);
        NexusSim_SetVideoSink(NexusSim_VideoSink_eMd5, file(media.name).toUtf8().constData());
        play(media);
        // A fatal failure inside play() returns from play() alone, so the test has to stop itself.
        if (HasFatalFailure())
            return;
        const QStringList expected = md5Column(
            TestSupport::runTool("ffmpeg", {"-v", "error", "-i", source, "-map", "0:v", "-f", "framemd5", "-"}));
        ASSERT_EQ(expected.size(), 25);
        // The wait below counts from here, because in the second round the pictures of the first
        // may already be in the counter.
        const unsigned before = NexusSim_PicturesPresented();
        writeAll();
        // The end of the media, as the player tells it once everything was written: the last pictures come out.
        ASSERT_TRUE(TestSupport::waitFor([&] { return video.done && audio.done; }, 20s));
        EXPECT_EQ(NEXUS_Playpump_PlayOut(video.playpump), NEXUS_SUCCESS);
        EXPECT_EQ(NEXUS_Playpump_PlayOut(audio.playpump), NEXUS_SUCCESS);
        ASSERT_TRUE(TestSupport::waitFor([&] { return NexusSim_PicturesPresented() - before >= 25u; }, 20s));
        // The play-out is only asked for: the sound decoder takes what the pump holds on its own thread, and a lane
        // closed before then takes the sound away undecoded.
        NEXUS_AudioDecoderStatus status{};
        EXPECT_TRUE(TestSupport::waitFor(
            [&] { return NexusAudio::instance()->status(&status) && status.framesDecoded > 0; }, 20s))
            << "no sound frame decoded";
        // Lanes close and the video decoder stops before the sink's file is read, so that nothing
        // is still being added to it.
        video.close();
        audio.close();
        NexusVideo::instance()->stop();
        // Comparing whole lists checks number and order as well: a lost, doubled or swapped
        // picture fails like a wrong one.
        EXPECT_EQ(md5Column(TestSupport::readFile(file(media.name))), expected);
        NexusAudio::instance()->stop();
    }
}

// Paused, the clock holds the pictures back and the writer waits on a full FIFO; the stop flag or a detach frees it.
TEST_F(DecodeTest, PauseHoldsPicturesAndWriterUntilReleased) {
    // Four seconds are 100 pictures: enough to see five of them and still have data left when the
    // FIFO is full.
    play(h264Aac(4));
    writeAll();
    ASSERT_TRUE(TestSupport::waitFor([] { return NexusSim_PicturesPresented() >= 5; }, 10s));
    ASSERT_TRUE(stc->setRate(0));
    const unsigned paused = NexusSim_PicturesPresented();
    // One picture more is allowed, as it may have been on its way when the clock stopped. When all
    // is well this wait takes its full 500 ms.
    EXPECT_FALSE(TestSupport::waitFor([&] { return NexusSim_PicturesPresented() > paused + 1; }, 500ms));
    // The usage is a percentage of the FIFO: 90 means about 29,500 of its 32,768 bytes.
    EXPECT_TRUE(TestSupport::waitFor([&] { return video.pipeline.bufferUsage() >= 90; }, 5s));
    EXPECT_FALSE(video.done.load());

    __atomic_store_n(&video.abortFlag, true, __ATOMIC_RELEASE);
    video.pipeline.resumeInjection();
    EXPECT_TRUE(TestSupport::waitFor([&] { return video.done.load(); }, 2s));
    // startWriting() assigns a new thread to this member, and assigning over one still joinable
    // ends the process.
    video.writer.join();

    // Once more, blocked again, and freed by a detach this time.
    video.done = false;
    video.abortFlag = false;
    video.startWriting(30000);
    EXPECT_FALSE(TestSupport::waitFor([&] { return video.done.load(); }, 200ms));
    // Once detached, the pipeline reports the remaining blocks as taken, so the loop reaches its
    // end without the stop flag.
    video.pipeline.setPlaypump(nullptr);
    EXPECT_TRUE(TestSupport::waitFor([&] { return video.done.load(); }, 2s));
    // Attached again with the same pump, whose FIFO was not emptied, before the clock runs on.
    video.pipeline.setPlaypump(video.playpump);

    ASSERT_TRUE(stc->setRate(1));
    EXPECT_TRUE(TestSupport::waitFor([&] { return NexusSim_PicturesPresented() > paused + 1; }, 5s));
}

TEST_F(DecodeTest, VolumeAndMuteReachTheAnalogueOutput) {
    NexusSim_SetPresentImmediately(true);
    NexusAudio* nexusAudio = NexusAudio::instance();
    // Comes before the volume, which is refused in pass-through.
    nexusAudio->enableDownmix(true, PlayerTypes::TranscodeDDPtoDD_Auto);
    ASSERT_TRUE(nexusAudio->setVolumeLevel(0.5f, PlayerTypes::AudioOutput_All));
    bool found = false;
    EXPECT_FLOAT_EQ(nexusAudio->getVolumeLevel(&found), 0.5f);
    EXPECT_TRUE(found);
    NexusSim_SetAudioSink(NexusSim_Part_eAudioDac, file("half.wav").toUtf8().constData());
    play(h264Aac(1));
    writeAll();
    ASSERT_TRUE(TestSupport::waitFor([&] { return audio.done.load(); }, 10s));
    NEXUS_AudioDecoderStatus status{};
    // An underflow after all was written means the decoder has used up its data, so half.wav has
    // the sound to its end. Before the writer was done it could have been a passing gap.
    ASSERT_TRUE(
        TestSupport::waitFor([&] { return nexusAudio->status(&status) && status.numUnderflows > 0; }, // played out
                             10s));
    nexusAudio->applyMuteSwitch(true);
    NexusSim_SetAudioSink(NexusSim_Part_eAudioDac, file("muted.wav").toUtf8().constData());
    // The second, muted run needs the same sound from its beginning, so decoder, pump and PID
    // channel are all set up anew.
    nexusAudio->stop();
    audio.close();
    audio.open(1, static_cast<unsigned char>(audio.packets[0][3]));
    NEXUS_AudioDecoderStartSettings settings;
    NEXUS_AudioDecoder_GetDefaultStartSettings(&settings);
    settings.codec = NEXUS_AudioCodec_eAac;
    settings.pidChannel = audio.pidChannel;
    ASSERT_TRUE(nexusAudio->start(&settings));
    audio.startWriting(5000);
    ASSERT_TRUE(TestSupport::waitFor([&] { return audio.done.load(); }, 10s));
    // Waits for a real amount of sound, so that the silence measured below is that of samples and
    // not of an empty file.
    ASSERT_TRUE(TestSupport::waitFor([&] { return QFile(file("muted.wav")).size() > 100000; }, 10s));
    nexusAudio->stop();

    const double reference = volumeDetect(source, "max_volume");
    // Halving the amplitude is 20 * log10(0.5) = -6.02 dB. Measuring against the source makes the
    // sine's own level drop out.
    EXPECT_NEAR(volumeDetect(file("half.wav"), "max_volume") - reference, -6.0, 0.3);
    // volumedetect works on 16-bit samples and reports full silence as about -91 dB.
    EXPECT_LE(volumeDetect(file("muted.wav"), "max_volume"), -90.0);
}

TEST_F(DecodeTest, Ac3PassThroughCarriesTheSourceBytes) {
    NexusSim_SetPresentImmediately(true);
    NexusAudio* nexusAudio = NexusAudio::instance();
    // The codec is set before the downmix, which is forced on for stereo codecs; play() then lays
    // the routes again with downmix off.
    nexusAudio->reconnectDecoders(NEXUS_AudioCodec_eAc3);
    nexusAudio->enableDownmix(false, PlayerTypes::TranscodeDDPtoDD_Auto);
    NexusSim_SetAudioSink(NexusSim_Part_eSpdifOutput, file("spdif.ac3").toUtf8().constData());
    play(mpeg2Ac3(1));
    NexusSim_AudioRoute route{};
    // Checked before any data is written: S/PDIF must have a single input, and that a compressed
    // one, or the byte comparison would mean little.
    ASSERT_EQ(NexusSim_AudioOutputInputs(NexusSim_Part_eSpdifOutput, &route, 1), 1u);
    EXPECT_EQ(route.type, NEXUS_AudioConnectorType_eCompressed);
    writeAll();
    const QByteArray expected = payloads(audio.packets);
    // Waits for at least the expected size; the comparison after it also fails on surplus bytes.
    ASSERT_TRUE(TestSupport::waitFor([&] { return QFile(file("spdif.ac3")).size() >= expected.size(); }, 10s));
    EXPECT_EQ(TestSupport::readFile(file("spdif.ac3")), expected);
}

// Dolby Digital Plus in pass-through: HDMI takes the stream as it came, S/PDIF (which cannot carry it) Dolby Digital.
TEST_F(DecodeTest, DolbyDigitalPlusPassThroughGivesSpdifDolbyDigital) {
    NexusSim_SetPresentImmediately(true);
    NexusAudio* nexusAudio = NexusAudio::instance();
    nexusAudio->reconnectDecoders(NEXUS_AudioCodec_eAc3Plus);
    nexusAudio->enableDownmix(false, PlayerTypes::TranscodeDDPtoDD_Auto);
    NexusSim_SetAudioSink(NexusSim_Part_eSpdifOutput, file("spdif.ac3").toUtf8().constData());
    NexusSim_SetAudioSink(NexusSim_Part_eHdmiOutput, file("hdmi.eac3").toUtf8().constData());
    play(makeMedia("mpeg2-eac3", {"-c:v", "mpeg2video", "-c:a", "eac3", "-b:a", "192k"}, 1, NEXUS_VideoCodec_eMpeg2,
                   NEXUS_AudioCodec_eAc3Plus));
    writeAll();
    const QByteArray expected = payloads(audio.packets);
    ASSERT_TRUE(TestSupport::waitFor([&] { return QFile(file("hdmi.eac3")).size() >= expected.size(); }, 10s));
    EXPECT_EQ(TestSupport::readFile(file("hdmi.eac3")), expected);
    // These bytes are a new encoding with no reference to compare with, so some output is enough
    // for ffprobe to name the codec.
    ASSERT_TRUE(TestSupport::waitFor([&] { return QFile(file("spdif.ac3")).size() > 0; }, 10s));
    const QByteArray probe = TestSupport::runTool(
        "ffprobe", {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", file("spdif.ac3")});
    EXPECT_EQ(probe.trimmed(), QByteArray("ac3"));
}

} // namespace
