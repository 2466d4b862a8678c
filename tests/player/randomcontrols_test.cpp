// The player's contract under controls nobody wrote down: a seeded random sequence of the public controls (values in
// and out of range, in any order, at any gap) over every row of the contract table, with the same invariants checked
// after every step: the state moves only as the state machine allows, the position lies in the media (in the window
// live), a refused control changes nothing, the events come in order and are finished, and every play either plays
// on at the media's pace with the position on the picture or ends. A few fixed seeds run by default; KESTREL_SEED and
// KESTREL_STEPS run one seed of that many steps on every row. A failing seed, shrunk to its fewest steps, is kept
// below as a named sequence.
#include "contract.h"

#include <cmath>
#include <random>
#include <sstream>

using namespace Kestrel;
using namespace Kestrel::ContractTest;

namespace {

enum Control { Pause, Resume, Seek, Speed, AudioTrack, PlayAgain, StopAndPlay };

struct Step {
    Control control;
    double value; ///< the target, the speed or the PID
    int gapMs;    ///< how long the sequence waits after the control
};

std::ostream& operator<<(std::ostream& out, const Step& step) {
    static const char* const names[] = {"Pause", "Resume", "Seek", "Speed", "AudioTrack", "PlayAgain", "StopAndPlay"};
    return out << "{" << names[step.control] << ", " << step.value << ", " << step.gapMs << "}";
}

/// Failing sequences, shrunk to their fewest steps: each plays on the row of its kind.
struct Sequence {
    const char* name;
    Kind kind;
    QList<Step> steps;
    bool pauseLive = false; ///< the request asks for a time-shift buffer, as some applications do on every one
};

const QList<Sequence>& shrunkSequences() {
    static const QList<Sequence> sequences{
        // A seek past the end of a server's asset: the play ends.
        {"RtspSeekPastTheEnd", Rtsp, {{Seek, 45, 0}}},
        // Back to normal speed from a rewind: the server goes on inside a group of pictures, and the position
        // follows the picture.
        {"RtspRewindThenNormalSpeed", Rtsp, {{Resume, 0, 1100}, {Speed, -1, 602}}},
        // Normal speed out of a pause goes on where the play stood.
        {"HlsPauseThenNormalSpeed", HlsOnDemand, {{Seek, 34, 550}, {Pause, 0, 500}, {Speed, 1, 469}}},
        // A target before the start or after the end, read at once.
        {"FileSeeksOutsideTheMedia", Mp4File, {{Seek, -3, 300}, {Seek, 1e9, 0}}},
        {"HlsSeekPastTheEnd", HlsOnDemand, {{Seek, 45, 0}}},
        // The same a second into a new play: the position is the end's until the end comes.
        {"HlsSeekToTheEndAtTheStart", HlsOnDemand, {{StopAndPlay, 0, 462}, {Resume, 0, 596}, {Seek, 45, 295}}},
        {"RecordingSeeksOutsideTheMedia", Recording, {{Seek, -3, 300}, {Seek, 1e9, 0}}},
        // Media on demand asked for with a time-shift buffer: the flag leaves it alone.
        {"DashOnDemandWithPauseLive", DashOnDemand, {{Speed, 1, 1000}, {Seek, 10, 1500}}, true},
        // A live play paused for longer than its window goes on inside the window the list names now.
        {"HlsLivePausedPastTheWindow", HlsLive, {{Pause, 0, 10000}, {Resume, 0, 0}}},
    };
    return sequences;
}

int fromEnvironment(const char* name, int otherwise) {
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok ? value : otherwise;
}

/// The sequence a seed draws for a row: values in and out of range, speeds played and refused, any order, any gap.
QList<Step> draw(const Row& row, unsigned seed, int count) {
    std::mt19937 random(seed);
    auto pick = [&](int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(random)); };
    auto uniform = [&](double from, double to) { return std::uniform_real_distribution<double>(from, to)(random); };
    const bool live = !row.mediaTime;
    QList<double> speeds{0.0, 1.0, 1.0, -1.0, 0.5};
    speeds << row.trick << row.refused;
    QList<Step> steps;
    for (int i = 0; i < count; ++i) {
        Step step{Control(0), 0.0, pick(800)};
        const int kind = pick(20);
        if (kind < 4) {
            step.control = Pause;
        } else if (kind < 8) {
            step.control = Resume;
        } else if (kind < 13) {
            step.control = Seek;
            const QList<double> outside = live ? QList<double>{5.0, -1000.0, 1e9} : QList<double>{-3.0, 45.0, 1e9};
            step.value = pick(3) == 0 ? outside[pick(outside.size())] : live ? -uniform(0.0, 8.0) : uniform(0.0, 38.0);
            step.value = std::round(step.value * 10.0) / 10.0;
        } else if (kind < 17) {
            step.control = Speed;
            step.value = speeds[pick(speeds.size())];
        } else if (kind < 18) {
            step.control = AudioTrack;
            step.value = pick(2) ? 0x101 : 0x1234; // the media's sound, and a PID it has not
        } else {
            step.control = pick(2) ? PlayAgain : StopAndPlay;
        }
        steps << step;
    }
    return steps;
}

