#include "hls/nginxserver.h"
#include "kestrel/recorder.h"
#include "sources/scriptedserver.h"
#include "sources/transferpolicy.h"
#include "support/media.h"
#include "support/privatenetwork.h"
#include "support/wait.h"
#include "tsfixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtEndian>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

namespace {

/// What the recorder reports, per id, in the order it came.
struct Events {
    Events() {
        QObject::connect(Recorder::instance(), &Recorder::started, [this](int id) { started << id; });
        QObject::connect(Recorder::instance(), &Recorder::stopped, [this](int id, Recorder::StopReason reason) {
            stopped << qMakePair(id, reason);
            if (onStopped)
                onStopped(id);
        });
    }
    ~Events() { Recorder::destroyInstance(); }
    bool waitStopped(int id, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return waitFor(
            [&] {
                for (const auto& s : stopped)
                    if (s.first == id)
                        return true;
                return false;
            },
            timeout);
    }
    Recorder::StopReason reasonOf(int id) const {
        for (const auto& s : stopped)
            if (s.first == id)
                return s.second;
        return Recorder::StopReason(-1);
    }
    QList<int> started;
    QList<QPair<int, Recorder::StopReason>> stopped;
    std::function<void(int)> onStopped;
};

Recorder::StartArguments request(const QUrl& url, const QString& output, int flags = 0) {
    Recorder::StartArguments args;
    args.sourceUrl = url;
    args.outputFilename = output;
    args.flags = flags;
    return args;
}

/// Answers every request with a status line and no body.
ScriptedServer::Handler statusServer(const QByteArray& status) {
    return [status](ScriptedServer::Connection& c, const QByteArray&, int) {
        c.send("HTTP/1.1 " + status + "\r\nContent-Length: 0\r\n\r\n");
        c.waitForPeerClose(2000);
    };
}

/// Serves `body` whole.
ScriptedServer::Handler bodyServer(const QByteArray& body) {
    return [body](ScriptedServer::Connection& c, const QByteArray&, int) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        c.waitForPeerClose(10000);
    };
}

/// Promises the pattern resource, breaks off after 1000 bytes, and then answers no request again.
void cutServer(ScriptedServer::Connection& c, const QByteArray&, int index) {
    if (index == 0)
        c.send("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(kPatternFileBytes) + "\r\n\r\n" +
               patternBytes(0, 1000));
}

/// A live stream of unknown length whose first connection sends 1000 bytes and then nothing for `stallMs`. A later
/// connection is sent the rest when `comesBack`, and otherwise nothing after its answer. `connections` counts them.
ScriptedServer::Handler stallingServer(int stallMs, bool comesBack,
                                       std::shared_ptr<std::atomic<int>> connections = {}) {
    return [=](ScriptedServer::Connection& c, const QByteArray&, int index) {
        if (connections)
            ++*connections;
        c.send("HTTP/1.1 200 OK\r\n\r\n");
        if (index == 0) {
            c.send(patternBytes(0, 1000));
            if (!c.waitForPeerClose(stallMs))
                c.send(patternBytes(1000, kPatternFileBytes - 1000));
        } else if (comesBack) {
            c.send(patternBytes(1000, kPatternFileBytes - 1000));
        } else {
            c.waitForPeerClose(60000);
        }
    };
}

} // namespace

