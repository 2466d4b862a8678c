/*
 * Drives an injector whose data comes from a byte array, to test what the base class does for it:
 * the start handshake, stopping, stream statistics and the choice of tracks. start() leads to
 * internalStart, which starts a thread; thread_body announces itself with aboutToStart and then
 * waits until the test has attached the capturing pipeline and called decodersReady. From there
 * the array goes block by block into the video pipeline, where the tests compare it with the
 * source. The track tests never start the thread and only set tracks and wishes before they ask
 * for the choice.
 */
#include "injectors/injectorsoftware_p.h"
#include "support/capturingpipeline.h"
#include "support/wait.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

using namespace Kestrel;
using Kestrel::TestSupport::CapturingPipeline;
using Kestrel::TestSupport::waitFor;

namespace {

/// Hands a byte array to the video pipeline in blocks, after the usual start handshake.
class ArrayInjector : public InjectorSoftware {
public:
    ArrayInjector(QByteArray source, int blockSize)
        : InjectorSoftware(*new InjectorSoftwarePrivate, nullptr)
        , m_source(source)
        , m_blockSize(blockSize) {}
    // Stops here and not in a base destructor, because thread_body still reads m_source and
    // m_blockSize, which are gone by then.
    ~ArrayInjector() override { stop(); }

    // The cast is unchecked, so CapturingPipeline::install() has to run before the injector whose
    // pipeline is read here is built.
    CapturingPipeline* video() const { return static_cast<CapturingPipeline*>(videoPipeline()); }

    using InjectorSoftware::chooseAudioTrack;
    using InjectorSoftware::preferredSubtitlesPid;
    using InjectorSoftware::setTracks;

protected:
    bool internalStart(const QUrl&, double, quint16, quint16) override {
        setState(Initializing);
        return startThread();
    }
    bool internalStop() override {
        terminateThread();
        setState(Idle);
        return true;
    }
    void* thread_body() override {
        emitAboutToStart();
        // False means the wait ended without the go-ahead, as when stop() comes first; the thread
        // then leaves without injecting anything.
        if (!waitForLoopStart())
            return nullptr;
        QByteArray copy = m_source; // writable and unshared, as the pipelines want
        copy.detach();
        // The last block carries the rest: 100000 bytes in blocks of 4096 make 24 full blocks and
        // one of 1696. A stop request is seen between two blocks.
        for (int at = 0; at < copy.size() && !stopRequested(); at += m_blockSize) {
            BinaryBlock block{reinterpret_cast<unsigned char*>(copy.data()) + at,
                              std::uint32_t(qMin(m_blockSize, copy.size() - at))};
            injectVideoDataBlocks(&block, 1);
        }
        return nullptr;
    }

private:
    QByteArray m_source;
    int m_blockSize;
};

QByteArray pattern(int size) {
    QByteArray bytes(size, Qt::Uninitialized);
    // i * 7 alone repeats every 256 bytes, so all 4096-byte blocks would look alike and swapped
    // ones would go unnoticed. Adding i / 251 shifts them: byte 0 is 0 but byte 4096 is 16.
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i * 7 + i / 251);
    return bytes;
}

} // namespace

TEST(InjectorSoftware, DataFlowsOnlyAfterTheDecodersAreReady) {
    CapturingPipeline::install();
    const QByteArray source = pattern(100000);
    ArrayInjector injector(source, 4096);
    int aboutToStart = 0;
    // With the injector as context the slot runs in the injector's own thread, not in the
    // injecting one, so a plain int is enough.
    QObject::connect(&injector, &InjectorAbstract::aboutToStart, &injector, [&] { ++aboutToStart; });
    ASSERT_TRUE(injector.start(QUrl("test:"), 0.0, 0xFFFF, 0xFFFF));
    ASSERT_TRUE(waitFor([&] { return aboutToStart == 1; }));
    EXPECT_EQ(injector.currentState(), InjectorAbstract::Initializing);
    EXPECT_TRUE(injector.video()->data().isEmpty());

    injector.video()->attach();
    injector.decodersReady();
    EXPECT_EQ(injector.currentState(), InjectorAbstract::Working);
    ASSERT_TRUE(waitFor([&] { return injector.video()->data().size() == source.size(); }));
    EXPECT_EQ(injector.video()->data(), source);

    StreamStatistics statistics;
    ASSERT_TRUE(injector.acquireStreamStatistics(&statistics));
    EXPECT_EQ(statistics.videoInjectBitrate, source.size() * 8);
    EXPECT_FALSE(injector.acquireStreamStatistics(nullptr));
}