/// The moves of the player's state machine (docs/reference.md): a play starts from Idle, finds its streams, starts
/// its decoders and from then on moves among the playing states; any state may end in Idle.
bool allowed(State from, State to) {
    if (to == Idle)
        return true;
    switch (from) {
    case Idle:
        return to == Starting;
    case Starting:
        return to == Started;
    default:
        return to != Starting && to != Started;
    }
}

class RandomControls : public ContractPlay {
protected:
    void SetUp() override {
        ContractPlay::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        QObject::connect(&engine, &PlayerImpl::stateChanged, &engine, [this](State to) {
            if (!allowed(lastState, to))
                moves << QStringLiteral("%1 -> %2").arg(stateName(lastState), stateName(to));
            lastState = to;
        });
        args.url = sources.url;
        args.probe = true;
        args.pauseLive = GetParam().kind == MulticastTimeShift;
    }

    bool live() const { return !GetParam().mediaTime; }

    /// Plays the steps, checking the invariants after each and, at the end, that the play plays on or has ended.
    void run(const QList<Step>& steps) {
        ASSERT_TRUE(engine.play(args));
        playStartedAt = 0;
        // The sequence begins once the play plays: a control of the start is refused, and proves nothing.
        ASSERT_TRUE(waitFor([&] { return engine.state() != Starting && engine.state() != Started; }, 30s))
            << stateName(engine.state());
        for (const Step& step : steps) {
            SCOPED_TRACE(::testing::Message() << "step " << step);
            apply(step);
            watchFor(step.gapMs);
            if (HasFatalFailure())
                return;
        }
        settle();
        watchFor(0); // an end that came as the sequence settled is checked too
    }

    void apply(const Step& step) {
        const State state = engine.state();
        const double speed = engine.speed();
        bool taken = true;
        switch (step.control) {
        case Pause:
            taken = engine.pause();
            break;
        case Resume:
            taken = engine.resume();
            break;
        case Seek:
            taken = engine.setPosition(step.value);
            break;
        case Speed:
            taken = engine.setSpeed(step.value);
            if (GetParam().refused.contains(step.value)) {
                EXPECT_FALSE(taken) << "a speed the row refuses was taken";
            }
            break;
        case AudioTrack:
            taken = engine.setAudioTrack(quint16(step.value));
            break;
        case PlayAgain:
        case StopAndPlay: {
            QElapsedTimer clock;
            clock.start();
            if (step.control == StopAndPlay)
                engine.stop();
            EXPECT_LT(clock.elapsed(), 1000) << "stop() took long";
            playStartedAt = seen.size();
            ASSERT_TRUE(engine.play(args));
            return;
        }
        }
        if (!taken) {
            EXPECT_EQ(engine.state(), state) << "a refused control changed the state";
            EXPECT_EQ(engine.speed(), speed) << "a refused control changed the speed";
        }
    }

    /// Runs the event loop for `ms`, checking the invariants as it goes.
    void watchFor(int ms) {
        QElapsedTimer clock;
        clock.start();
        do {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            checkInvariants();
            if (HasFailure())
                return;
        } while (clock.elapsed() < ms);
    }

