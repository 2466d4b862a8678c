/*
 * Finds out which FFmpeg input format a source has by probing growing prefixes of its first bytes.
 * MediaFormatFactory::create reads from the device, asks probeInList after each step, and falls
 * back to a transport-stream check and then to an unrestricted probe. The result is wrapped in a
 * MediaFormat, or for raw AAC in a subclass that takes its start PTS from an ID3v2 tag in the same
 * bytes. FfmpegFormats supplies the format lists; it is built once on first use and only read
 * afterwards.
 */
#include "ffmpeg/mediaformat.h"

#include "core/log.h"
#include "injectors/ts/tspacket.h"

#include <QElapsedTimer>
#include <QIODevice>
#include <QMutex>
#include <QtEndian>

#include <unistd.h>

#include <cstring>

namespace Kestrel {

namespace {

constexpr int kProbeStep = 4096;
constexpr int kProbeTimeLimitMs = 5000;
// FFmpeg's maximum is 100, so this is 26, one above the score at which FFmpeg advises a retry with
// more data.
constexpr int kAcceptedScore = AVPROBE_SCORE_MAX / 4 + 1;
constexpr int kReadyReadWaitMs = 100;
/// A wait that gives up faster than this found a device that cannot deliver more.
constexpr int kDeadDeviceWaitMs = 10;
// The low 33 bits, the width of an MPEG timestamp: 8589934591 at most.
constexpr qint64 kTimestampMask = (qint64(1) << 33) - 1;

const char kTransportStreamTimestampOwner[] = "com.apple.streaming.transportStreamTimestamp";

// This must equal FFmpeg's complete format name, since names are compared whole and not by their
// comma-separated parts.
const char kMovFamily[] = "mov,mp4,m4a,3gp,3g2,mj2";

// The most that is read for probing: 1 MiB with 4096-byte pages.
int probeBufferSize() {
    return 256 * getpagesize();
}

// Seven bits count in each byte, so 00 00 02 01 is 2 * 128 + 1 = 257. The result stays below 2^28
// and fits an int.
quint32 syncsafe(const uchar* bytes) {
    return quint32(bytes[0] & 0x7F) << 21 | quint32(bytes[1] & 0x7F) << 14 | quint32(bytes[2] & 0x7F) << 7 |
           quint32(bytes[3] & 0x7F);
}

/// Removes ID3v2 unsynchronisation: every 0x00 that follows a 0xFF.
QByteArray resynchronised(const QByteArray& bytes) {
    QByteArray out;
    out.reserve(bytes.size());
    for (int i = 0; i < bytes.size(); ++i) {
        out.append(bytes.at(i));
        // Only one zero is dropped per 0xFF: FF 00 00 becomes FF 00. A 0xFF at the very end is
        // kept as it is.
        if (uchar(bytes.at(i)) == 0xFF && i + 1 < bytes.size() && bytes.at(i + 1) == '\0')
            ++i;
    }
    return out;
}

} // namespace

MediaFormat::MediaFormat(const AVInputFormat* format)
    : m_format(format) {}

MediaFormat::~MediaFormat() = default;

qint64 MediaFormat::startPts() const {
    return 0;
}

QString MediaFormat::name() const {
    return m_format ? QString::fromLatin1(m_format->name) : QString();
}

QString MediaFormat::displayName() const {
    if (!m_format)
        return QString();
    if (name() == QLatin1String("mpegts"))
        return QStringLiteral("MPEG-2 TS");
    return QString::fromLatin1(m_format->long_name);
}

qint64 AacMediaFormat::startPts() const {
    return m_startPts;
}

void AacMediaFormat::parseIDv3(const QByteArray& head) {
    // The -1 for "no timestamp" becomes 0, so a missing tag and a timestamp of 0 look the same to
    // startPts.
    m_startPts = qMax<qint64>(0, transportStreamTimestamp(head));
}

qint64 AacMediaFormat::transportStreamTimestamp(const QByteArray& data) {
    constexpr int kTagHeaderSize = 10;
    const auto* bytes = reinterpret_cast<const uchar*>(data.constData());
    // The size test must come first, as it covers all the header bytes read here and below, up to
    // index 9.
    if (data.size() < kTagHeaderSize || !data.startsWith("ID3") || bytes[3] > 4)
        return -1;
    const int version = bytes[3];
    const uchar flags = bytes[5];
    const qint64 tagSize = syncsafe(bytes + 6);
    // tagSize leaves out the 10-byte header. A tag that is only partly in the buffer is refused as
    // a whole, not searched as far as it goes.
    if (kTagHeaderSize + tagSize > data.size()) {
        KLOG(Error, Injector) << "not enough data in ID3v2 buffer to read all";
        return -1;
    }
    QByteArray tag = data.mid(kTagHeaderSize, int(tagSize));
    int position = 0;
    // The extended header is skipped so that position lands on the first frame. A size field of 6
    // means 10 bytes in version 3 and 6 bytes in version 4.
    if (flags & 0x40) {
        if (tag.size() < 4) {
            KLOG(Error, Injector) << "not enough data in ID3v2 buffer to read extended header";
            return -1;
        }
        const auto* extended = reinterpret_cast<const uchar*>(tag.constData());
        // Version 3 counts the extended header without its size field, version 4 with it (and syncsafe).
        const qint64 extendedSize =
            version == 4 ? qint64(syncsafe(extended)) : 4 + qint64(qFromBigEndian<quint32>(extended));
        if (extendedSize > tag.size())
            return -1;
        position = int(extendedSize);
    }
    // Bytes before position are left alone, so it still points at the first frame although the
    // rest may have shrunk. This has to precede taking the frames pointer, because tag gets a new
    // buffer.
    if (flags & 0x80)
        tag = tag.left(position) + resynchronised(tag.mid(position));

    // Versions 3 and 4 have a 4-byte name, a 4-byte size and 2 flag bytes; older ones have 3 bytes
    // each for name and size.
    const int headerSize = version >= 3 ? 10 : 6;
    const int ownerSize = int(sizeof kTransportStreamTimestampOwner); // with its terminating zero
    const auto* frames = reinterpret_cast<const uchar*>(tag.constData());
    qint64 timestamp = -1;
    while (position + headerSize <= tag.size()) {
        const uchar* frame = frames + position;
        // Frame names begin with a capital letter, so the zero padding after the last frame ends
        // the walk.
        if (frame[0] < 'A' || frame[0] > 'Z')
            break;
        qint64 size = 0;
        if (version == 4)
            size = syncsafe(frame + 4);
        else if (version == 3)
            size = qFromBigEndian<quint32>(frame + 4);
        else
            size = qint64(frame[3]) << 16 | qint64(frame[4]) << 8 | frame[5];
        // The loop condition keeps the right side from being negative, and the 64-bit size cannot
        // overflow, so a frame that claims more than the tag holds ends the walk before its
        // payload is read.
        if (size > tag.size() - position - headerSize)
            break;
        const uchar* payload = frame + headerSize;
        // The owner takes 45 bytes with its zero and the timestamp 8, so the payload needs at
        // least 53; testing that first keeps both reads inside the frame. With several matching
        // frames the last one wins.
        if (headerSize == 10 && std::memcmp(frame, "PRIV", 4) == 0 && size >= ownerSize + 8 &&
            std::memcmp(payload, kTransportStreamTimestampOwner, std::size_t(ownerSize)) == 0)
            timestamp = qint64(qFromBigEndian<quint64>(payload + ownerSize) & quint64(kTimestampMask));
        // Even an empty frame moves on by its header, so the loop always ends.
        position += headerSize + int(size);
    }
    return timestamp;
}

FfmpegFormats* FfmpegFormats::instance() {
    static QMutex mutex;
    static std::atomic<FfmpegFormats*> formats{nullptr};
    // Once the object exists, callers get it without the mutex. The acquire here pairs with the
    // release below, so a thread that sees the pointer also sees the filled maps.
    if (FfmpegFormats* existing = formats.load(std::memory_order_acquire))
        return existing;
    QMutexLocker lock(&mutex);
    // Checked again under the lock, since another thread may have built the object while this one
    // waited. It is never deleted, so the pointer stays valid until the process ends.
    if (!formats.load(std::memory_order_relaxed))
        formats.store(new FfmpegFormats, std::memory_order_release);
    return formats.load(std::memory_order_relaxed);
}

FfmpegFormats::FfmpegFormats() {
    m_groups.insert(HlsChunkFormats, inputFormatsGroupFromNames({"mpegts", "aac", "mp3"}));
    m_groups.insert(AllFormats, inputFormatsOrderedGroup({}));
    // The order of the names given here has no effect: the group's order comes from FFmpeg's
    // registration order.
    m_groups.insert(PreferredFormats, inputFormatsOrderedGroup({"mpegts", "matroska,webm", kMovFamily}));
    for (const char* mime : {"application/mp4", "video/mp4", "audio/mp4", "video/3gpp", "audio/3gpp", "video/3gpp2",
                             "audio/3gpp2", "video/mj2", "video/quicktime"})
        m_mimeTypes.insert(QString::fromLatin1(mime), QString::fromLatin1(kMovFamily));
}

QVector<const AVInputFormat*> FfmpegFormats::formatGroup(int group) const {
    if (!m_groups.contains(group)) {
        qWarning("FfmpegFormats::formatGroup: group %d not found", group);
        return {};
    }
    return m_groups.value(group);
}

QVector<const AVInputFormat*> FfmpegFormats::inputFormatsGroupFromNames(const QStringList& names) {
    QVector<const AVInputFormat*> list;
    void* iterator = nullptr;
    while (const AVInputFormat* format = av_demuxer_iterate(&iterator)) {
        if (names.contains(QString::fromLatin1(format->name)))
            list.append(format);
    }
    return list;
}

QVector<const AVInputFormat*> FfmpegFormats::inputFormatsOrderedGroup(const QStringList& names) {
    QVector<const AVInputFormat*> list;
    void* iterator = nullptr;
    while (const AVInputFormat* format = av_demuxer_iterate(&iterator)) {
        // Each match goes in front of the earlier ones: if A is registered before B and both are
        // named, the list starts B, A.
        if (names.contains(QString::fromLatin1(format->name)))
            list.prepend(format);
        else
            list.append(format);
    }
    return list;
}

QVector<const AVInputFormat*> FfmpegFormats::inputFormatsOrderedGroupFromMimeType(const QString& mimeType) const {
    QStringList names;
    // The lookup is exact, so a type with parameters, such as "video/mp4; codecs=avc1", is not
    // found and no format is moved to the front.
    if (m_mimeTypes.contains(mimeType))
        names << m_mimeTypes.value(mimeType);
    return inputFormatsOrderedGroup(names);
}

// FFmpeg chooses its winner among all its formats; the list then only admits or refuses that
// winner, and its order plays no part. An empty list admits any. A tie with the score on entry is
// refused, and the score is left unchanged whenever null is returned.
const AVInputFormat* MediaFormatFactory::probeInList(AVProbeData* probe, int* score,
                                                     const QVector<const AVInputFormat*>& formats) {
    int found = 0;
    const AVInputFormat* best = av_probe_input_format3(probe, 1, &found);
    if (!best || found <= *score || (!formats.isEmpty() && !formats.contains(best)))
        return nullptr;
    *score = found;
    return best;
}

MediaFormatShPtr MediaFormatFactory::create(const AVInputFormat* format) {
    return MediaFormatShPtr(new MediaFormat(format));
}

MediaFormatShPtr MediaFormatFactory::create(QIODevice* device, const QString& fileName,
                                            const QVector<const AVInputFormat*>& formats,
                                            const std::atomic<bool>* abort, QByteArray* unread, Head head) {
    auto aborted = [abort] { return abort && abort->load(); };
    const int capacity = probeBufferSize();
    const qint64 start = device->pos();
    // Bytes are gathered here and copied for each probe, because the zero padding behind a short
    // prefix would overwrite bytes already read. The probe buffer has extra room so that the
    // padding also fits behind a full one.
    QByteArray data(capacity, '\0');
    QByteArray probeBuffer(capacity + AVPROBE_PADDING_SIZE, '\0');
    // Held in a variable because the probe data keeps a bare pointer to its characters until the
    // last probe.
    const QByteArray name = fileName.toUtf8();
    AVProbeData probe{};
    probe.filename = name.constData();
    probe.buf = reinterpret_cast<unsigned char*>(probeBuffer.data());

    // Each probe sees only the bytes read so far, with FFmpeg's zero padding behind them.
    auto probeWith = [&](int size, int* score) {
        std::memcpy(probeBuffer.data(), data.constData(), std::size_t(size));
        std::memset(probeBuffer.data() + size, 0, AVPROBE_PADDING_SIZE);
        probe.buf_size = size;
        *score = 0;
        return probeInList(&probe, score, formats);
    };

    QElapsedTimer timer;
    timer.start();
    int have = 0;
    int probed = 0;
    int score = 0;
    const AVInputFormat* format = nullptr;
    bool accepted = false;
    while (!accepted && have < capacity && !aborted() && timer.elapsed() < kProbeTimeLimitMs) {
        const qint64 n = device->read(data.data() + have, capacity - have);
        if (n < 0) {
            KLOG(Error, Injector) << "failed to peek data:" << device->errorString();
            break;
        }
        // Zero bytes means nothing for now. A live device takes up to 100 ms in the wait and is
        // asked again, until the 5-second limit; one that fails the wait at once with nothing
        // buffered is given up.
        if (n == 0) {
            if (device->atEnd() || !device->isOpen())
                break; // a file read to its end: no more can come
            QElapsedTimer waited;
            waited.start();
            if (!device->waitForReadyRead(kReadyReadWaitMs) && waited.elapsed() < kDeadDeviceWaitMs &&
                device->bytesAvailable() <= 0)
                break;
            continue;
        }
        have += int(n);
        // Works through new bytes in steps of 4096, so the shortest sufficient prefix decides:
        // 10000 bytes read at once are probed at 4096, 8192 and 10000. Each probe replaces format,
        // so a later one can also reset it to null.
        while (probed < have && !accepted && !aborted() && timer.elapsed() < kProbeTimeLimitMs) {
            probed = qMin(probed + kProbeStep, have);
            format = probeWith(probed, &score);
            accepted = format && score >= kAcceptedScore;
        }
    }

    const QByteArray read = data.left(have);
    // The device is put back, or the bytes handed over, before the abort check, so an aborted
    // caller also finds the source in a defined state.
    if (device->isSequential() || head == Head::HandOver) {
        if (unread)
            *unread = read;
    } else if (!device->seek(start)) {
        KLOG(Error, Injector) << "cannot return to the start of the source after probing:" << device->errorString();
        return {};
    }
    if (aborted()) {
        KLOG(Error, Injector) << "abort requested. Terminating ,,,";
        return {};
    }
    // Reached with a weak guess or none. A positive check replaces a low-scoring format, provided
    // the caller's list allows transport streams; otherwise the weak guess stays and is used.
    if (!accepted &&
        Ts::looksLikeTransportStream(reinterpret_cast<const std::uint8_t*>(read.constData()), std::size_t(have))) {
        // FFmpeg's own check gives up on junk between packets, where its transport-stream reader copes.
        const AVInputFormat* ts = av_find_input_format("mpegts");
        if (ts && (formats.isEmpty() || formats.contains(ts))) {
            format = ts;
            score = kAcceptedScore;
        }
    }
    // This probe takes all the bytes read and ignores the caller's list, so the result can be a
    // format outside it. Starting from 0, any positive score is enough.
    if (!format) {
        KLOG(Warning, Injector) << "last chance to detect input format ...";
        std::memcpy(probeBuffer.data(), read.constData(), std::size_t(have));
        std::memset(probeBuffer.data() + have, 0, AVPROBE_PADDING_SIZE);
        probe.buf_size = have;
        score = 0;
        format = av_probe_input_format2(&probe, 1, &score);
        if (!format) {
            KLOG(Error, Injector) << "read" << QStringLiteral("0x%1").arg(have, 0, 16)
                                  << "bytes, but failed to detect container format. Aborting ...";
            return {};
        }
    }
    MediaFormatShPtr result;
    if (qstrcmp(format->name, "aac") == 0) {
        auto* aac = new AacMediaFormat(format);
        // The tag is searched in the bytes already read, so the device is not touched again.
        aac->parseIDv3(read);
        result.reset(aac);
    } else {
        result.reset(new MediaFormat(format));
    }
    KLOG(Info, Injector) << "Detected" << result->displayName() << "with score" << score << "has taken"
                         << timer.elapsed() << "msecs";
    return result;
}

LogMessage operator<<(LogMessage message, const QVector<const AVInputFormat*>& formats) {
    // The loop adds its own space after each name.
    message.nospace();
    for (const AVInputFormat* format : formats)
        message << format->name << ' ';
    return message;
}

} // namespace Kestrel