TEST(InjectorSoftware, StopReturnsPromptlyFromEveryWaitAndRepeats) {
    CapturingPipeline::install();
    // Stage 0 stops during the start handshake, stage 1 in a blocked write, stage 2 in such a
    // write after flushBuffers().
    for (int stage = 0; stage < 3; ++stage) {
        SCOPED_TRACE(stage);
        ArrayInjector injector(pattern(50000), 1000);
        int aboutToStart = 0;
        QObject::connect(&injector, &InjectorAbstract::aboutToStart, &injector, [&] { ++aboutToStart; });
        ASSERT_TRUE(injector.start(QUrl("test:"), 0.0, 0xFFFF, 0xFFFF));
        ASSERT_TRUE(waitFor([&] { return aboutToStart == 1; }));
        if (stage >= 1) { // blocked in a write for want of room
            // Room for three of the 1000-byte blocks, so the fourth one blocks; it is set before
            // attach so that no more can slip in.
            injector.video()->setRoom(3000);
            injector.video()->attach();
            injector.decodersReady();
            ASSERT_TRUE(waitFor([&] { return injector.video()->data().size() == 3000; }));
        }
        if (stage == 2)
            injector.flushBuffers();
        QElapsedTimer clock;
        clock.start();
        EXPECT_TRUE(injector.stop());
        EXPECT_TRUE(injector.stop());
        EXPECT_LT(clock.elapsed(), 2000);
        EXPECT_EQ(injector.currentState(), InjectorAbstract::Idle);
    }
}

TEST(InjectorSoftware, ThePreferencesChooseTheLanguagesOfSoundAndSubtitles) {
    auto track = [](quint16 pid, const char* language) {
        TrackInfo info;
        info.pid = pid;
        info.language = language;
        info.codecType = pid < 0x200 ? CodecType_Audio_AAC : CodecType_Subtitles_DVB;
        return info;
    };
    TracksInfoMap audio, subtitles;
    for (const TrackInfo& info : {track(0x101, "eng"), track(0x102, "fin")})
        audio.insert(info.pid, info);
    for (const TrackInfo& info : {track(0x201, "eng"), track(0x202, ""), track(0x203, "FIN"), track(0x204, "swe")})
        subtitles.insert(info.pid, info);
    // Sound and subtitles walk the same list separately: for swe, fin the sound has no swe and
    // takes fin at 0x102, while the subtitles find swe at 0x204.
    struct Row {
        QStringList languages;
        quint16 audio;
        quint16 subtitles;
    } rows[] = {
        {{"swe", "fin"}, 0x102, 0x204},
        {{"fin", "swe"}, 0x102, 0x203}, // case does not matter
        {{"spa"}, 0x101, TrackInfo::NoPid},
        {{}, 0x101, TrackInfo::NoPid}, // no wish: no subtitles, the first sound
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.languages.join(',').toStdString());
        ArrayInjector injector(QByteArray(), 1);
        injector.setTracks({}, audio, subtitles);
        InjectorPreferences preferences;
        preferences.audioLanguages = row.languages;
        preferences.subtitlesLanguages = row.languages;
        injector.setPreferences(preferences);
        injector.chooseAudioTrack();
        EXPECT_EQ(injector.currentAudioPid(), row.audio);
        EXPECT_EQ(injector.preferredSubtitlesPid(subtitles), row.subtitles);
    }
}

TEST(InjectorSoftware, ChoosesTheAudioTrackByWishLanguageAndCodec) {
    auto track = [](quint16 pid, const char* language, CodecType codec) {
        TrackInfo info;
        info.pid = pid;
        info.language = language;
        info.codecType = codec;
        return info;
    };
    TracksInfoMap tracks;
    for (const TrackInfo& info : {track(0x101, "eng", CodecType_Audio_MPEG1), track(0x102, "deu", CodecType_Audio_AC3),
                                  track(0x103, "deu", CodecType_Audio_AAC), track(0x104, "fra", CodecType_Audio_DTS)})
        tracks.insert(info.pid, info);

    // The wanted PID goes before the languages, and the languages before the codecs, which only
    // decide among tracks of one language or when no language fits: DTS is not supported in the
    // fra row, yet 0x104 is chosen.
    struct Row {
        const char* name;
        quint16 wanted;
        QStringList languages;
        QList<CodecType> supported;
        quint16 expected;
    } rows[] = {
        {"the wanted PID", 0x104, {"deu"}, {}, 0x104},
        {"first of the language", 0xFFFF, {"deu"}, {}, 0x102},
        {"first supported of the language", 0xFFFF, {"deu"}, {CodecType_Audio_AAC, CodecType_Audio_MPEG1}, 0x103},
        {"unsupported language match still wins", 0xFFFF, {"fra"}, {CodecType_Audio_MPEG1}, 0x104},
        {"languages in order", 0xFFFF, {"spa", "eng", "deu"}, {}, 0x101},
        {"no language match: first supported", 0xFFFF, {"spa"}, {CodecType_Audio_AC3}, 0x102},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ArrayInjector injector(QByteArray(), 1);
        injector.setTracks({}, tracks, {});
        injector.setPids(0xFFFF, row.wanted, 0xFFFF);
        injector.setPreferredAudioLanguages(row.languages);
        injector.setSupportedAudioCodecs(row.supported);
        injector.chooseAudioTrack();
        EXPECT_EQ(injector.currentAudioPid(), row.expected);
    }
}
