#pragma once
// What the HLS injector's play tests share: presentations made with ffmpeg, the pictures a pipeline took, and a
// session that runs an injector the way the player does.

#include "hls/injectorhls.h"

#include "core/timestamp33.h"
#include "injectors/injectorhost.h"
#include "injectors/ts/pesheader.h"
#include "nginxserver.h"
#include "platform/nexusplatform.h"
#include "player/playerimpl.h"
#include "sources/scriptedserver.h"
#include "support/capturingpipeline.h"
#include "support/media.h"
#include "support/paceddecoder.h"
#include "support/privatenetwork.h"
#include "support/recordedplay.h"
#include "support/scopedsetting.h"
#include "support/screenhost.h"
#include "support/wait.h"

#include <kestrel/settings.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <nexus_sim.h>

#include <atomic>
#include <mutex>

namespace Kestrel {
namespace HlsPlayTest {

using Kestrel::TestSupport::CapturingPipeline;
using Kestrel::TestSupport::runTool;
using Kestrel::TestSupport::ScopedSetting;
using Kestrel::TestSupport::waitFor;

constexpr int kFrames = 75; // 3 s at 25 pictures a second

/// Runs ffmpeg's HLS muxer on `seconds` of pictures of `size` and a tone, in 1 s segments with a key frame each,
/// with the `mapping` (streams and rates) and the muxer `options` before the output `playlist`.
inline bool makeHls(const QString& size, int seconds, const QStringList& mapping, const QStringList& options,
                    const QString& playlist) {
    QStringList args = TestSupport::ffmpegQuiet() + TestSupport::testSourceInputs(size, seconds);
    args << mapping << "-c:v"
         << "mpeg2video"
         << "-bf"
         << "0"
         << "-g"
         << "25"
         << "-c:a"
         << "mp2"
         << "-f"
         << "hls"
         << "-hls_time"
         << "1"
         << "-hls_playlist_type"
         << "vod" << options << playlist;
    return !runTool("ffmpeg", args).isNull();
}

/// A presentation of 3 s made in `dir` with the extra muxer `options`; its playlist.
inline QString makePresentation(const QTemporaryDir& dir, const QStringList& options) {
    return makeHls("96x64", 3, {}, options, dir.filePath("index.m3u8")) ? dir.filePath("index.m3u8") : QString();
}

/// "spliced.m3u8" in `dir`: `seconds` one-second segments, then a discontinuity and as many segments whose clock
/// starts 1000 s later (the same pictures and tone); its path, empty when ffmpeg failed.
inline QString makeSplicedPresentation(const QTemporaryDir& dir, int seconds) {
    if (!makeHls("96x64", seconds, {}, {"-hls_segment_filename", dir.filePath("a%d.ts")}, dir.filePath("a.m3u8")) ||
        !makeHls("96x64", seconds, {"-output_ts_offset", "1000"}, {"-hls_segment_filename", dir.filePath("b%d.ts")},
                 dir.filePath("b.m3u8")))
        return {};
    QByteArray spliced = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
    for (const char half : {'a', 'b'}) {
        if (half == 'b')
            spliced += "#EXT-X-DISCONTINUITY\n";
        for (int i = 0; i < seconds; ++i)
            spliced += "#EXTINF:1.0,\n" + QByteArray(1, half) + QByteArray::number(i) + ".ts\n";
    }
    spliced += "#EXT-X-ENDLIST\n";
    const QString path = dir.filePath("spliced.m3u8");
    return TestSupport::writeFile(path, spliced) ? path : QString();
}

/// Writes "m.m3u8", a master of "v.m3u8" and of an i-frame list written from the packet positions of `segments`
/// segments "seg<N>.ts" (ffmpeg lists none in a master): each key frame runs from its segment's start to the second
/// picture, in whole packets. The lengths of those key frames, one for each segment; fewer when a probe fails.
inline QList<qint64> writeIFrameMaster(const QTemporaryDir& dir, int segments) {
    QList<qint64> lengths;
    QByteArray iframes = "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                         "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-I-FRAMES-ONLY\n";
    for (int i = 0; i < segments; ++i) {
        const QString segment = dir.filePath(QString("seg%1.ts").arg(i));
        // One "pos," line for each packet, with empty lines between them.
        QList<qint64> positions;
        for (const QByteArray& line : runTool("ffprobe", {"-v", "error", "-select_streams", "v", "-show_entries",
                                                          "packet=pos", "-of", "csv=p=0", segment})
                                          .split('\n')) {
            bool ok = false;
            const qint64 position = line.left(line.indexOf(',')).trimmed().toLongLong(&ok);
            if (ok)
                positions << position;
        }
        if (positions.size() < 2 || positions.at(1) < 188)
            return lengths;
        const qint64 length = positions.at(1) / 188 * 188;
        lengths << length;
        iframes += "#EXTINF:1.0,\n#EXT-X-BYTERANGE:" + QByteArray::number(length) + "@0\nseg" + QByteArray::number(i) +
                   ".ts\n";
    }
    iframes += "#EXT-X-ENDLIST\n";
    const QByteArray master = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=500000\nv.m3u8\n"
                              "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=100000,URI=\"iframes.m3u8\"\n";
    for (const auto& [name, text] :
         {qMakePair(QString("iframes.m3u8"), iframes), qMakePair(QString("m.m3u8"), master)}) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
            return {};
    }
    return lengths;
}

/// A live playlist of the two 1 s chunks "seg<N>.ts" up to `newest`, ended once `newest` is `last`.
inline QByteArray liveWindow(int newest, int last) {
    const int first = std::max(0, newest - 1);
    QByteArray body =
        "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" + QByteArray::number(first) + "\n";
    for (int i = first; i <= newest; ++i)
        body += "#EXTINF:1.0,\nseg" + QByteArray::number(i) + ".ts\n";
    if (newest == last)
        body += "#EXT-X-ENDLIST\n";
    return body;
}

/// The video PES of a transport stream, each as its header and payload, in order.
inline QList<QByteArray> videoPes(const QByteArray& ts) {
    QList<QByteArray> units;
    int videoPid = -1;
    for (int at = 0; at + 188 <= ts.size(); at += 188) {
        const auto* p = reinterpret_cast<const quint8*>(ts.constData()) + at;
        if (p[0] != 0x47 || !(p[3] & 0x10))
            continue;
        const int pid = (p[1] & 0x1F) << 8 | p[2];
        const int offset = p[3] & 0x20 ? 5 + p[4] : 4;
        if (offset >= 188)
            continue;
        const QByteArray payload(reinterpret_cast<const char*>(p) + offset, 188 - offset);
        const bool start = p[1] & 0x40;
        if (videoPid < 0 && start && payload.startsWith(QByteArray("\0\0\1\xE0", 4)))
            videoPid = pid;
        if (pid != videoPid)
            continue;
        if (start)
            units.append(QByteArray());
        if (!units.isEmpty())
            units.last() += payload;
    }
    return units;
}

/// What a capturing pipeline took, cut into its PES of video stream 0xE0.
inline QList<QByteArray> splitPes(const QByteArray& pes) {
    QList<QByteArray> units;
    const QByteArray prefix("\0\0\1\xE0", 4);
    for (int at = pes.indexOf(prefix); at >= 0;) {
        const int next = pes.indexOf(prefix, at + 4);
        units.append(pes.mid(at, next < 0 ? -1 : next - at));
        at = next;
    }
    return units;
}

/// Checks that every picture in `shown` (what a capturing pipeline took) is one of the video PES of the segments
/// "v<V>_<N>.ts" in `dir`, whole, and that the variant changes only where a segment of 25 pictures begins.
inline void expectOneVariantAtATime(const QTemporaryDir& dir, int variants, int segments, const QByteArray& shown,
                                    QList<int>* played = nullptr) {
    QHash<QByteArray, int> variantOf;
    for (int v = 0; v < variants; ++v) {
        for (int s = 0; s < segments; ++s) {
            for (const QByteArray& unit :
                 videoPes(TestSupport::readFile(dir.filePath(QString("v%1_%2.ts").arg(v).arg(s)))))
                variantOf.insert(unit, v);
        }
    }
    const QList<QByteArray> units = splitPes(shown);
    ASSERT_EQ(units.size(), TestSupport::pesTimestamps(shown, 0xE0).size());
    for (int i = 0; i < units.size(); ++i) {
        ASSERT_TRUE(variantOf.contains(units.at(i))) << "picture " << i << " is no variant's";
        if (played)
            played->append(variantOf.value(units.at(i)));
        if (i % 25 != 0) {
            ASSERT_EQ(variantOf.value(units.at(i)), variantOf.value(units.at(i - 1))) << "picture " << i;
        }
    }
}

using TestSupport::ScreenHost;

/// Runs an injector on a playlist (a path, or an http URL) the way the player does, up to the decoders' start.
struct Session {
    /// `connect` attaches what the test itself answers before the start; `answer` is how a finished command is
    /// answered: later, on the test's thread, as the player does, or at once, inside the signal. With
    /// `restartsDecoders` the test answers the hand-over at a new stream as the player does.
    explicit Session(const QString& playlist, const std::function<void(InjectorHLS&)>& connect = {},
                     Qt::ConnectionType answer = Qt::AutoConnection, bool restartsDecoders = false) {
        screen.setRestartsDecoders(restartsDecoders);
        if (connect)
            connect(injector);
        QObject::connect(&injector, &InjectorAbstract::aboutToStart, &injector, [this] { ++aboutToStart; });
        QObject::connect(&injector, &InjectorAbstract::endOfMediaReached, &injector, [this] { ++ends; });
        QObject::connect(
            &injector, &InjectorAbstract::commandFinished, &injector,
            [this](int c) {
                injector.commandHandled(c);
                ++commands;
            },
            answer);
        QObject::connect(&injector, &InjectorAbstract::streamEvent, &injector,
                         [this](const StreamEvent& e) { events.append(e); });
        injector.setHost(&screen);
        const QUrl url = playlist.startsWith("http") ? QUrl(playlist) : QUrl::fromLocalFile(playlist);
        EXPECT_TRUE(injector.start(url, 0.0, 0xFFFF, 0xFFFF));
        EXPECT_TRUE(waitFor([this] { return aboutToStart == 1; }));
        video = static_cast<CapturingPipeline*>(injector.videoPipeline());
        audio = static_cast<CapturingPipeline*>(injector.audioPipeline());
        video->attach();
        audio->attach();
        injector.decodersReady();
    }
    ScreenHost screen;
    InjectorHLS injector{nullptr};
    CapturingPipeline* video = nullptr;
    CapturingPipeline* audio = nullptr;
    int aboutToStart = 0;
    int ends = 0;
    std::atomic<int> commands{0};
    QList<StreamEvent> events;
};

/// The five one-second chunks of a live window were each fetched once, in order, and all their pictures came.
inline void expectEveryChunkOnce(const TestSupport::ScriptedServer& server, const Session& session) {
    QStringList chunks;
    for (const QByteArray& request : server.requests()) {
        if (!request.startsWith("GET /live"))
            chunks << QString::fromLatin1(TestSupport::requestPath(request));
    }
    EXPECT_EQ(chunks, (QStringList{"/seg0.ts", "/seg1.ts", "/seg2.ts", "/seg3.ts", "/seg4.ts"}))
        << "each once, in order";
    EXPECT_EQ(TestSupport::pesTimestamps(session.video->data(), 0xE0).size(), 5 * 25);
}

} // namespace HlsPlayTest
} // namespace Kestrel