TEST(Recorder, RefusedRequestsLeaveTheOldRecordingAloneAndUseUpTheirIds) {
    QTemporaryDir dir;
    const QString output = dir.filePath("keep.ts");
    writeFile(output, "an earlier recording");
    writeFile(output + ".idx", "its index");
    const QUrl self = QUrl::fromLocalFile(output);
    const QList<QUrl> refused = {QUrl("rtsp://127.0.0.1/x"),
                                 QUrl("https://127.0.0.1/x"),
                                 QUrl("keep.ts"),
                                 QUrl::fromLocalFile(dir.filePath("missing.ts")),
                                 QUrl("udp://10.0.0.1:5000"),
                                 QUrl("igmp://239.1.2.3"),
                                 QUrl("udp://example.invalid:5000"),
                                 self};
    Events events;
    int expectedId = 1;
    for (const QUrl& url : refused) {
        for (int flags : {0, Recorder::RemoveAtStart | Recorder::RemoveAtStop}) {
            SCOPED_TRACE(url.toString().toStdString());
            EXPECT_EQ(Recorder::instance()->start(request(url, output, flags)), -1);
            ++expectedId;
        }
    }
    const QUrl looped = QUrl::fromLocalFile(dir.filePath("keep.1.ts"));
    writeFile(dir.filePath("keep.1.ts"), "a segment");
    EXPECT_EQ(Recorder::instance()->start(request(looped, output, Recorder::Looped | Recorder::RemoveAtStart)), -1);
    ++expectedId;
    EXPECT_EQ(readFile(output), QByteArray("an earlier recording"));
    EXPECT_EQ(readFile(output + ".idx"), QByteArray("its index"));
    EXPECT_EQ(readFile(dir.filePath("keep.1.ts")), QByteArray("a segment"));

    const QString source = dir.filePath("source.ts");
    writeFile(source, tsStream(100, 10, 0, 3600));
    const QString recording = dir.filePath("rec.ts");
    const int id = Recorder::instance()->start(request(QUrl::fromLocalFile(source), recording));
    EXPECT_EQ(id, expectedId);
    EXPECT_TRUE(events.started.isEmpty()); // never from inside start
    EXPECT_EQ(Recorder::instance()->sourceUrlToId(QUrl::fromLocalFile(source)), id);
    EXPECT_EQ(Recorder::instance()->idToOutputFilename(id), recording);
    ASSERT_TRUE(waitFor([&] { return events.started == QList<int>{id}; }));
    ASSERT_TRUE(waitFor([&] { return QFile(recording).size() == 100 * 188; }));
    Recorder::instance()->stop(id);
    Recorder::instance()->stop(id + 100); // unknown: ignored
    ASSERT_TRUE(events.waitStopped(id));
    EXPECT_EQ(events.reasonOf(id), Recorder::StopRequested);
    EXPECT_EQ(readFile(recording), readFile(source));
    EXPECT_EQ(Recorder::instance()->sourceUrlToId(QUrl::fromLocalFile(source)), -1);
    EXPECT_TRUE(Recorder::instance()->idToOutputFilename(id).isNull());
    EXPECT_TRUE(Recorder::instance()->idToSourceUrl(id).isEmpty());
    waitFor([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(events.stopped.size(), 1);
}

namespace {

/// Every file below `root`, with its bytes.
QMap<QString, QByteArray> filesBelow(const QString& root) {
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(path, readFile(path));
    }
    return files;
}

} // namespace

// An output name that names a directory ("", "DIR/", "DIR/." or "DIR/..") names no file for a looped recording's
// segments either: both kinds of recording refuse it, and nothing is written or removed, here or above.
TEST(Recorder, OutputsThatNameNoFileAreRefusedAndTouchNothing) {
    QTemporaryDir dir;
    const QString deepest = dir.filePath("a/b/c");
    ASSERT_TRUE(QDir().mkpath(deepest));
    const QString source = dir.filePath("source.ts");
    writeFile(source, tsStream(100, 10, 0, 3600));
    // What segments named after nothing would be called, left at every level by an earlier run.
    for (const QString& level : {dir.path(), dir.filePath("a"), dir.filePath("a/b"), deepest})
        for (const char* name : {".1.", "~.1.", ".1..idx", "~.1..idx", ".2."})
            writeFile(level + "/" + name, "kept");
    const QMap<QString, QByteArray> before = filesBelow(dir.path());
    // A relative name resolves against the working directory: here, the deepest folder, so that a fault stays inside.
    const QString working = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(deepest));
    Events events;
    for (const QString& output : {QString(), deepest + "/", deepest + "/.", deepest + "/..", QStringLiteral(".")}) {
        for (int flags :
             {int(Recorder::Looped), Recorder::Looped | Recorder::RemoveAtStart | Recorder::RemoveAtStop, 0}) {
            SCOPED_TRACE((output + " flags " + QString::number(flags)).toStdString());
            EXPECT_EQ(Recorder::instance()->start(request(QUrl::fromLocalFile(source), output, flags)), -1);
        }
    }
    waitFor([] { return false; }, std::chrono::milliseconds(200)); // what the background cleaner would have done
    QDir::setCurrent(working);
    EXPECT_TRUE(events.started.isEmpty());
    const QMap<QString, QByteArray> after = filesBelow(dir.path());
    QStringList touched;
    for (const QString& path : before.keys() + after.keys())
        if (before.value(path, "(none)") != after.value(path, "(none)") && !touched.contains(path))
            touched << path;
    EXPECT_TRUE(touched.isEmpty()) << "written or removed: " << touched.join(", ").toStdString();
}

