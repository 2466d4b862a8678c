// The DASH injector following the rate nginx lets through: three video representations, the rate lowered and then
// lifted under a maximum; the access log shows the way down and up, and every picture comes once, in order.
#include "core/timestamp33.h"
#include "hls/nginxserver.h"
#include "support/paceddecoder.h"
#include "support/privatenetwork.h"
#include "tests/dash/dashsession.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace Kestrel;
using Kestrel::TestSupport::CapturingPipeline;
using Kestrel::TestSupport::DashSession;
using Kestrel::TestSupport::makeDash;
using Kestrel::TestSupport::waitFor;

namespace {

/// makeDash options for three picture representations at `rates` (kbit/s, each its own maximum) and the sound.
QStringList threeRepresentations(const int (&rates)[3]) {
    QStringList options{"-map", "0:v", "-map", "0:v", "-map", "0:v", "-map", "1:a"};
    for (int v = 0; v < 3; ++v) {
        const QString rate = QString::number(rates[v]) + "k";
        options << QString("-b:v:%1").arg(v) << rate << QString("-maxrate:v:%1").arg(v) << rate
                << QString("-bufsize:v:%1").arg(v) << rate;
    }
    return options << "-adaptation_sets"
                   << "id=0,streams=v id=1,streams=a";
}

/// Whether the play ended, or failed, within `timeout`, `decoder` taking the pictures meanwhile.
bool playedThrough(DashSession& session, TestSupport::PacedDecoder& decoder, std::chrono::seconds timeout) {
    return waitFor(
        [&] {
            decoder.play();
            return session.ends == 1 || session.terminated > 0;
        },
        timeout);
}

/// `seconds` of pictures at 25 a second in `shown`, each once, none missing.
void expectEveryPictureOnce(const QByteArray& shown, int seconds) {
    QList<qint64> decoding = TestSupport::pesTimestamps(shown, 0xE0);
    EXPECT_EQ(decoding.size(), seconds * 25);
    std::sort(decoding.begin(), decoding.end());
    for (int i = 1; i < decoding.size(); ++i)
        ASSERT_EQ(Timestamp33::difference(decoding.at(i), decoding.at(i - 1)), 3600) << "picture " << i;
}

} // namespace

TEST(InjectorDashRate, RepresentationsFollowTheRateDownAndUpWithinTheMaximum) {
    if (!TestSupport::inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    setenv("no_proxy", "*", 1);
    struct Row {
        const char* name;
        QStringList options;
    };
    // ffmpeg lists the representations at these bandwidths (and the sound at 64 kbit/s). nginx limits each
    // connection, and video and sound come over one each: 24 kB/s while the file "slow" exists carries the sound
    // and no more than the lowest picture; 1 MB/s otherwise.
    constexpr int kSeconds = 24;
    const int rates[] = {200, 600, 1500};
    const Row rows[] = {
        {"one fragment a segment", {}},
        {"fragments of a fixed duration", {"-frag_type", "duration", "-frag_duration", "0.5"}},
    };
    CapturingPipeline::install();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        ASSERT_TRUE(makeDash(dir.path(), kSeconds, threeRepresentations(rates) + row.options, "320x240"));
        const QString slow = dir.filePath("slow");
        TestSupport::Nginx nginx(dir.path(), "location / { limit_rate 1m; if (-f " + slow.toLatin1() +
                                                 ") { set $limit_rate 24k; } }");
        ASSERT_TRUE(nginx.ready) << "nginx did not start";

        // The representation of each video segment fetched whole, in the order of the access log.
        const QRegularExpression segment("^/chunk-stream(\\d)-\\d+\\.m4s$");
        auto fetched = [&] {
            QList<int> representations;
            for (const QStringList& entry : nginx.log()) {
                const auto match = segment.match(entry.value(2));
                if (match.hasMatch() && match.captured(1).toInt() < 3 &&
                    entry.value(5).toLongLong() == QFileInfo(dir.path() + entry[2]).size())
                    representations << match.captured(1).toInt();
            }
            return representations;
        };
        DashSession session(nginx.url("m.mpd"));
        ASSERT_TRUE(session.started());
        // The decoder takes what it holds when the pictures it took are due at three times the normal speed.
        session.video->setRoom(40000);
        TestSupport::PacedDecoder decoder(session.video, &session.screen, session.audio);
        auto fetchedSince = [&](int from, int representation) {
            decoder.play();
            return fetched().mid(from).contains(representation);
        };
        ASSERT_TRUE(waitFor([&] { return fetchedSince(0, 2); }, std::chrono::seconds(20))) << "the highest first";
        TestSupport::writeFile(slow, {});
        int mark = fetched().size();
        ASSERT_TRUE(waitFor([&] { return fetchedSince(mark, 0); }, std::chrono::seconds(40))) << "down to the lowest";
        session.injector.limitAdaptiveStreamingBitrates(-1, 1000000);
        QFile::remove(slow);
        mark = fetched().size();
        ASSERT_TRUE(waitFor([&] { return fetchedSince(mark, 1); }, std::chrono::seconds(30))) << "up to the maximum";
        ASSERT_TRUE(playedThrough(session, decoder, std::chrono::seconds(30)));
        EXPECT_EQ(session.terminated, 0);
        const QByteArray shown = decoder.finish();

        EXPECT_FALSE(fetched().mid(mark).contains(2)) << "above the maximum";
        expectEveryPictureOnce(shown, kSeconds);
        session.injector.stop();
    }
}

// Under a rate that the best representation cannot keep up with, the play steps down to the middle one, whose
// segments nginx refuses from the third on: the track goes on with the lowest at the refused segment, and every
// picture comes once, in order, to the end.
TEST(InjectorDashRate, ARefusalWhileTheRateIsLowGoesOnWithTheRepresentationBelow) {
    if (!TestSupport::inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    setenv("no_proxy", "*", 1);
    constexpr int kSeconds = 12;
    QTemporaryDir dir;
    const int rates[] = {1500, 600, 200};
    ASSERT_TRUE(makeDash(dir.path(), kSeconds, threeRepresentations(rates), "320x240"));
    TestSupport::Nginx nginx(dir.path(), "limit_rate 70k; location ~ chunk-stream1-0000[3-9] { return 404; } "
                                         "location ~ chunk-stream1-000[1-9][0-9] { return 404; }");
    ASSERT_TRUE(nginx.ready) << "nginx did not start";
    CapturingPipeline::install();
    DashSession session(nginx.url("m.mpd"));
    ASSERT_TRUE(session.started());
    session.video->setRoom(40000);
    TestSupport::PacedDecoder decoder(session.video, &session.screen, session.audio);
    ASSERT_TRUE(playedThrough(session, decoder, std::chrono::seconds(60)));
    EXPECT_EQ(session.terminated, 0);
    const QByteArray shown = decoder.finish();
    QList<int> refused;
    QList<int> lowest;
    const QRegularExpression segment("^/chunk-stream(\\d)-(\\d+)\\.m4s$");
    for (const QStringList& entry : nginx.log()) {
        const auto match = segment.match(entry.value(2));
        if (match.hasMatch() && match.captured(1) == "1" && entry.value(4) == "404")
            refused << match.captured(2).toInt();
        if (match.hasMatch() && match.captured(1) == "2" && entry.value(4) == "200")
            lowest << match.captured(2).toInt();
    }
    ASSERT_FALSE(refused.isEmpty()) << "the middle representation was never asked for";
    ASSERT_FALSE(lowest.isEmpty());
    EXPECT_LE(lowest.first(), refused.first()) << "the lowest takes over at the refused segment";
    expectEveryPictureOnce(shown, kSeconds);
    session.injector.stop();
}