    void checkInvariants() {
        EXPECT_TRUE(moves.isEmpty()) << "state moves outside the state machine: " << moves.join(", ").toStdString();
        const double duration = engine.duration();
        // A live play paused for longer than its window holds a picture the window has left behind: the position
        // is that picture's until the play goes on.
        const bool leftBehind = live() && engine.state() == Paused;
        if (duration > 0.0 && engine.state() != Starting && !leftBehind) {
            EXPECT_TRUE(inTheMedia(engine.position(), duration));
        }

        // The events of the current play, in order: no failure, buffering finished before it starts again, and an
        // end only at the end of the media.
        int buffering = 0;
        for (const Seen& s : seen.mid(playStartedAt)) {
            EXPECT_NE(s.event, Event_Error);
            if (s.event == Event_BufferingStarted) {
                EXPECT_EQ(buffering++, 0) << "BufferingStarted twice in a row";
            } else if (s.event == Event_BufferingFinished) {
                EXPECT_EQ(buffering--, 1) << "BufferingFinished without BufferingStarted";
            }
            if (s.event == Event_PositionAdjusted && duration > 0.0) {
                EXPECT_TRUE(inTheMedia(s.position, duration)) << "read at PositionAdjusted";
            }
            if (s.event == Event_EndOfMedia) {
                EXPECT_FALSE(live()) << "a live play ended";
                EXPECT_GE(qMax(s.position, s.shown), duration - 2.5) << "an end at " << s.shown << " s";
            }
        }
    }

    /// Whether `position` lies in the media of `duration` seconds, or in the window of that length live.
    ::testing::AssertionResult inTheMedia(double position, double duration) const {
        // Live, the window told is the list's at its last refresh, which comes once a segment (a second here):
        // meanwhile its oldest picture ages by up to that.
        const double kSlack = live() ? 1.0 : 0.5;
        const double from = live() ? -duration : 0.0;
        if (position >= from - kSlack && position <= from + duration + kSlack)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "the position " << position << " lies outside [" << from << ", " << from + duration << "]";
    }

    bool ended() const {
        for (const Seen& s : seen.mid(playStartedAt)) {
            if (s.event == Event_EndOfMedia)
                return true;
        }
        return false;
    }

    /// The end of a sequence: the play goes on at normal speed, at the media's pace, with the position on the
    /// picture; or it ends.
    void settle() {
        SCOPED_TRACE("at the end of the sequence");
        const bool untilStarted = waitFor([&] { return engine.state() != Starting && engine.state() != Started; }, 30s);
        ASSERT_TRUE(untilStarted) << stateName(engine.state());
        if (ended())
            return;
        if (GetParam().pauses)
            engine.resume();
        engine.setSpeed(1.0);
        const bool onItsWay = waitFor(
            [&] {
                return ended() || (engine.state() == Playing && engine.speed() == 1.0 && sources.shownSeconds() >= 0);
            },
            20s);
        ASSERT_TRUE(onItsWay) << "neither playing nor ended: " << stateName(engine.state()) << ", the picture of "
                              << sources.shownSeconds() << " s, position " << engine.position();
        if (ended())
            return;
        // A play near the end, or sent to it, has it to come.
        if (!live() && engine.duration() - qMax(sources.shownSeconds(), engine.position()) < 3.0) {
            EXPECT_TRUE(waitFor([&] { return ended(); }, 15s)) << "the play never ended";
            return;
        }
        // As the contract table measures it: a second to settle, then two.
        pass(1000);
        const double pace = live() ? countedPaceOver(2000) : paceOver(2000);
        if (ended())
            return;
        EXPECT_GT(pace, 0.5) << "pictures per second of media, over real time";
        EXPECT_LT(pace, 1.5);
        EXPECT_TRUE(positionFollowsThePicture());
        watchFor(0);
    }

    /// The pictures shown over `ms`, as a share of the media's rate: a live sender loops its media, whose time
    /// shown jumps back at each turn.
    double countedPaceOver(int ms) {
        const unsigned from = sources.shownCount();
        QElapsedTimer clock;
        clock.start();
        pass(ms);
        return (sources.shownCount() - from) / kPicturesPerSecond * 1000.0 / double(clock.elapsed());
    }

