// A playlist fetched over HTTP names local files (as a variant, a chunk or a key): none of them is ever opened, while
// what the playlist names over HTTP still plays.
#include "hls/injectorhls.h"

#include "sources/scriptedserver.h"
#include "support/capturingpipeline.h"
#include "support/media.h"
#include "support/wait.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

using namespace Kestrel;
using Kestrel::TestSupport::CapturingPipeline;
using Kestrel::TestSupport::requestPath;
using Kestrel::TestSupport::runTool;
using Kestrel::TestSupport::waitFor;
using Kestrel::TestSupport::writeFile;

namespace {

/// Counts every open of a file in one directory, through inotify.
class OpenWatch {
public:
    // Non-blocking, so that the read loop in opened() ends once the queue is empty instead of
    // hanging the test.
    explicit OpenWatch(const QString& dir)
        : m_fd(inotify_init1(IN_NONBLOCK)) {
        // Covers the directory and the files directly in it. A test has to check ok() first: a
        // watch that could not be set up would report no opens and let it pass.
        m_ok = m_fd >= 0 && inotify_add_watch(m_fd, QFile::encodeName(dir).constData(), IN_OPEN) >= 0;
    }
    ~OpenWatch() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_ok; }
    /// The names opened since the watch began.
    QStringList opened() {
        // Aligned because the bytes are read in place as inotify_event. The kernel hands over
        // whole events only, and 4096 bytes hold one with the longest file name.
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // An event without a name concerns the directory itself and is kept as ".".
                m_names << (event->len ? QFile::decodeName(event->name) : QStringLiteral("."));
                // Events vary in length: len counts the name with its padding. "key" is padded to
                // 16 bytes, so with the 16-byte header the next event starts 32 bytes on.
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return m_names;
    }

private:
    int m_fd;
    bool m_ok = false;
    QStringList m_names;
};

} // namespace

TEST(InjectorHlsLocalLinks, ARemotePlaylistNeverOpensALocalFile) {
    CapturingPipeline::install();
    QTemporaryDir served;
    QTemporaryDir local; // what the remote playlists point at: a playlist, segments and a key that would all play
    ASSERT_TRUE(!runTool("ffmpeg", TestSupport::ffmpegQuiet() + TestSupport::testSourceInputs("96x64", 2, false) +
                                       QStringList{"-c:v", "mpeg2video", "-g", "25", "-f", "hls", "-hls_time", "1",
                                                   "-hls_playlist_type", "vod", "-hls_segment_filename",
                                                   served.filePath("seg%d.ts"), served.filePath("v.m3u8")})
                     .isNull());
    for (const char* name : {"seg0.ts", "seg1.ts"})
        ASSERT_TRUE(QFile::copy(served.filePath(name), local.filePath(name)));
    const QByteArray localDir = QUrl::fromLocalFile(local.path()).toEncoded();
    ASSERT_TRUE(writeFile(local.filePath("v.m3u8"), "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nseg0.ts\n"
                                                    "#EXTINF:1.0,\nseg1.ts\n#EXT-X-ENDLIST\n"));
    // Sixteen bytes, the length of an AES-128 key, so its size is no reason to refuse it.
    ASSERT_TRUE(writeFile(local.filePath("key"), QByteArray(16, 'k')));

    const QByteArray head = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
    struct Row {
        const char* name;
        QByteArray playlist; ///< served as /p.m3u8
    };
    // In each list something served over HTTP follows the local link. The local variant has the
    // higher bandwidth, 900000 against 100000. In the key row seg0.ts is not really encrypted: it
    // is enough that the key is wanted, and METHOD=NONE frees seg1.ts from it.
    const Row rows[] = {
        {"a variant", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=900000\n" + localDir +
                          "/v.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=100000\nv.m3u8\n"},
        {"a chunk", head + "#EXTINF:1.0,\n" + localDir + "/seg0.ts\n#EXTINF:1.0,\nseg1.ts\n#EXT-X-ENDLIST\n"},
        {"a key", head + "#EXT-X-KEY:METHOD=AES-128,URI=\"" + localDir +
                      "/key\"\n#EXTINF:1.0,\nseg0.ts\n#EXT-X-KEY:METHOD=NONE\n#EXTINF:1.0,\nseg1.ts\n"
                      "#EXT-X-ENDLIST\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Made after the local files are written, so that the copying above is not counted, and
        // anew for each row, so that an open is charged to the row that caused it.
        OpenWatch watch(local.path());
        ASSERT_TRUE(watch.ok());
        const QString root = served.path();
        TestSupport::ScriptedServer server(
            [&](TestSupport::ScriptedServer::Connection& c, const QByteArray& request, int) {
                const QByteArray path = requestPath(request);
                const QByteArray body = path == "/p.m3u8" ? row.playlist : TestSupport::readFile(root + path);
                c.send("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
                c.waitForPeerClose(200);
            });
        InjectorHLS injector(nullptr);
        int aboutToStart = 0;
        QObject::connect(&injector, &InjectorAbstract::aboutToStart, &injector, [&] {
            ++aboutToStart;
            // The casts hold because CapturingPipeline::install() ran before the injector was
            // made.
            static_cast<CapturingPipeline*>(injector.videoPipeline())->attach();
            static_cast<CapturingPipeline*>(injector.audioPipeline())->attach();
            injector.decodersReady();
        });
        ASSERT_TRUE(injector.start(QUrl(QString::fromLatin1(server.url("/p.m3u8"))), 0, 0xFFFF, 0xFFFF));
        // The refused link ends the start (the variant first chosen) or is passed over for what follows it.
        ASSERT_TRUE(waitFor(
            [&] {
                // In the chunk and key rows /seg1.ts comes after the refused link, so a request
                // for it shows that the play got past.
                for (const QByteArray& request : server.requests()) {
                    if (requestPath(request) == "/seg1.ts")
                        return true;
                }
                return injector.currentState() == InjectorAbstract::Idle;
            },
            std::chrono::seconds(15)));
        injector.stop();
        // Read after stop(), so that opens up to the end of the play count. Even an open of the
        // directory itself fails the row.
        EXPECT_EQ(watch.opened(), QStringList()) << "no local file opened";
    }
}
