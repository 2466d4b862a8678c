/*
 * Checks that an injector given time stamp limits per PID stops its video and audio there, also
 * where the 33-bit clock wraps. The subclass sets the limits from inside the run, in the hook that
 * reports video time stamps, because they are counted from the first one. For each row the test
 * starts the injector on a made file, waits for aboutToStart, attaches both pipelines and only
 * then calls decodersReady. Once the end is reported, it reads the time stamps back from the
 * captured PES data.
 */
#include "core/timestamp33.h"
#include "injectors/injectortransportstream_p.h"
#include "injectors/injectortsfile.h"
#include "injectors/ts/pesheader.h"
#include "support/capturingpipeline.h"
#include "support/media.h"
#include "support/wait.h"

#include <gtest/gtest.h>

using namespace Kestrel;
using Kestrel::TestSupport::CapturingPipeline;
using Kestrel::TestSupport::makeMedia;
using Kestrel::TestSupport::waitFor;

namespace {

/// A file injector that, at the first video time stamp it injects, installs limits that far ahead of it.
class LimitedTsFile : public InjectorTsFile {
public:
    LimitedTsFile(qint64 ahead, bool audioListed)
        : m_ahead(ahead)
        , m_audioListed(audioListed) {}
    // The injector's thread calls videoPtsUpdated: it must be stopped before this part of the object goes.
    ~LimitedTsFile() override { stop(); }
    qint64 limit = -1;

protected:
    void videoPtsUpdated(qint64 pts) override {
        if (limit >= 0)
            return;
        auto& d = static_cast<InjectorTransportStreamPrivate&>(*d_ptr);
        // The sum is brought back into 33 bits: a start 45000 ticks before the wrap with 72000
        // ahead gives 27000, a smaller number than the start though later on the clock.
        limit = Timestamp33::mask(pts + m_ahead);
        QHash<quint16, qint64> limits{{d.selectedVideoPid, limit}};
        // Left out of the map, audio has no limit of its own, yet the test below holds it to the
        // video's.
        if (m_audioListed)
            limits.insert(d.selectedAudioPid, limit);
        EXPECT_FALSE(d.setPtsLimits({}));
        EXPECT_TRUE(d.setPtsLimits(limits));
    }

private:
    qint64 m_ahead;
    bool m_audioListed;
};

} // namespace

TEST(PtsLimits, EachStreamStopsAtItsLimit) {
    struct Row {
        const char* name;
        double tsOffset; // seconds added to every time stamp
        qint64 ahead;    // 90 kHz ticks from the first video time stamp
        bool audioListed;
        // One picture lasts 3600 ticks, so 45000 ticks hold pictures 0 to 12, which makes 13, and
        // 72000 hold 20, as the one at exactly 72000 is no longer before the limit.
        int minimumFrames;
        int maximumFrames;
    };
    // 2 s of 25 pictures a second, starting 1.4 s in; the 33-bit clock wraps 0.5 s into the last file.
    const Row rows[] = {
        {"half a second", 0, 45000, true, 12, 13},
        {"audio takes the video limit", 0, 45000, false, 12, 13},
        {"a limit already passed stops at once", 0, 0, true, 1, 1},
        {"across the wrap", 95441.8, 72000, true, 19, 20},
    };
    CapturingPipeline::install();
    for (const Row& row : rows) {
        QStringList args = {"-f",   "lavfi",      "-i",   "testsrc=size=96x64:rate=25:duration=2",
                            "-f",   "lavfi",      "-i",   "sine=frequency=440:duration=2",
                            "-c:v", "mpeg2video", "-c:a", "mp2"};
        if (row.tsOffset > 0)
            args << "-output_ts_offset" << QString::number(row.tsOffset, 'f', 1);
        args << "-f"
             << "mpegts";
        const QString path = makeMedia(QStringLiteral("ptslimits-%1.ts").arg(row.tsOffset), args);
        LimitedTsFile injector(row.ahead, row.audioListed);
        bool ended = false;
        int aboutToStart = 0;
        QObject::connect(&injector, &InjectorAbstract::aboutToStart, &injector, [&] { ++aboutToStart; });
        QObject::connect(&injector, &InjectorAbstract::endOfMediaReached, &injector, [&] { ended = true; });
        ASSERT_TRUE(injector.start(QUrl::fromLocalFile(path), 0.0, 0xFFFF, 0xFFFF)) << row.name;
        ASSERT_TRUE(waitFor([&] { return aboutToStart == 1; })) << row.name;
        auto* video = static_cast<CapturingPipeline*>(injector.videoPipeline());
        auto* audio = static_cast<CapturingPipeline*>(injector.audioPipeline());
        video->attach();
        audio->attach();
        injector.decodersReady();
        ASSERT_TRUE(waitFor([&] { return ended; })) << row.name;

        const QList<qint64> pictures = TestSupport::pesTimestamps(video->data(), 0xE0);
        EXPECT_GE(pictures.size(), row.minimumFrames) << row.name;
        EXPECT_LE(pictures.size(), row.maximumFrames) << row.name;
        const QList<qint64> sound = TestSupport::pesTimestamps(audio->data(), 0xC0);
        // With nothing ahead the limit equals the first picture's own time stamp; that picture
        // still comes, hence the exception.
        for (qint64 pts : pictures + sound)
            EXPECT_TRUE(Timestamp33::isBefore(pts, injector.limit) || pts == pictures.first()) << row.name << pts;
        if (row.ahead > 0) {
            EXPECT_FALSE(sound.isEmpty()) << row.name;
            // Sound must not stop early either: its last time stamp lies less than 0.1 s before
            // the limit.
            EXPECT_LT(Timestamp33::difference(injector.limit, sound.last()), 9000) << row.name << "audio up to it";
        }
    }
}
