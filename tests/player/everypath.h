#pragma once
// One test body over a table of paths ("hls", "dash", "mp4" or "ts" over HTTP, and a recording) against a server of
// the test's: the platform's decoders showing each picture at once, the play request for a path, and a play (or a
// recording) to its end or Error.

#include "kestrel/playertypes.h"
#include "kestrel/recorder.h"
#include "platform/nexusplatform.h"
#include "player/playerimpl.h"
#include "support/media.h"
#include "support/rudeserver.h"
#include "support/wait.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>

#include <nexus_sim.h>

namespace Kestrel::TestSupport {

template <typename Row>
class EveryPathTest : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
        NexusSim_SetPresentImmediately(true);
        ASSERT_TRUE(dir.isValid());
    }
    void TearDown() override {
        NexusSim_SetPresentImmediately(false);
        NexusPlatform::instance()->term();
    }

    QTemporaryDir dir;
};

/// The request that plays `kind` from `server`: its playlist or manifest, else `path` itself.
inline PlayerTypes::PlayArgs pathPlayArgs(const QByteArray& kind, const RudeServer& server, const char* path) {
    PlayerTypes::PlayArgs args;
    args.url = server.url(kind == "hls" ? "/index.m3u8" : kind == "dash" ? "/m.mpd" : path);
    if (kind == "dash")
        args.url.setScheme(QStringLiteral("dash"));
    args.probe = kind == "hls";
    return args;
}

/// Serves the files of `dir` from `server`, with `path` stalled for good halfway through its body, as a broken
/// cache does; `ranges` whether the server answers ranges. The byte the stall begins at; -1 when `path` is no file.
inline int serveStalledHalfway(RudeServer& server, const QString& dir, const char* path, bool ranges) {
    server.serveFiles(dir);
    const QByteArray body = readFile(dir + QString::fromLatin1(path));
    if (body.isEmpty())
        return -1;
    RudeServer::Reply stalled{200, body, {}};
    stalled.stallAt = body.size() / 2;
    stalled.stallMs = RudeServer::kForGood;
    stalled.ranges = ranges;
    server.set(path, stalled);
    return stalled.stallAt;
}

/// What one play told and showed until its end, its Error or `within`.
struct PathOutcome {
    bool ended = false;
    QStringList events;
    int shown = 0;       ///< pictures presented
    int errorCode = -1;  ///< the Error event's value, -1 when none came
    qint64 endedMs = 0;  ///< from the request to the end, the Error or the deadline
    qint64 recorded = 0; ///< bytes a recording wrote
};

inline PathOutcome playToTheEnd(const PlayerTypes::PlayArgs& args,
                                std::chrono::milliseconds within = std::chrono::seconds(40)) {
    PlayerImpl engine;
    PathOutcome outcome;
    QObject::connect(&engine, &PlayerImpl::event, &engine, [&](PlayerTypes::Event e, int value) {
        outcome.events << PlayerTypes::eventName(e);
        if (e == PlayerTypes::Event_Error)
            outcome.errorCode = value;
    });
    const unsigned before = NexusSim_PicturesPresented();
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(engine.play(args));
    outcome.ended =
        waitFor([&] { return outcome.events.contains("EndOfMedia") || outcome.events.contains("Error"); }, within);
    outcome.endedMs = clock.elapsed();
    outcome.shown = int(NexusSim_PicturesPresented() - before);
    engine.stop();
    return outcome;
}

/// A recording of `url` into `output` until it stops by itself or `within`: told as a play's end would be, Error for
/// a source error, EndOfMedia for a source that finished.
inline PathOutcome recordToTheEnd(const QUrl& url, const QString& output,
                                  std::chrono::milliseconds within = std::chrono::seconds(40)) {
    PathOutcome outcome;
    int id = -1;
    QObject context;
    QObject::connect(Recorder::instance(), &Recorder::stopped, &context, [&](int stopped, Recorder::StopReason reason) {
        if (stopped != id)
            return;
        outcome.events << (reason == Recorder::SourceError ? "Error"
                           : reason == Recorder::Finished  ? "EndOfMedia"
                                                           : "Stopped");
        outcome.recorded = QFileInfo(output).size(); // all that came, written when it stops
    });
    Recorder::StartArguments args;
    args.sourceUrl = url;
    args.outputFilename = output;
    QElapsedTimer clock;
    clock.start();
    id = Recorder::instance()->start(args);
    EXPECT_GT(id, 0);
    outcome.ended = waitFor([&] { return !outcome.events.isEmpty(); }, within);
    outcome.endedMs = clock.elapsed();
    Recorder::destroyInstance();
    return outcome;
}

} // namespace Kestrel::TestSupport