// A file that a running recording writes is not taken by another: the second start is refused, and the first
// recording's bytes stay its own.
TEST(Recorder, ARunningRecordingsFilesAreNotTakenByAnother) {
    QTemporaryDir sources;
    const QByteArray stream = tsStream(100, 10, 0, 3600);
    const QString first = sources.filePath("first.ts");
    const QString second = sources.filePath("second.ts");
    writeFile(first, stream);
    writeFile(second, tsStream(50, 10, 900000, 3600));
    struct Row {
        const char* name;
        int firstFlags;
        const char* firstOutput;
        const char* written; ///< the file the first recording fills
        int secondFlags;
        const char* secondOutput;
    } rows[] = {
        {"the same file", 0, "rec.ts", "rec.ts", 0, "rec.ts"},
        {"its index", 0, "rec.ts", "rec.ts", 0, "rec.ts.idx"},
        {"a segment of a loop", Recorder::Looped, "show.ts", "~show.1.ts", 0, "~show.1.ts"},
        {"the same loop", Recorder::Looped, "show.ts", "~show.1.ts", Recorder::Looped | Recorder::RemoveAtStart,
         "show.ts"},
        {"a loop over a file", 0, "show.1.ts", "show.1.ts", Recorder::Looped, "show.ts"},
    };
    Events events;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        const QString written = dir.filePath(row.written);
        const int id = Recorder::instance()->start(
            request(QUrl::fromLocalFile(first), dir.filePath(row.firstOutput), row.firstFlags));
        ASSERT_GT(id, 0);
        ASSERT_TRUE(waitFor([&] { return QFile(written).size() == stream.size(); }));
        EXPECT_EQ(Recorder::instance()->start(
                      request(QUrl::fromLocalFile(second), dir.filePath(row.secondOutput), row.secondFlags)),
                  -1);
        waitFor([] { return false; }, std::chrono::milliseconds(200)); // what a second writer would have done
        EXPECT_EQ(readFile(written), stream);
        Recorder::instance()->stop(id);
        ASSERT_TRUE(events.waitStopped(id));
        EXPECT_EQ(events.reasonOf(id), Recorder::StopRequested);
    }
}

TEST(Recorder, HttpRecordingsEndWithTheirSourceOnceEverythingIsWritten) {
    const QByteArray small = patternBytes(0, 1024);
    const QByteArray large = patternBytes(0, 50 << 20);
    const auto stalledConnections = std::make_shared<std::atomic<int>>(0);
    struct Row {
        const char* name;
        ScriptedServer::Handler handler;
        QByteArray expected;
        Recorder::StopReason reason;
        int mostConnections = 0; ///< 0: any number
    } rows[] = {
        {"1 KiB", bodyServer(small), small, Recorder::Finished},
        {"50 MiB", bodyServer(large), large, Recorder::Finished},
        {"known length", fileServer(Serve::Ranges), patternBytes(0, kPatternFileBytes), Recorder::Finished},
        {"chunked", fileServer(Serve::Chunked), patternBytes(0, kPatternFileBytes), Recorder::Finished},
        {"not found", statusServer("404 Not Found"), QByteArray(), Recorder::SourceError},
        {"cut short", &cutServer, patternBytes(0, 1000), Recorder::SourceError},
        {"stalls 8 s", stallingServer(8000, true), patternBytes(0, kPatternFileBytes), Recorder::Finished},
        // Taken up again once by the stall rule, then given up, where it was asked again and again for 20 s.
        {"stalls for good", stallingServer(60000, false, stalledConnections), patternBytes(0, 1000),
         Recorder::SourceError, 1 + TransferPolicy::kStallResumes},
    };
    Events events;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedServer server(row.handler);
        QTemporaryDir dir;
        const QString path = dir.filePath("show.ts");
        QByteArray atStop;
        events.onStopped = [&](int) { atStop = readFile(path); };
        const int id = Recorder::instance()->start(request(QUrl(server.url("/stream.ts")), path));
        ASSERT_GT(id, 0);
        ASSERT_TRUE(events.waitStopped(id, std::chrono::seconds(60)));
        EXPECT_EQ(events.reasonOf(id), row.reason);
        EXPECT_EQ(atStop, row.expected); // all that came is written when the end is reported
        if (row.mostConnections > 0) {
            EXPECT_LE(stalledConnections->load(), row.mostConnections);
        }
    }
    {
        SCOPED_TRACE("refused");
        events.onStopped = nullptr; // its captures have gone with the rows' loop
        QTemporaryDir dir;
        const QUrl nobody(QString("http://127.0.0.1:%1/stream.ts").arg(freePort()));
        const int id = Recorder::instance()->start(request(nobody, dir.filePath("show.ts")));
        ASSERT_GT(id, 0);
        ASSERT_TRUE(events.waitStopped(id, std::chrono::seconds(30)));
        EXPECT_EQ(events.reasonOf(id), Recorder::SourceError);
    }
}