    PlayArgs args;
    State lastState = Idle;
    QStringList moves;
    int playStartedAt = 0;
};

class SeededSequence : public RandomControls {};
class ShrunkSequence : public RandomControls {};

std::string stepsText(const QList<Step>& steps) {
    std::ostringstream text;
    for (const Step& step : steps)
        text << step << ", ";
    return text.str();
}

} // namespace

TEST_P(SeededSequence, KeepsTheContract) {
    const int steps = fromEnvironment("KESTREL_STEPS", 8);
    bool fromUser = false;
    const unsigned given = unsigned(qEnvironmentVariableIntValue("KESTREL_SEED", &fromUser));
    // The fixed seeds differ by row, so that each row meets a sequence of its own.
    const unsigned seed = fromUser ? given : 4301u + unsigned(GetParam().kind);
    const QList<Step> sequence = draw(GetParam(), seed, steps);
    SCOPED_TRACE(::testing::Message() << "seed " << seed << ": " << stepsText(sequence));
    run(sequence);
}

INSTANTIATE_TEST_SUITE_P(EveryKindOfSource, SeededSequence, ::testing::ValuesIn(everyKindOfSource()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

TEST_P(ShrunkSequence, KeepsTheContract) {
    for (const Sequence& sequence : shrunkSequences()) {
        if (GetParam().name == std::string(sequence.name)) {
            args.pauseLive = args.pauseLive || sequence.pauseLive;
            run(sequence.steps);
        }
    }
}

namespace {

/// The named sequences, each on the row of its kind.
std::vector<Row> shrunkRows() {
    std::vector<Row> rows;
    for (const Sequence& sequence : shrunkSequences()) {
        for (Row row : everyKindOfSource()) {
            if (row.kind == sequence.kind) {
                row.name = sequence.name;
                rows.push_back(row);
            }
        }
    }
    return rows;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Shrunk, ShrunkSequence, ::testing::ValuesIn(shrunkRows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

namespace {

class Rewind : public RandomControls {};

} // namespace

// A rewind runs back at the speed asked: the position, which a stepped rewind tells on its clock, and the pictures,
// a key frame at a time.
TEST_P(Rewind, RunsAtTheSpeedAsked) {
    ASSERT_TRUE(engine.play(args));
    ASSERT_TRUE(waitFor([&] { return engine.state() == Playing && sources.shownSeconds() >= 0; }, 30s));
    for (double speed : {-1.0, -2.0, -4.0}) {
        SCOPED_TRACE(::testing::Message() << "speed " << speed);
        ASSERT_TRUE(engine.setPosition(36.0));
        ASSERT_TRUE(waitFor([&] { return engine.state() == Playing && sources.shownSeconds() >= 35.0; }, 15s));
        ASSERT_TRUE(engine.setSpeed(speed));
        ASSERT_TRUE(waitFor([&] { return engine.state() == Trick; }, 10s));
        EXPECT_EQ(engine.speed(), speed);
        pass(500);
        const double from = engine.position();
        const double shownFrom = sources.shownSeconds();
        QElapsedTimer clock;
        clock.start();
        pass(3000);
        const double seconds = double(clock.elapsed()) / 1000.0;
        const double moved = (engine.position() - from) / seconds;
        EXPECT_NEAR(moved / speed, 1.0, 0.2) << "the position moved " << moved << " s a second";
        // One key frame a second: the picture lags the clock by a second at most.
        const double shownMoved = (sources.shownSeconds() - shownFrom) / seconds;
        EXPECT_NEAR(shownMoved / speed, 1.0, 0.45) << "the picture moved " << shownMoved << " s a second";
        ASSERT_TRUE(engine.setSpeed(1.0));
        ASSERT_TRUE(waitFor([&] { return engine.state() == Playing; }, 10s));
    }
}

namespace {

std::vector<Row> rowsOf(Kind kind) {
    std::vector<Row> rows;
    for (const Row& row : everyKindOfSource()) {
        if (row.kind == kind)
            rows.push_back(row);
    }
    return rows;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Recording, Rewind, ::testing::ValuesIn(rowsOf(Recording)),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });
