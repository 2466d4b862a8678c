#include "hlsplaysession.h"

using namespace Kestrel;
using namespace Kestrel::HlsPlayTest;

TEST(InjectorHlsPlay, VariantsSwitchWithinTheLimitsWithoutLosingAPicture) {
    struct Row {
        const char* name;
        const char* strategy;
        int ringBytes; // far smaller than the presentation: the download waits for injection
        int minimum;   // bit/s, -1 none
        int maximum;
        bool switches;
    };
    // The variants are listed at about 862 and 2182 kbit/s; the download is far faster. The conservative strategy
    // holds its first choice for 5 s, longer than these rows play, and wants a ring that holds a few seconds.
    const Row rows[] = {
        {"no limit: up", "aggressive", 65536, -1, -1, true},
        {"a maximum between them: stay", "aggressive", 65536, -1, 1000000, false},
        {"a maximum nearer the top: still the one inside", "aggressive", 65536, -1, 1800000, false},
        {"a minimum nearer the bottom: up to the one inside", "conservative", 1048576, 1000000, -1, true},
    };
    CapturingPipeline::install();
    QTemporaryDir dir;
    ASSERT_TRUE(makeHls(
        "320x240", 8, {"-map", "0:v", "-map", "1:a", "-map", "0:v", "-map", "1:a", "-b:v:0", "400k", "-b:v:1", "1600k"},
        {"-var_stream_map", "v:0,a:0 v:1,a:1", "-master_pl_name", "master.m3u8", "-hls_segment_filename",
         dir.filePath("v%v_%03d.ts")},
        dir.filePath("v%v.m3u8")));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ScopedSetting strategy("injector.hls.switch_strategy", row.strategy);
        const ScopedSetting ring("injector.hls.buffer_bytes", row.ringBytes);
        Settings::instance()->setHlsBitrateForHost(QString(), 1); // each row starts on the lowest variant
        Session session(dir.filePath("master.m3u8"), [&](InjectorHLS& injector) {
            injector.limitAdaptiveStreamingBitrates(row.minimum, row.maximum);
        });
        // The decoder takes a little at a time, as a real one does.
        session.video->setRoom(40000);
        QByteArray shown;
        ASSERT_TRUE(waitFor(
            [&] {
                shown += session.video->takeData();
                const QList<qint64> pictures = TestSupport::pesTimestamps(shown.right(20000), 0xE0);
                if (!pictures.isEmpty())
                    session.screen.show(pictures.last());
                return session.ends == 1;
            },
            std::chrono::seconds(30)));
        shown += session.video->takeData();

        EXPECT_EQ(!session.events.isEmpty(), row.switches) << "the variant on screen changed";
        if (!session.events.isEmpty()) {
            const QList<QVariant> change = session.events.first().values;
            ASSERT_EQ(change.size(), 2);
            EXPECT_LT(change.at(0).toInt(), change.at(1).toInt()) << "up to the richer variant";
        }
        const QList<qint64> pictures = TestSupport::pesTimestamps(shown, 0xE0);
        EXPECT_EQ(pictures.size(), 200);
        for (int i = 1; i < pictures.size(); ++i)
            EXPECT_EQ(Timestamp33::difference(pictures.at(i), pictures.at(i - 1)), 3600) << i;
        StreamStatistics statistics;
        ASSERT_TRUE(session.injector.acquireStreamStatistics(&statistics));
        EXPECT_EQ(statistics.availableBitrates.size(), 2);
    }
}

// The player tells the application once that the bitrates are known, and hands on the span of time the playlist
// offers, which ends where its dated segments end.
TEST(InjectorHlsPlay, ThePlayerTellsTheBitratesAndTheOfferedTime) {
    ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
    QTemporaryDir dir;
    const QString playlist = makePresentation(dir, {});
    ASSERT_FALSE(playlist.isEmpty());
    QByteArray dated = TestSupport::readFile(playlist);
    dated.insert(dated.indexOf("#EXTINF"), "#EXT-X-PROGRAM-DATE-TIME:2026-03-01T10:00:00Z\n");
    ASSERT_TRUE(TestSupport::writeFile(dir.filePath("dated.m3u8"), dated));
    PlayerImpl engine;
    QStringList events;
    QObject::connect(&engine, &PlayerImpl::event, &engine,
                     [&](PlayerTypes::Event e, int) { events << PlayerTypes::eventName(e); });
    PlayerTypes::PlayArgs args;
    QUrl url = QUrl::fromLocalFile(dir.filePath("dated.m3u8"));
    url.setQuery(QStringLiteral("utcend=1")); // a dated window, not a catch-up request
    args.url = url;
    ASSERT_TRUE(engine.play(args));
    ASSERT_TRUE(waitFor([&] { return events.contains("BitratesUpdated"); }));
    const QPair<QDateTime, QDateTime> offered = engine.availableInterval();
    EXPECT_FALSE(offered.first.isValid());
    EXPECT_EQ(offered.second, QDateTime(QDate(2026, 3, 1), QTime(10, 0, 3), Qt::UTC));
    waitFor([&] { return events.contains("EndOfMedia") || events.contains("Error"); }, std::chrono::seconds(20));
    EXPECT_EQ(events.count("BitratesUpdated"), 1);
    engine.stop();
    EXPECT_FALSE(engine.availableInterval().second.isValid());
}