TEST(Recorder, MulticastRecordingsTakeEveryDatagramOfTheGroup) {
    QTemporaryDir dir;
    const quint16 port = quint16(freePort());
    Events events;
    const int udp =
        Recorder::instance()->start(request(QUrl(QString("udp://239.1.2.3:%1").arg(port)), dir.filePath("udp.ts")));
    const int igmp =
        Recorder::instance()->start(request(QUrl(QString("IGMP://239.1.2.3:%1").arg(port)), dir.filePath("igmp.ts")));
    ASSERT_GT(udp, 0);
    ASSERT_GT(igmp, 0);
    const QByteArray stream = tsStream(7 * 400, 7, 0, 3600);
    QUdpSocket sender;
    for (int at = 0; at < stream.size(); at += 7 * 188) {
        ASSERT_EQ(sender.writeDatagram(stream.mid(at, 7 * 188), QHostAddress("239.1.2.3"), port), 7 * 188);
        if (at % (7 * 188 * 20) == 0)
            waitFor([] { return false; }, std::chrono::milliseconds(2)); // a pace the socket buffers keep up with
    }
    ASSERT_TRUE(waitFor([&] {
        return QFile(dir.filePath("udp.ts")).size() == stream.size() &&
               QFile(dir.filePath("igmp.ts")).size() == stream.size();
    }));
    EXPECT_TRUE(waitFor([&] { return events.started.size() == 2; }));
    Recorder::instance()->stop(udp);
    Recorder::instance()->stop(igmp);
    ASSERT_TRUE(events.waitStopped(udp) && events.waitStopped(igmp));
    EXPECT_EQ(events.reasonOf(udp), Recorder::StopRequested);
    EXPECT_EQ(events.reasonOf(igmp), Recorder::StopRequested);
    EXPECT_EQ(readFile(dir.filePath("udp.ts")), stream);
    EXPECT_EQ(readFile(dir.filePath("igmp.ts")), stream);
    // Every entry points at a PCR packet, with the time since the first PCR in whole milliseconds.
    const auto entries = readIndexFile(dir.filePath("udp.ts.idx"));
    EXPECT_EQ(entries.size(), 399);
    const auto pcrAt = [&](qint64 offset) {
        const auto* p = reinterpret_cast<const uchar*>(stream.constData() + offset);
        EXPECT_TRUE(p[0] == 0x47 && (p[3] & 0x20) && (p[5] & 0x10)) << offset;
        return (qint64(qFromBigEndian<quint32>(p + 6)) << 1) | (p[10] >> 7);
    };
    const qint64 first = pcrAt(0);
    for (const RawEntry& entry : entries)
        EXPECT_NEAR(entry.ms, (pcrAt(entry.offset) - first) / 90, 1) << entry.offset;
}

TEST(Recorder, LimitsAndWriteFailuresGiveTheirReasons) {
    QTemporaryDir dir;
    // 2000 s of stream in 376 KB: one PCR per packet, a second apart.
    const QString source = dir.filePath("source.ts");
    writeFile(source, tsStream(2000, 1, 0, 90000));
    ASSERT_TRUE(QFile::link("/dev/full", dir.filePath("full.ts")));
    // The file source reads far faster than real time, so the whole stream comes in one region: a limit holds to
    // the packet that passes it.
    struct Row {
        const char* name;
        QString output;
        qint64 sizeLimit;
        double durationLimit;
        Recorder::StopReason reason;
        int packets; ///< recorded, when the recording keeps a file
    } rows[] = {
        {"size", dir.filePath("size.ts"), 50000, 0.0, Recorder::SizeLimitReached, 50000 / kTsPacket + 1},
        {"duration", dir.filePath("duration.ts"), 0, 100.0, Recorder::DurationLimitReached, 102},
        {"full disk", dir.filePath("full.ts"), 0, 0.0, Recorder::NoFreeSpace, -1},
    };
    Events events;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Recorder::StartArguments args = request(QUrl::fromLocalFile(source), row.output);
        args.sizeLimit = row.sizeLimit;
        args.durationLimit = row.durationLimit;
        const int id = Recorder::instance()->start(args);
        ASSERT_GT(id, 0);
        ASSERT_TRUE(events.waitStopped(id));
        EXPECT_EQ(events.reasonOf(id), row.reason);
        if (row.packets < 0)
            continue;
        EXPECT_EQ(readFile(row.output), readFile(source).left(row.packets * kTsPacket));
        const auto entries = readIndexFile(row.output + ".idx");
        ASSERT_FALSE(entries.isEmpty());
        EXPECT_EQ(entries.last().ms, (row.packets - 1) * 1000);
    }
    {
        SCOPED_TRACE("file size limit of the process");
        const QString big = dir.filePath("big-source.ts");
        writeFile(big, tsStream(24000, 10, 0, 3600));
        const ScopedFileSizeLimit limit(3 * 1024 * 1024); // room for the ring's own storage
        const int id = Recorder::instance()->start(request(QUrl::fromLocalFile(big), dir.filePath("big.ts")));
        ASSERT_GT(id, 0);
        ASSERT_TRUE(events.waitStopped(id));
        EXPECT_EQ(events.reasonOf(id), Recorder::OutputError);
    }
}

TEST(Recorder, CyrillicNamesOfEqualLengthAreTwoRecordings) {
    QTemporaryDir dir;
    const QByteArray one = patternBytes(0, 5000);
    const QByteArray two = patternBytes(7, 3000);
    ScriptedServer first(bodyServer(one));
    ScriptedServer second(bodyServer(two));
    Events events;
    const QString a = dir.filePath(QString::fromUtf8("запись.ts"));
    const QString b = dir.filePath(QString::fromUtf8("выпуск.ts"));
    ASSERT_EQ(QFileInfo(a).fileName().size(), QFileInfo(b).fileName().size());
    const int ida = Recorder::instance()->start(request(QUrl(first.url("/a.ts")), a));
    const int idb = Recorder::instance()->start(request(QUrl(second.url("/b.ts")), b));
    ASSERT_TRUE(events.waitStopped(ida) && events.waitStopped(idb));
    EXPECT_EQ(events.reasonOf(ida), Recorder::Finished);
    EXPECT_EQ(readFile(a), one);
    EXPECT_EQ(readFile(b), two);
    EXPECT_TRUE(QFile::exists(a + ".idx"));
    EXPECT_TRUE(QFile::exists(b + ".idx"));
}

namespace {

/// The files of a looped recording "show.ts" in `dir`, by segment number: show.N.ts or ~show.N.ts.
QMap<int, QString> segmentsOf(const QString& dir) {
    QMap<int, QString> segments;
    const QRegularExpression name(QStringLiteral("^~?show\\.([1-9][0-9]*)\\.ts$"));
    for (const QString& file : QDir(dir).entryList(QDir::Files)) {
        const QRegularExpressionMatch match = name.match(file);
        if (match.hasMatch())
            segments.insert(match.captured(1).toInt(), QDir(dir).filePath(file));
    }
    return segments;
}

} // namespace

