/*
 * Drives the player engine from play to stop and checks the states, events and requests that come
 * out. In most of the tests the source is a scripted injector: the request's URL carries a script
 * number, the factory registered in `SetUp` builds the injector from it, and `s_last` lets the
 * test act as the source while `onVideoEvent` plays the decoder's part. Failures and state changes
 * can come after `play()` has returned, so the tests wait for them and then compare the order in
 * which they were logged. A second group plays small generated files to exercise the real path,
 * including threads and descriptors. Settings, power, outputs and the injector table are shared by
 * the process, so a value set in one test can be seen by the next.
 */
#include "injectors/injectorabstract_p.h"
#include "kestrel/outputs.h"
#include "kestrel/persistentenv.h"
#include "kestrel/player.h"
#include "kestrel/power.h"
#include "kestrel/settings.h"
#include "kestrel/urlcreatordelegate.h"
#include "platform/nexusplatform.h"
#include "player/injectorchoice.h"
#include "player/playerimpl.h"
#include "settings/casclients.h"
#include "support/capturingpipeline.h"
#include "support/media.h"
#include "support/wait.h"

#include <QAuthenticator>
#include <QBuffer>
#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QRandomGenerator>

#include <QUrlQuery>
#include <gtest/gtest.h>

using namespace Kestrel;
using namespace Kestrel::PlayerTypes;
using Kestrel::TestSupport::waitFor;

namespace {

/// An injector the test drives by hand: it does what `script` says when started.
class ScriptedInjector : public InjectorAbstract {
public:
    // The numeric values travel in the URL as `script=N`, and one test writes `script=0` by hand,
    // so FindStreams has to stay first. A URL without the item also gives 0, because `toInt()` of
    // an empty text is 0.
    enum Script { FindStreams, RefuseStart, FailLater, TerminateNotFound, StaySilent };

    ScriptedInjector(Script script, QObject* parent)
        : InjectorAbstract(*new InjectorAbstractPrivate, parent)
        , m_script(script) {}
    // The count is static so that a test can still read it once the injector itself is gone.
    ~ScriptedInjector() override { ++s_destroyed; }

    void finishMedia() { emit endOfMediaReached(sessionId(), true); }
    void fillBuffer() { emit bufferIsFull(); }
    bool limitAdaptiveStreamingBitrates(int minimum, int maximum) override {
        limits = {minimum, maximum};
        return true;
    }
    // Takes ownership: the name and password are copied out and the object is deleted, so it must
    // come from `new` and the caller must not use it afterwards.
    void setAuthData(QAuthenticator* authenticator) override {
        user = authenticator->user();
        password = authenticator->password();
        delete authenticator;
    }
    void reportDecoderBuffer(SwitchReason reason) override { switchReasons << int(reason); }
    bool isLiveStreamed() const override { return live; }
    // Accepting a speed only records it. Nothing changes pace until the test answers with
    // `playAt()`, which lets a test look at the time between request and answer. A refused speed
    // is not recorded.
    bool requestSpeed(double speed) override {
        if (busyLooks > 0)
            return false;
        speedRequests << speed;
        return true;
    }
    /// While `busyLooks` is above 0 the source carries out a command of its own: it refuses the pace, and each look
    /// at the command counts one down, the last one seeing the command end.
    bool commandPending() const override {
        // With `busyLooks` at 1, the first call returns true and leaves 0, so the next call
        // returns false and `requestSpeed()` accepts again.
        if (busyLooks <= 0)
            return false;
        --busyLooks;
        return true;
    }
    // Mutable because the const `commandPending()` counts it down.
    mutable int busyLooks = 0;
    /// Answers a speed request as the stream took it.
    void playAt(double speed) {
        // The scale is set before the signal, so that a slot reading it on the signal finds the
        // new pace.
        d_ptr->scale = speed;
        emit commandFinished(InjectorCommand_UpdateSource);
    }
    bool live = false;
    QList<double> speedRequests;
    QPair<int, int> limits{0, 0};
    QList<int> switchReasons; ///< the decoder hints an adaptive source is given, in order
    QString user;
    QString password;
    // Grows over the whole test run, so tests compare it with an earlier reading and not with a
    // fixed number.
    static int s_destroyed;
    int decodersReadyCalls = 0;

protected:
    // Signals are emitted from inside the start call, before it has returned a result. FailLater
    // therefore reports its failure and still returns true, while StaySilent returns true and
    // leaves the engine's start time-out as the only thing that can end the wait.
    bool internalStart(const QUrl& url, double, quint16, quint16) override {
        d_ptr->url = url;
        setState(Initializing);
        switch (m_script) {
        case FindStreams:
            emit aboutToStart();
            return true;
        case RefuseStart:
            return false;
        case FailLater:
            emit failedToStart();
            return true;
        case TerminateNotFound:
            // Must be in place before the signal: the "media not found" row expects this value to
            // come out as Error_MediaNotFound instead of the general start failure.
            d_ptr->lastError = 2;
            emit connectionTerminated();
            return true;
        case StaySilent:
            return true;
        }
        // Reached when the URL carries a number outside the enum, which the cast in the factory
        // lets through.
        return true;
    }
    bool internalStop() override {
        setState(Idle);
        return true;
    }
    void decodersReady() override { ++decodersReadyCalls; }

private:
    Script m_script;
};

int ScriptedInjector::s_destroyed = 0;

/// Records what the engine says, in order.
struct Recorder {
    // Both signals write to one list, so the order between a state and an event can be checked
    // too. The lambdas hold `this`, so a recorder must stay where it was made; the tests declare
    // it after the engine, which makes it go first.
    explicit Recorder(PlayerImpl& engine) {
        QObject::connect(&engine, &PlayerImpl::stateChanged, &context,
                         [this](State s) { log << QString("state:%1").arg(stateName(s)); });
        QObject::connect(&engine, &PlayerImpl::event, &context,
                         [this](Event e, int v) { log << QString("event:%1:%2").arg(eventName(e)).arg(v); });
    }
    QObject context; ///< ends the connections with the recorder
    QStringList log;
};

class PlayerEngine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720)); // as after the application's init
        InjectorChoice::add(
            "test", [](const PlayArgs& args, const InjectorChoice::Credentials&, QObject* parent) -> InjectorAbstract* {
                // The script is read from the URL the engine hands to the factory, not from the
                // one the test asked for, so a rewritten URL changes the script as well.
                const auto script = ScriptedInjector::Script(QUrlQuery(args.url).queryItemValue("script").toInt());
                auto* injector = new ScriptedInjector(script, parent);
                s_last = injector;
                return injector;
            });
    }
    // Undoes `SetUp` in reverse order, so the factory is gone before the platform is.
    void TearDown() override {
        InjectorChoice::remove("test");
        NexusPlatform::instance()->term();
    }

    static PlayArgs args(ScriptedInjector::Script script) {
        PlayArgs a;
        a.url = QUrl(QString("test://stream?script=%1").arg(int(script)));
        return a;
    }
    // Not an owner. It points at the injector made last and is replaced by the next `play()`;
    // after a failed start the engine has destroyed that injector and the pointer must not be
    // followed.
    static ScriptedInjector* s_last;
};

ScriptedInjector* PlayerEngine::s_last = nullptr;

} // namespace

// The source's streams bring the engine to Started, but only the decoder's DecodingStarted brings
// it to Playing.
TEST_F(PlayerEngine, StatesAndEventsComeInOrderFromPlayToStop) {
    PlayerImpl engine;
    Recorder recorder(engine);
    ASSERT_TRUE(engine.play(args(ScriptedInjector::FindStreams)));
    const uint session = engine.sessionId();
    EXPECT_NE(session, 0u);
    ASSERT_TRUE(waitFor([&] { return engine.state() == Started; }));
    EXPECT_EQ(s_last->decodersReadyCalls, 1);

    engine.onVideoEvent(VideoEvent(VideoEvent::DecodingStarted));
    EXPECT_EQ(engine.state(), Playing);
    engine.stop();
    // The new state is logged before the event that caused it, so Playing stands before
    // DecodingStarted. At the stop it is the other way round: AboutToStop comes while the engine
    // has yet to become Idle.
    EXPECT_EQ(recorder.log, QStringList({"state:Starting", "state:Started", "event:TracksUpdated:0", "state:Playing",
                                         "event:DecodingStarted:0", "event:AboutToStop:0", "state:Idle"}));

    ASSERT_TRUE(engine.play(args(ScriptedInjector::FindStreams)));
    EXPECT_NE(engine.sessionId(), session) << "every request has a new session id";
}

