#pragma once

// Fixtures of the MP4 tests: files made by ffmpeg at run time, and what ffprobe says of them.

#include "mp4/bytestream.h"
#include "support/media.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace Mp4Testing {

/// A picture and a tone of `seconds` seconds with key frames every 12 pictures and B-frames; `container` is
/// "fragmented" (fragments from the first byte, one per key frame), "plain" (one movie box) or "dash" (the same as
/// fragmented, but with a segment index box per fragment, as one-file presentations have).
inline QString makeFile(const QString& container, const QString& videoCodec = "libx264", int seconds = 2,
                        const QString& audioCodec = "aac") {
    const QString d = QString::number(seconds);
    QStringList args{"-f",       "lavfi",    "-i",      "testsrc=size=176x144:rate=25:duration=" + d,
                     "-f",       "lavfi",    "-i",      "sine=frequency=440:sample_rate=44100:duration=" + d,
                     "-c:v",     videoCodec, "-preset", "ultrafast",
                     "-pix_fmt", "yuv420p",  "-g",      "12",
                     "-bf",      "2",        "-c:a",    audioCodec,
                     "-b:a",     "96k"};
    if (videoCodec == "libx265") {
        args << "-x265-params"
             << "log-level=error"
             << "-tag:v"
             << "hvc1";
    }
    if (container == "fragmented") {
        args << "-movflags"
             << "frag_keyframe+empty_moov+default_base_moof";
    } else if (container == "dash") {
        args << "-movflags"
             << "frag_keyframe+empty_moov+default_base_moof+global_sidx";
    }
    args << "-f"
         << "mp4";
    return Kestrel::TestSupport::makeMedia(container + "-" + videoCodec + "-" + audioCodec + ".mp4", args);
}

/// A stream over the whole file; the caller releases it.
inline AP4_MemoryByteStream* openFile(const QString& path) {
    const QByteArray bytes = Kestrel::TestSupport::readFile(path);
    return new AP4_MemoryByteStream(reinterpret_cast<const AP4_UI08*>(bytes.constData()), AP4_Size(bytes.size()));
}

struct Packet {
    qint64 dts;
    qint64 size;
    bool key;
};

/// The packets of stream `selector` ("v:0", "a:0") in decoding order, times in the stream's time base.
inline QList<Packet> probePackets(const QString& path, const QString& selector) {
    const QByteArray out =
        Kestrel::TestSupport::runTool("ffprobe", {"-v", "error", "-select_streams", selector, "-show_entries",
                                                  "packet=dts,size,flags", "-of", "csv=p=0", path});
    QList<Packet> packets;
    for (const QByteArray& line : out.split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split(',');
        if (fields.size() >= 3) {
            packets.append({fields[0].toLongLong(), fields[1].toLongLong(), fields[2].startsWith('K')});
        }
    }
    return packets;
}

} // namespace Mp4Testing