// A small disk: a single file ends with NoFreeSpace; a looped recording goes on, losing only its oldest segments,
// and what it kept is the end of the stream, byte for byte.
TEST(Recorder, ASmallDiskEndsAFileAndTrimsALoop) {
    QTemporaryDir dir, disk;
    if (!mountSmallFileSystem(disk.path(), 6 * 1024 * 1024))
        GTEST_SKIP() << "no private mounts here";
    // A second of stream per packet: a segment closes after 600 packets, or after the first write beyond them (the
    // file is read far faster than real time, so writes come in large pieces). 18.8 MB in all: three times the disk.
    const QByteArray stream = tsStream(100000, 1, 0, 90000);
    const QString source = dir.filePath("source.ts");
    writeFile(source, stream);
    Events events;
    const int single = Recorder::instance()->start(request(QUrl::fromLocalFile(source), disk.filePath("one.ts")));
    ASSERT_GT(single, 0);
    ASSERT_TRUE(events.waitStopped(single));
    EXPECT_EQ(events.reasonOf(single), Recorder::NoFreeSpace);
    // What the disk took ends on a whole packet, and its index points into it only, closed by its end mark so that
    // a player sees the end at once.
    const QByteArray written = readFile(disk.filePath("one.ts"));
    EXPECT_EQ(written.size() % kTsPacket, 0) << written.size();
    EXPECT_TRUE(stream.startsWith(written));
    bool finished = false;
    const auto entries = readIndexFile(disk.filePath("one.ts.idx"), &finished);
    EXPECT_TRUE(finished);
    ASSERT_FALSE(entries.isEmpty());
    EXPECT_LE(entries.last().offset + kTsPacket, written.size());
    QFile::remove(disk.filePath("one.ts"));
    QFile::remove(disk.filePath("one.ts.idx"));

    // A file source follows its file for ever: the recording is stopped once the stream's end is on the disk.
    const int looped =
        Recorder::instance()->start(request(QUrl::fromLocalFile(source), disk.filePath("show.ts"), Recorder::Looped));
    ASSERT_GT(looped, 0);
    QMap<int, QString> segments;
    QByteArray kept;
    const bool whole = waitFor(
        [&] {
            segments = segmentsOf(disk.path());
            kept.clear();
            for (const QString& path : segments)
                kept += readFile(path);
            return kept.size() > stream.size() / 10 && stream.endsWith(kept);
        },
        std::chrono::seconds(30));
    Recorder::instance()->stop(looped);
    ASSERT_TRUE(events.waitStopped(looped));
    EXPECT_TRUE(whole) << kept.size()
                       << " bytes kept, the end of the stream among them: " << stream.endsWith(kept.right(kTsPacket));
    EXPECT_EQ(events.reasonOf(looped), Recorder::StopRequested) << "a full disk did not end it";
    ASSERT_FALSE(segments.isEmpty());
    EXPECT_GT(segments.firstKey(), 1) << "the oldest segments made room";
    EXPECT_EQ(segments.lastKey() - segments.firstKey() + 1, segments.size()) << "only the oldest went";
}

// ffmpeg sends a film to a group in real time, keeping a copy of the bytes it sent: the recording is that copy, ffprobe
// reads it, and every index entry points at a packet with a PCR, at that PCR's time since the first.
TEST(Recorder, AGroupFedByFfmpegInRealTimeIsRecordedWhole) {
    const QString film = makeMedia("recorder-group.ts",
                                   {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=4", "-f", "lavfi", "-i",
                                    "sine=duration=4", "-c:v", "libx264", "-g", "25", "-c:a", "aac", "-f", "mpegts"});
    ASSERT_FALSE(film.isEmpty());
    QTemporaryDir dir;
    const quint16 port = quint16(freePort());
    const QString group = QStringLiteral("239.1.2.4:%1").arg(port);
    Events events;
    const int id = Recorder::instance()->start(request(QUrl("udp://" + group), dir.filePath("group.ts")));
    ASSERT_GT(id, 0);
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-v", "error", "-re", "-i", film, "-map", "0", "-c", "copy", "-f", "tee",
                            "[f=mpegts]udp://" + group + "?pkt_size=1316|[f=mpegts]" + dir.filePath("sent.ts")});
    ASSERT_TRUE(ffmpeg.waitForStarted());
    ASSERT_TRUE(waitFor([&] { return ffmpeg.state() == QProcess::NotRunning; }, std::chrono::seconds(30)));
    ASSERT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();
    const QByteArray sent = readFile(dir.filePath("sent.ts"));
    ASSERT_GT(sent.size(), 0);
    EXPECT_TRUE(waitFor([&] { return QFile(dir.filePath("group.ts")).size() >= sent.size(); }));
    Recorder::instance()->stop(id);
    ASSERT_TRUE(events.waitStopped(id));
    EXPECT_EQ(events.started, QList<int>{id});
    EXPECT_EQ(events.reasonOf(id), Recorder::StopRequested);
    EXPECT_TRUE(readFile(dir.filePath("group.ts")) == sent) << "the recording is the bytes sent";
    EXPECT_FALSE(
        runTool("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name", dir.filePath("group.ts")}).isEmpty());

    // The PCRs, found apart from the recorder: the first PID that carries one is the clock.
    int clockPid = -1;
    qint64 first = -1;
    QMap<qint64, qint64> pcrAt; // offset -> ms since the first PCR
    for (int at = 0; at + kTsPacket <= sent.size(); at += kTsPacket) {
        const auto* p = reinterpret_cast<const uchar*>(sent.constData() + at);
        const int pid = (p[1] & 0x1F) << 8 | p[2];
        if (!(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10) || (clockPid >= 0 && pid != clockPid))
            continue;
        const qint64 pcr = (qint64(qFromBigEndian<quint32>(p + 6)) << 1) | (p[10] >> 7);
        if (clockPid < 0) {
            clockPid = pid;
            first = pcr;
        }
        pcrAt.insert(at, (pcr - first) / 90);
    }
    const auto entries = readIndexFile(dir.filePath("group.ts.idx"));
    EXPECT_GE(entries.size(), pcrAt.size() - 2);
    for (const RawEntry& entry : entries) {
        ASSERT_TRUE(pcrAt.contains(entry.offset)) << entry.offset;
        EXPECT_NEAR(entry.ms, pcrAt.value(entry.offset), 1) << entry.offset;
    }
}

// The same from nginx: 1 KiB, 50 MiB, and a body it sends in chunks (its include filter does not know the length),
// each recorded whole and ended as Finished; a missing file ends with SourceError.
TEST(Recorder, HttpRecordingsFromNginx) {
    QTemporaryDir root;
    const QByteArray small = patternBytes(0, 1024);
    const QByteArray large = patternBytes(0, 50 << 20);
    const QByteArray chunked = patternBytes(0, 3 << 20);
    writeFile(root.filePath("small.ts"), small);
    writeFile(root.filePath("large.ts"), large);
    writeFile(root.filePath("busy.html"), "<html><body>Service unavailable</body></html>");
    QDir(root.path()).mkdir("chunked");
    writeFile(root.filePath("chunked/body.ts"), chunked);
    Nginx nginx(root.path(), "location /chunked/ { ssi on; ssi_types *; }");
    ASSERT_TRUE(nginx.ready);
    struct Row {
        const char* path;
        QByteArray expected;
        Recorder::StopReason reason;
        int mostConnections = 0; ///< 0: any number
    } rows[] = {
        {"small.ts", small, Recorder::Finished},
        {"large.ts", large, Recorder::Finished},
        {"chunked/body.ts", chunked, Recorder::Finished},
        {"missing.ts", QByteArray(), Recorder::SourceError},
        {"busy.html", QByteArray(), Recorder::SourceError}, // an error page sent with 200 holds no recording
    };
    Events events;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        QTemporaryDir dir;
        const QString path = dir.filePath("show.ts");
        const int id = Recorder::instance()->start(request(nginx.url(row.path), path));
        ASSERT_GT(id, 0);
        ASSERT_TRUE(events.waitStopped(id, std::chrono::seconds(60)));
        EXPECT_EQ(events.reasonOf(id), row.reason);
        EXPECT_TRUE(readFile(path) == row.expected) << readFile(path).size() << " bytes";
    }
    const QList<QStringList> log = nginx.log();
    ASSERT_FALSE(log.isEmpty());
}