TEST(InjectorHlsPlay, VariantsFollowTheRateDownAndUpWithinTheMaximum) {
    if (!TestSupport::inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    setenv("no_proxy", "*", 1);
    CapturingPipeline::install();
    // Three variants of the same pictures in three sizes, so that each picture tells where it came from; nginx lets
    // 40 kB/s through while the file "slow" exists, and 1 MB/s otherwise.
    constexpr int kSeconds =
        18; // the displayed rate is told as pictures are injected: the last change needs a few more
    const int rates[] = {300000, 800000, 2000000};
    QTemporaryDir dir;
    QByteArray master = "#EXTM3U\n";
    for (int v = 0; v < 3; ++v) {
        const QString name = QString("v%1").arg(v);
        ASSERT_TRUE(makeHls(QString("%1x64").arg(96 + 32 * v), kSeconds, {},
                            {"-hls_segment_filename", dir.filePath(name + "_%d.ts")}, dir.filePath(name + ".m3u8")));
        master += "#EXT-X-STREAM-INF:BANDWIDTH=" + QByteArray::number(rates[v]) + "\n" + name.toLatin1() + ".m3u8\n";
    }
    TestSupport::writeFile(dir.filePath("m.m3u8"), master);
    const QString slow = dir.filePath("slow");
    TestSupport::Nginx nginx(dir.path(),
                             "location / { limit_rate 1m; if (-f " + slow.toLatin1() + ") { set $limit_rate 40k; } }");
    ASSERT_TRUE(nginx.ready) << "nginx did not start";

    // The variant of each segment fetched whole that was asked for at or after `since` (ms since 1970), in the order
    // of the access log; a fetch given up at a switch is logged with the bytes sent so far. A fetch is logged when it
    // ends: one asked for before a change of the rate may end after it.
    const QRegularExpression segment("^/v(\\d)_(\\d+)\\.ts$");
    auto fetched = [&](qint64 since = 0) {
        QList<int> variants;
        for (const QStringList& entry : nginx.log()) {
            const auto match = segment.match(entry.value(2));
            const qint64 askedAt = qRound64((entry.value(0).toDouble() - entry.value(6).toDouble()) * 1000);
            if (match.hasMatch() && entry.value(5).toLongLong() == QFileInfo(dir.path() + entry[2]).size() &&
                askedAt >= since)
                variants << match.captured(1).toInt();
        }
        return variants;
    };
    const ScopedSetting strategy("injector.hls.switch_strategy", "aggressive");
    const ScopedSetting ring("injector.hls.buffer_bytes", 100000); // a segment and a half: the rate shows
    Settings::instance()->setHlsBitrateForHost("127.0.0.2", 1);    // from the lowest variant
    // Each change of the displayed bitrate, with the picture on screen when it was told.
    struct Told {
        qint64 shown;
        int from;
        int to;
    };
    std::mutex toldMutex;
    QList<Told> told;
    const Session* running = nullptr;
    Session session(nginx.url("m.m3u8").toString(), [&](InjectorHLS& injector) {
        QObject::connect(
            &injector, &InjectorAbstract::streamEvent, &injector,
            [&](const StreamEvent& e) {
                std::lock_guard<std::mutex> lock(toldMutex);
                told.append({running->screen.lastPts(), e.values.value(0).toInt(), e.values.value(1).toInt()});
            },
            Qt::DirectConnection);
    });
    running = &session;
    // The decoder takes what it holds when the pictures it took are due at three times the normal speed.
    session.video->setRoom(40000);
    TestSupport::PacedDecoder decoder(session.video, &session.screen);
    auto fetchedSince = [&](qint64 from, int variant) {
        decoder.play();
        return fetched(from).contains(variant);
    };
    ASSERT_TRUE(waitFor([&] { return fetchedSince(0, 2); }, std::chrono::seconds(20))) << "up to the highest ";
    qint64 mark = QDateTime::currentMSecsSinceEpoch();
    TestSupport::writeFile(slow, {});
    ASSERT_TRUE(waitFor([&] { return fetchedSince(mark, 0); }, std::chrono::seconds(20))) << "down to the lowest";
    mark = QDateTime::currentMSecsSinceEpoch();
    session.injector.limitAdaptiveStreamingBitrates(-1, rates[1]);
    QFile::remove(slow);
    ASSERT_TRUE(waitFor([&] { return fetchedSince(mark, 1); }, std::chrono::seconds(20))) << "up to the maximum";
    ASSERT_TRUE(waitFor(
        [&] {
            decoder.play();
            return session.ends == 1;
        },
        std::chrono::seconds(30)));
    const QByteArray shown = decoder.finish();

    EXPECT_FALSE(fetched(mark).contains(2)) << "above the maximum";
    const QList<qint64> pictures = TestSupport::pesTimestamps(shown, 0xE0);
    EXPECT_EQ(pictures.size(), kSeconds * 25);
    for (int i = 1; i < pictures.size(); ++i)
        ASSERT_EQ(Timestamp33::difference(pictures.at(i), pictures.at(i - 1)), 3600) << "picture " << i;
    expectOneVariantAtATime(dir, 3, kSeconds, shown);

    // The variant each one-second segment was played from: the one it was fetched whole from (a fetch given up at
    // a switch ends at the limit). The displayed bitrate is told when the picture on screen comes from the new
    // variant: each change names the one before it and the variant of the segment on screen.
    QMap<int, QSet<int>> sources;
    for (const QStringList& entry : nginx.log()) {
        const auto match = segment.match(entry.value(2));
        if (match.hasMatch() && entry.value(5).toLongLong() == QFileInfo(dir.path() + entry[2]).size())
            sources[match.captured(2).toInt()].insert(match.captured(1).toInt());
    }
    std::lock_guard<std::mutex> lock(toldMutex);
    ASSERT_FALSE(told.isEmpty());
    QList<int> shownVariants;
    int previous = rates[0];
    for (const Told& change : told) {
        EXPECT_EQ(change.from, previous);
        previous = change.to;
        const int variant = int(std::find(std::begin(rates), std::end(rates), change.to) - std::begin(rates));
        ASSERT_LT(variant, 3) << change.to;
        const QSet<int> from = sources.value(int(Timestamp33::difference(change.shown, pictures.first()) / 90000));
        if (from.size() == 1) { // fetched whole from one variant only
            EXPECT_EQ(*from.begin(), variant) << "on screen when " << change.to << " was told";
        }
        if (shownVariants.isEmpty() || shownVariants.last() != variant)
            shownVariants << variant;
    }
    const int highest = int(shownVariants.indexOf(2));
    EXPECT_GE(highest, 0) << "up to the highest";
    EXPECT_GT(shownVariants.indexOf(0, highest), highest) << "then down to the lowest";
    QString changes;
    for (const Told& change : told)
        changes += QString("%1->%2 at %3; ").arg(change.from).arg(change.to).arg(change.shown);
    EXPECT_EQ(shownVariants.last(), 1) << "and up to the maximum: " << changes.toStdString();
}

// While a switch from the lowest variant to the highest aligns (the low variant's second segment comes slowly), the
// application lowers its maximum to the middle variant, whose playlist cannot be had: the switch is given up before
// the old variant reaches the switch point and none follows it, and the limit it had set leaves nothing behind: play
// goes on to the end, every picture once and in order, all from the lowest variant.
TEST(InjectorHlsPlay, ASwitchGivenUpWhileAligningLeavesThePlayGoing) {
    if (!TestSupport::inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    setenv("no_proxy", "*", 1);
    CapturingPipeline::install();
    constexpr int kSeconds = 6;
    const int rates[] = {300000, 800000, 2000000};
    QTemporaryDir dir;
    QByteArray master = "#EXTM3U\n";
    for (int v = 0; v < 3; ++v) {
        const QString name = QString("v%1").arg(v);
        // Pictures of noise, in segments of about 250 kB: two do not fit in the ring.
        ASSERT_TRUE(makeHls(QString("%1x64").arg(96 + 32 * v), kSeconds,
                            {"-vf", "noise=alls=60:allf=t", "-b:v", "2000k"},
                            {"-hls_segment_filename", dir.filePath(name + "_%d.ts")}, dir.filePath(name + ".m3u8")));
        master += "#EXT-X-STREAM-INF:BANDWIDTH=" + QByteArray::number(rates[v]) + "\n" + name.toLatin1() + ".m3u8\n";
    }
    TestSupport::writeFile(dir.filePath("m.m3u8"), master);
    ASSERT_TRUE(QFile::remove(dir.filePath("v1.m3u8")));
    TestSupport::Nginx nginx(dir.path(), "location / { limit_rate 1m; } location = /v0_1.ts { limit_rate 190k; }");
    ASSERT_TRUE(nginx.ready) << "nginx did not start";
    const ScopedSetting strategy("injector.hls.switch_strategy", "aggressive");
    Settings::instance()->setHlsBitrateForHost("127.0.0.2", 1); // from the lowest variant
    Session session(nginx.url("m.m3u8").toString());
    session.video->setRoom(40000);
    QByteArray shown;
    QElapsedTimer clock;
    clock.start();
    // The decoder takes what it holds when its pictures are due at three times the normal speed.
    const auto play = [&] {
        if (TestSupport::pesTimestamps(shown, 0xE0).size() <= 3 * clock.elapsed() * 25 / 1000)
            shown += session.video->takeData();
        const QList<qint64> pictures = TestSupport::pesTimestamps(shown.right(20000), 0xE0);
        if (!pictures.isEmpty())
            session.screen.show(pictures.last());
    };
    // The start of the highest variant's segment was read for the switch point while the slow one still comes.
    ASSERT_TRUE(waitFor(
        [&] {
            play();
            for (const QStringList& entry : nginx.log()) {
                if (entry.value(2) == "/v2_2.ts")
                    return true;
            }
            return false;
        },
        std::chrono::seconds(20)))
        << "no switch to the highest variant began";
    session.injector.limitAdaptiveStreamingBitrates(-1, rates[1]);
    ASSERT_TRUE(waitFor(
        [&] {
            play();
            return session.ends == 1;
        },
        std::chrono::seconds(30)))
        << "the play went on to the end";
    shown += session.video->takeData();

    QMap<QString, qint64> sent;
    for (const QStringList& entry : nginx.log())
        sent[entry.value(2)] = std::max(sent.value(entry.value(2), -1), entry.value(5).toLongLong());
    EXPECT_EQ(sent.value("/v0_1.ts"), QFileInfo(dir.filePath("v0_1.ts")).size()) << "the slow segment was cut";
    const QList<qint64> pictures = TestSupport::pesTimestamps(shown, 0xE0);
    ASSERT_EQ(pictures.size(), kSeconds * 25);
    for (int i = 1; i < pictures.size(); ++i)
        ASSERT_EQ(Timestamp33::difference(pictures.at(i), pictures.at(i - 1)), 3600) << "picture " << i;
    QList<int> played;
    expectOneVariantAtATime(dir, 3, kSeconds, shown, &played);
    EXPECT_EQ(played.count(0), played.size()) << "the switch to the highest variant was not given up";
}