// Four ways for a start to fail must look alike from outside: Starting, Idle, then one error
// event, with the injector destroyed.
TEST_F(PlayerEngine, EveryFailedStartEndsInIdleAndTheErrorEvent) {
    struct Row {
        const char* name;
        ScriptedInjector::Script script;
        // The long value keeps the timer from being what ends the first three rows. In the last
        // row nothing else would end the start, so it is set to 100 ms.
        int timeoutMs;
        ErrorCode code;
    } rows[] = {
        {"start returned false", ScriptedInjector::RefuseStart, 20000, Error_StartFailed},
        {"failedToStart", ScriptedInjector::FailLater, 20000, Error_StartFailed},
        {"media not found", ScriptedInjector::TerminateNotFound, 20000, Error_MediaNotFound},
        {"start time-out", ScriptedInjector::StaySilent, 100, Error_StartFailed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PlayerImpl engine;
        engine.setStartTimeout(row.timeoutMs);
        Recorder recorder(engine);
        const int destroyedBefore = ScriptedInjector::s_destroyed;
        ASSERT_TRUE(engine.play(args(row.script)));
        EXPECT_EQ(recorder.log, QStringList({"state:Starting"})) << "the failure comes after play() has returned";
        const QString error = QString("event:Error:%1").arg(int(row.code));
        ASSERT_TRUE(waitFor([&] { return recorder.log.contains(error); }));
        // The whole log is compared, so a second error or a stray state fails the test. Idle comes
        // first, which means that a listener to the error finds the engine ready for another
        // request.
        EXPECT_EQ(recorder.log, QStringList({"state:Starting", "state:Idle", error}));
        EXPECT_EQ(ScriptedInjector::s_destroyed, destroyedBefore + 1);
        EXPECT_EQ(engine.injector(), nullptr);
    }
}

TEST_F(PlayerEngine, RefusesWhatItCannotPlay) {
    PlayerImpl engine;
    PlayArgs pip = args(ScriptedInjector::FindStreams);
    pip.playerType = PictureInPicturePlayer;
    PlayArgs dvb;
    dvb.url = QUrl("dvb://t?frequency=1");
    // One request has no URL set, one asks for the picture-in-picture player, and one has a `dvb`
    // scheme. A refusal must leave the engine in Idle, without passing through an error.
    for (const PlayArgs& request : {PlayArgs(), pip, dvb}) {
        EXPECT_FALSE(engine.play(request));
        EXPECT_EQ(engine.state(), Idle);
    }
}

TEST_F(PlayerEngine, EndOfMediaComesOnceAfterTheDecodersPlayedOut) {
    PlayerImpl engine;
    Recorder recorder(engine);
    ASSERT_TRUE(engine.play(args(ScriptedInjector::FindStreams)));
    ASSERT_TRUE(waitFor([&] { return engine.state() == Started; }));
    engine.onVideoEvent(VideoEvent(VideoEvent::DecodingStarted));
    s_last->finishMedia();
    s_last->finishMedia();
    ASSERT_TRUE(waitFor([&] { return recorder.log.contains("event:EndOfMedia:0"); }));
    // This wait is meant to run out: it gives a second EndOfMedia 200 ms to turn up, since the
    // source told the end twice.
    ASSERT_FALSE(waitFor([&] { return recorder.log.count("event:EndOfMedia:0") > 1; }, std::chrono::milliseconds(200)));
}

// Fast forward that catches up with a live stream goes on at normal speed: the injector tells the end on every
// turn until then, the player asks once and tells the application of no end. Slow play or a recording ends.
TEST_F(PlayerEngine, FastForwardAtTheLiveEdgeGoesOnAtNormalSpeed) {
    PlayerImpl engine;
    Recorder recorder(engine);
    ASSERT_TRUE(engine.play(args(ScriptedInjector::FindStreams)));
    ASSERT_TRUE(waitFor([&] { return engine.state() == Started; }));
    engine.onVideoEvent(VideoEvent(VideoEvent::DecodingStarted));
    s_last->live = true;
    // The source reports pace 8 by itself, with no request from the engine, and the engine takes
    // Trick from the reported scale. `speedRequests` therefore stays empty until the live edge is
    // reached.
    s_last->playAt(8.0);
    ASSERT_TRUE(waitFor([&] { return engine.state() == Trick; }));
    s_last->finishMedia();
    s_last->finishMedia();
    ASSERT_TRUE(waitFor([&] { return s_last->speedRequests.size() == 1; }));
    // One more turn of the event loop, so that a second request caused by the second end report
    // would be in the list before it is compared.
    QCoreApplication::processEvents();
    EXPECT_EQ(s_last->speedRequests, QList<double>{1.0}) << "asked once";
    // The injector only noted the request for 1.0, so the test has to answer it before the engine
    // can leave Trick.
    s_last->playAt(1.0);
    ASSERT_TRUE(waitFor([&] { return engine.state() == Playing; }));
    EXPECT_FALSE(recorder.log.contains("event:EndOfMedia:0"));

    s_last->live = false; // the same at the end of a recording is the end
    s_last->playAt(8.0);
    ASSERT_TRUE(waitFor([&] { return engine.state() == Trick; }));
    s_last->finishMedia();
    ASSERT_TRUE(waitFor([&] { return recorder.log.contains("event:EndOfMedia:0"); }));
    // The one entry is the 1.0 from the live part above; the end of the recording has added no
    // request.
    EXPECT_EQ(s_last->speedRequests.size(), 1);
    engine.stop();
}

// A source busy with a command refuses a pause, and the command ends between the player's looks at it: the pause
// waits for the news of the command's end, and is asked for again then, instead of being refused for good.
TEST_F(PlayerEngine, AControlRefusedForACommandThatEndsMeanwhileWaitsForItsEnd) {
    PlayerImpl engine;
    ASSERT_TRUE(engine.play(args(ScriptedInjector::FindStreams)));
    ASSERT_TRUE(waitFor([&] { return engine.state() == Started; }));
    engine.onVideoEvent(VideoEvent(VideoEvent::DecodingStarted));
    s_last->playAt(1.0);
    ASSERT_TRUE(waitFor([&] { return engine.state() == Playing; }));
    // With 1, a pace is refused while the count stands, and the first look at the command brings
    // the count to 0. A later look then finds no command, although its end has not been signalled
    // yet.
    s_last->busyLooks = 1;
    EXPECT_TRUE(engine.pause()) << "refused for good";
    s_last->playAt(1.0); // the command's end, as the source tells it
    // A pause reaches the source as a request for speed 0, and it can only be in the list if it
    // was asked again after the refusal.
    EXPECT_TRUE(waitFor([&] { return s_last->speedRequests.contains(0.0); })) << "not asked again at the command's end";
    engine.stop();
}

namespace {

PlayArgs fileArgs(const QString& path) {
    PlayArgs args;
    args.url = QUrl::fromLocalFile(path);
    return args;
}

int countEntries(const char* dir) {
    // The entries of `/proc/self/fd` are links, and those to pipes or sockets lead to no file;
    // without `QDir::System` they would be left out of the count. Reading the directory opens a
    // descriptor too, but it does so in each call and cancels out in a comparison.
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size();
}

} // namespace

TEST(PlayerEngineWithFiles, PlaysATransportStreamFileToItsEnd) {
    // Declared before the engine, so that it is still there while the engine is being destroyed.
    TestSupport::ScopedCapture capture;
    const QString path = TestSupport::makeMedia(
        "engine-h264-aac.ts", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=1", "-f", "lavfi", "-i",
                               "sine=duration=1", "-c:v", "libx264", "-c:a", "aac", "-f", "mpegts"});
    ASSERT_FALSE(path.isEmpty());
    PlayerImpl engine;
    Recorder recorder(engine);
    ASSERT_TRUE(engine.play(fileArgs(path)));
    ASSERT_TRUE(waitFor([&] { return recorder.log.contains("event:EndOfMedia:0"); }));
    // Only the first three entries are fixed; what comes between them and the end of the media is
    // left open.
    EXPECT_EQ(recorder.log.mid(0, 3), QStringList({"state:Starting", "state:Started", "event:TracksUpdated:0"}));
    EXPECT_EQ(engine.audioTracks().size(), 1);
}

TEST(PlayerEngineWithFiles, PlayAndStopAtRandomMomentsLeaksNothing) {
    TestSupport::ScopedCapture capture;
    const QString path = TestSupport::makeMedia(
        "engine-mpeg2-mp2.ts", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=1", "-f", "lavfi", "-i",
                                "sine=duration=1", "-c:v", "mpeg2video", "-c:a", "mp2", "-f", "mpegts"});
    ASSERT_FALSE(path.isEmpty());
    PlayerImpl engine;
    ASSERT_TRUE(engine.play(fileArgs(path))); // the first round makes the services
    engine.stop();
    // The baseline is taken after one full round, so threads and descriptors that stay open for
    // reuse are not counted as leaks.
    const int threads = countEntries("/proc/self/task");
    const int descriptors = countEntries("/proc/self/fd");
    // The fixed seed gives the same series of waits in each run, so a failing cycle can be
    // repeated.
    QRandomGenerator random(42);
    for (int cycle = 0; cycle < 200; ++cycle) {
        ASSERT_TRUE(engine.play(fileArgs(path)));
        // From 0 to 2999 microseconds, so that the stop falls at different stages of the start,
        // sometimes before any event has been handled.
        const int waitUs = int(random.bounded(3000));
        QElapsedTimer clock;
        clock.start();
        // Turns the event loop instead of sleeping, because the start would make no progress in
        // this thread during a sleep. The clock gives nanoseconds, hence the division by 1000.
        while (clock.nsecsElapsed() / 1000 < waitUs)
            QCoreApplication::processEvents();
        engine.stop();
        ASSERT_EQ(engine.state(), Idle);
    }
    QCoreApplication::processEvents();
    // A thread may end a little after the stop, so the count is waited for, and fewer than at the
    // baseline is fine. The descriptors are compared afterwards and must match exactly.
    EXPECT_TRUE(waitFor([&] { return countEntries("/proc/self/task") <= threads; }));
    EXPECT_EQ(countEntries("/proc/self/fd"), descriptors);
}

TEST_F(PlayerEngine, RefusesInStandbyAndPremiumContentTheOutputsForbid) {
    PlayerImpl engine;
    Power::instance()->changePowerProfile(Power::Standby);
    EXPECT_FALSE(engine.play(args(ScriptedInjector::FindStreams)));
    // The profile belongs to the whole process; left in standby, it would have the plays below
    // refused as well.
    Power::instance()->changePowerProfile(Power::Active);

    PlayArgs premium = args(ScriptedInjector::FindStreams);
    premium.premium = true;
    Outputs::instance()->setContentProtectionState(OutputsTypes::ContentProtectionOn); // and no HDMI receiver
    ASSERT_FALSE(Outputs::instance()->canPlaybackPremiumContent());
    EXPECT_FALSE(engine.play(premium));
    // The refused request must leave no premium mark on an engine that plays nothing.
    EXPECT_FALSE(engine.isPlayingPremiumContent());
    Outputs::instance()->setContentProtectionState(OutputsTypes::ContentProtectionOff);
    bool premiumAtStarting = false;
    // The queued connection delivers Starting on a later turn of the event loop, after `play()`
    // has returned. The premium mark must therefore last beyond the call, and not just be set
    // while the signal is emitted.
    QObject::connect(
        &engine, &PlayerImpl::stateChanged, &engine,
        [&](State state) {
            if (state == Starting)
                premiumAtStarting = engine.isPlayingPremiumContent();
        },
        Qt::QueuedConnection);
    ASSERT_TRUE(engine.play(premium));
    ASSERT_TRUE(waitFor([&] { return premiumAtStarting; }));
    engine.stop();
    EXPECT_FALSE(engine.isPlayingPremiumContent());
    EXPECT_EQ(engine.state(), Idle);
}

// The inner scope destroys the first object, so the second can only know the values from where
// they were stored.
TEST(PlayerAudioSettings, TheWishIsKeptAcrossRestartsAndChecked) {
    {
        PlayerAudioSettings settings;
        EXPECT_FLOAT_EQ(settings.volume(AudioOutput_All), 1.0f);
        EXPECT_FALSE(settings.isMuted());
        EXPECT_TRUE(settings.setVolume(0.25f, AudioOutput_DAC));
        // The outputs are flags: this one call sets 0.5 for both HDMI and SPDIF and leaves the
        // 0.25 of the DAC alone.
        EXPECT_TRUE(settings.setVolume(0.5f, AudioOutput_HDMI | AudioOutput_SPDIF));
        // A volume outside 0 to 1 is refused and not clamped. The checks after the restart also
        // show that neither refused value replaced a stored one.
        EXPECT_FALSE(settings.setVolume(1.5f, AudioOutput_All));
        EXPECT_FALSE(settings.setVolume(-0.1f, AudioOutput_All));
        settings.setMute(true);
    }
    PlayerAudioSettings restarted;
    EXPECT_FLOAT_EQ(restarted.volume(AudioOutput_DAC), 0.25f);
    EXPECT_FLOAT_EQ(restarted.volume(AudioOutput_HDMI), 0.5f);
    EXPECT_FLOAT_EQ(restarted.volume(AudioOutput_SPDIF), 0.5f);
    EXPECT_TRUE(restarted.isMuted());
    // Each output has a key of its own ending in its name, and the value is stored as plain text.
    EXPECT_EQ(get_persistent_env("player.audio.volume.DAC"), "0.25");
}

// The request asks for the silent script and the hook answers with one that finds streams, so
// reaching Started proves that the injector was made from the rewritten URL.
TEST_F(PlayerEngine, TheUrlHookRewritesWhatIsPlayed) {
    struct Rewriter : UrlCreatorDelegate {
        QUrl rewriteUrl(const QUrl& url) override {
            seen = url;
            return QUrl(QString("test://rewritten?script=%1").arg(int(ScriptedInjector::FindStreams)));
        }
        QUrl seen;
    } rewriter;
    UrlCreatorDelegate::registerDelegate(&rewriter);
    PlayerImpl engine;
    ASSERT_TRUE(engine.play(args(ScriptedInjector::StaySilent)));
    // The hook is needed only during `play()`. It is a local object, so it has to be unregistered
    // before the test ends.
    UrlCreatorDelegate::registerDelegate(nullptr);
    EXPECT_EQ(rewriter.seen, args(ScriptedInjector::StaySilent).url);
    EXPECT_EQ(engine.url().host(), "rewritten");
    EXPECT_TRUE(waitFor([&] { return engine.state() == Started; }));
}

TEST(PlayerFacade, SendsTheStatisticsAsOneRecord) {
    TestSupport::ScopedCapture capture;
    const QString path =
        TestSupport::makeMedia("facade-mpeg2.ts", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=1", "-c:v",
                                                   "mpeg2video", "-f", "mpegts"});
    ASSERT_FALSE(path.isEmpty());
    Player* player = Player::instance();
    QBuffer idle;
    idle.open(QIODevice::WriteOnly);
    // With nothing playing there is no record to send, and the call says so.
    EXPECT_FALSE(player->sendRawStats(&idle));
    ASSERT_TRUE(player->play(QUrl::fromLocalFile(path)));
    ASSERT_TRUE(waitFor([&] { return player->state() == Started; }));
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    ASSERT_TRUE(player->sendRawStats(&buffer));
    buffer.seek(0);
    QDataStream in(&buffer);
    // The first three start with values that differ from the expected ones, so a read that stored
    // nothing could not pass.
    qint32 source = 0;
    bool playing = true;
    bool paused = true;
    // The record is one qint32, two bools and ten qint64, which makes 4 + 2 + 80 = 86 bytes in a
    // QDataStream. A field added by the sender has to be added here as well.
    qint64 numbers[10] = {};
    in >> source >> playing >> paused;
    for (qint64& number : numbers)
        in >> number;
    EXPECT_EQ(in.status(), QDataStream::Ok);
    // An Ok status shows that the record was not too short; being at the end shows that it was not
    // longer either.
    EXPECT_TRUE(buffer.atEnd());
    EXPECT_EQ(source, 6); // a file
    EXPECT_FALSE(playing || paused);
    EXPECT_EQ(numbers[9], qint64(player->sessionId()));
    player->stop();
    // The player is shared by the process and would otherwise outlive `capture`, which goes at the
    // end of this test.
    Player::destroyInstance();
}

TEST_F(PlayerEngine, LimitsAndCredentialsReachEveryNewInjector) {
    PlayerImpl engine;
    engine.setBitrateLimits(500000, 0);
    engine.setCredentials("viewer", "secret");
    ASSERT_TRUE(engine.play(args(ScriptedInjector::FindStreams)));
    // A maximum of 0 reaches the injector as -1, while the minimum of 500000 passes unchanged.
    EXPECT_EQ(s_last->limits, qMakePair(500000, -1));
    EXPECT_EQ(s_last->user, "viewer");
    EXPECT_EQ(s_last->password, "secret");
    engine.setBitrateLimits(-1, 2000000); // a change reaches the running one
    EXPECT_EQ(s_last->limits, qMakePair(-1, 2000000));
    engine.setCredentials(QString(), QString());
    // The play makes a new injector, whose user must be empty: cleared credentials are not carried
    // over from the one before.
    ASSERT_TRUE(engine.play(args(ScriptedInjector::FindStreams)));
    EXPECT_TRUE(s_last->user.isEmpty());
}

TEST_F(PlayerEngine, TheSettingsOfTheMomentReachEachNewInjector) {
    Settings* settings = Settings::instance();
    settings->setPreferredAudioLanguage("fra");
    settings->setPreferredAudioLanguageList({"deu", "FRA", "eng"});
    settings->setPreferredSubtitlesLanguageList({"nld"});
    settings->setValue("injector.cas.stream_key_get_timeout_msec", 2500);
    PlayerImpl engine;
    ASSERT_TRUE(engine.play(args(ScriptedInjector::FindStreams)));
    InjectorPreferences got = s_last->preferences();
    // The single preferred language comes first and the list follows without repeating it. The
    // comparison ignores case, so "FRA" is dropped as the same as "fra", leaving fra, deu, eng.
    EXPECT_EQ(got.audioLanguages, QStringList({"fra", "deu", "eng"}));
    EXPECT_EQ(got.subtitlesLanguages, QStringList({"nld"}));
    EXPECT_EQ(got.streamKeyTimeoutMs, 2500);
    EXPECT_EQ(got.demuxMode, Settings::SoftwareDemux);

    settings->setPreferredSubtitlesLanguage("swe");
    settings->setValue("injector.cas.stream_key_get_timeout_msec", -1);
    // Preferences are taken at each `play()`, so the changes above are looked for in the new
    // injector. "swe" now stands before the "nld" of the list, and the -1 is passed on as it is.
    ASSERT_TRUE(engine.play(args(ScriptedInjector::FindStreams)));
    got = s_last->preferences();
    EXPECT_EQ(got.subtitlesLanguages, QStringList({"swe", "nld"}));
    EXPECT_EQ(got.streamKeyTimeoutMs, -1);
    engine.stop();
}

TEST_F(PlayerEngine, AMulticastUrlMayChooseItsDemultiplexing) {
    // The scripted factory takes the place of the one registered for `udp`, so no multicast stream
    // is needed. It fixes the script, because these URLs carry no number for it.
    InjectorChoice::remove("udp");
    InjectorChoice::add("udp",
                        [](const PlayArgs&, const InjectorChoice::Credentials&, QObject* parent) -> InjectorAbstract* {
                            return s_last = new ScriptedInjector(ScriptedInjector::FindStreams, parent);
                        });
    // For a multicast URL `demux=1` means hardware and `demux=0` software, whatever the setting
    // says. Any other value in the rows leaves the setting in force, as does a URL with another
    // scheme.
    struct Row {
        Settings::DemuxMode setting;
        const char* url;
        Settings::DemuxMode expected;
    };
    const Row rows[] = {
        {Settings::SoftwareDemux, "udp://239.1.1.1:1234", Settings::SoftwareDemux},
        {Settings::HardwareDemux, "udp://239.1.1.1:1234", Settings::HardwareDemux},
        {Settings::SoftwareDemux, "udp://239.1.1.1:1234?demux=1", Settings::HardwareDemux},
        {Settings::HardwareDemux, "udp://239.1.1.1:1234?demux=0", Settings::SoftwareDemux},
        {Settings::HardwareDemux, "udp://239.1.1.1:1234?demux=fast", Settings::HardwareDemux}, // ignored
        {Settings::SoftwareDemux, "test://stream?script=0&demux=1", Settings::SoftwareDemux},  // not multicast
    };
    PlayerImpl engine;
    for (const Row& row : rows) {
        // Must come before `play()`, where the mode is settled for the new injector.
        Settings::instance()->setPreferedDemuxMode(row.setting);
        PlayArgs request;
        request.url = QUrl(row.url);
        ASSERT_TRUE(engine.play(request)) << row.url;
        EXPECT_EQ(s_last->preferences().demuxMode, row.expected) << row.url << int(row.setting);
    }
    engine.stop();
}

TEST_F(PlayerEngine, ADecoderRunningDryBuffersUntilPicturesMoveNotOnTheSourcesWord) {
    PlayerImpl engine;
    Recorder recorder(engine);
    ASSERT_TRUE(engine.play(args(ScriptedInjector::FindStreams)));
    ASSERT_TRUE(waitFor([&] { return engine.state() == Started; }));
    engine.onVideoEvent(VideoEvent(VideoEvent::BufferEmpty)); // before playback began: expected
    engine.onVideoEvent(VideoEvent(VideoEvent::DecodingStarted));
    s_last->fillBuffer(); // not buffering: nothing to finish
    engine.onVideoEvent(VideoEvent(VideoEvent::BufferEmpty));
    // The decoder may repeat its report while it is dry; the repeat must start no second buffering
    // and send the source no second hint.
    engine.onVideoEvent(VideoEvent(VideoEvent::BufferEmpty));
    ASSERT_TRUE(waitFor([&] { return recorder.log.contains("event:BufferingStarted:0"); }));
    EXPECT_EQ(s_last->switchReasons, QList<int>{InjectorAbstract::SwitchReason_DecoderBufferEmpty})
        << "the source hears once, when the buffering begins, so that it can tell when enough has come";

    // The source says it has gathered enough, but no picture moves: the buffering goes on.
    s_last->fillBuffer();
    // Expected to run out after 300 ms. BufferingFinished here would mean that the source's word
    // alone had ended the buffering.
    EXPECT_FALSE(
        waitFor([&] { return recorder.log.contains("event:BufferingFinished:0"); }, std::chrono::milliseconds(300)))
        << "BufferingFinished on the source's word, with nothing played";

    // The media ends: the buffering ends with it, and the play-out drains no new one.
    s_last->finishMedia();
    ASSERT_TRUE(waitFor([&] { return recorder.log.contains("event:BufferingFinished:0"); }));
    engine.onVideoEvent(VideoEvent(VideoEvent::BufferEmpty));
    EXPECT_EQ(recorder.log.count("event:BufferingStarted:0"), 1);
    EXPECT_EQ(recorder.log.count("event:BufferingFinished:0"), 1);
    // The report sent before DecodingStarted has left no trace, so the buffering stands after the
    // start of decoding in the log.
    EXPECT_LT(recorder.log.indexOf("event:DecodingStarted:0"), recorder.log.indexOf("event:BufferingStarted:0"));

    // The video decoder's fill reports go to the source as they come.
    engine.onVideoEvent(VideoEvent(VideoEvent::BufferLow));
    engine.onVideoEvent(VideoEvent(VideoEvent::BufferHigh));
    // The BufferEmpty sent after the end of the media has added nothing: the list goes from the
    // first hint straight to the two fill reports.
    EXPECT_EQ(s_last->switchReasons, (QList<int>{InjectorAbstract::SwitchReason_DecoderBufferEmpty,
                                                 InjectorAbstract::SwitchReason_VideoBufferLow,
                                                 InjectorAbstract::SwitchReason_VideoBufferHigh}));
    engine.stop();
}

namespace {

// A Widevine client that records the parameters of each start.
class RecordingCasClients : public CasClients {
public:
    // Accepts each type of client but records only Widevine, so the number of entries is the
    // number of Widevine starts.
    bool init(Settings::CasType type, const QMap<QString, QVariant>& params) override {
        if (type == Settings::CasWidevine)
            starts << params;
        return true;
    }
    void term(Settings::CasType) override {}
    QObject* secureMedia() override { return nullptr; }
    quint16 secureMediaHttpPort() override { return 0; }
    // Takes ownership of the delegate and deletes it at once, as it has no use for it here.
    void setWidevineDelegate(Settings::CasDelegate* delegate) override { delete delegate; }
    void clearPersistentStorage() override {}
    QList<QMap<QString, QVariant>> starts;
};

} // namespace

TEST_F(PlayerEngine, TheWidevineClientLearnsTheContentBeingPlayed) {
    RecordingCasClients clients;
    setCasClients(&clients);
    PlayerImpl engine;
    ASSERT_TRUE(engine.play(args(ScriptedInjector::FindStreams)));
    EXPECT_TRUE(clients.starts.isEmpty()) << "a client the application did not start is left alone";

    ASSERT_TRUE(Settings::instance()->initCas(Settings::CasWidevine, {{"-url", "http://127.0.0.1/licence"}}));
    ASSERT_TRUE(engine.play(args(ScriptedInjector::FindStreams)));
    // The silent source never gets as far as Started, yet its URL is expected right after
    // `play()`: the client is told during the call, not once streams are found.
    ASSERT_TRUE(engine.play(args(ScriptedInjector::StaySilent)));
    // `initCas` gives the first entry and the two plays one each. Entry 1 still has the
    // application's "-url", so the content URL is added to its parameters and does not replace
    // them.
    ASSERT_EQ(clients.starts.size(), 3);
    EXPECT_EQ(clients.starts[1].value("-url").toString(), "http://127.0.0.1/licence");
    EXPECT_EQ(clients.starts[1].value("-content-url").toUrl(), args(ScriptedInjector::FindStreams).url);
    EXPECT_EQ(clients.starts[2].value("-content-url").toUrl(), args(ScriptedInjector::StaySilent).url);

    // The application's own content URL stands.
    ASSERT_TRUE(Settings::instance()->initCas(Settings::CasWidevine, {{"-content-url", "http://127.0.0.1/c"}}));
    ASSERT_TRUE(engine.play(args(ScriptedInjector::FindStreams)));
    // The fourth entry is the `initCas` just above. The play adds none, because the application
    // has named a content URL itself.
    EXPECT_EQ(clients.starts.size(), 4);
    engine.stop();
    // `clients` is a local object, so its address must not stay registered after the test.
    setCasClients(nullptr);
}
