#include "hls/hlsparser.h"

#include "core/log.h"
#include "hls/hlsplaylist.h"
#include "sources/abstractsource.h"

#include <QElapsedTimer>
#include <QStringList>

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

namespace Kestrel {

namespace {

constexpr int kProgressLines = 5000;

bool isLineEnd(unsigned char c) {
    return c == '\r' || c == '\n';
}

bool isNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || c == '-';
}

bool isBareValueChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-';
}

// The end (one past the closing quote) of the longest quoted value that opens at `open`, where a quote right after a
// backslash may either close the value or be part of it; -1 when nothing closes it.
int quotedValueEnd(const QByteArray& text, int open) {
    int lastCloser = -1;
    for (int i = open + 1; i < text.size(); ++i) {
        if (text.at(i) != '"')
            continue;
        lastCloser = i + 1;
        if (text.at(i - 1) != '\\' || i - 1 == open)
            break; // a plain quote cannot be part of the value
    }
    return lastCloser;
}

// The leading decimal number of the `length` bytes at `text`, as the C library reads one (blanks, sign, digits,
// fraction, exponent), but bounded by the line and independent of the locale. Not finite, or no number: 0.
double leadingDecimal(const char* text, int length) {
    int i = 0;
    while (i < length && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    const int start = i;
    if (i < length && (text[i] == '+' || text[i] == '-'))
        ++i;
    int digits = 0;
    while (i < length && std::isdigit(static_cast<unsigned char>(text[i])))
        ++i, ++digits;
    if (i < length && text[i] == '.') {
        ++i;
        while (i < length && std::isdigit(static_cast<unsigned char>(text[i])))
            ++i, ++digits;
    }
    if (digits == 0)
        return 0.0;
    if (i < length && (text[i] == 'e' || text[i] == 'E')) {
        int j = i + 1;
        if (j < length && (text[j] == '+' || text[j] == '-'))
            ++j;
        int expDigits = 0;
        while (j < length && std::isdigit(static_cast<unsigned char>(text[j])))
            ++j, ++expDigits;
        if (expDigits > 0)
            i = j;
    }
    bool ok = false;
    const double value = QByteArray(text + start, i - start).toDouble(&ok);
    return ok && std::isfinite(value) ? value : 0.0;
}

struct Prefix {
    const char* text;
    HlsParser::TagType type;
};

// Tags whose attributes are read, in the order they are tested.
const Prefix kAttributeTags[] = {
    {"#EXT-X-TARGETDURATION:", HlsParser::TargetDuration},     {"#EXT-X-ENDLIST", HlsParser::EndList},
    {"#EXT-X-I-FRAMES-ONLY", HlsParser::IFramesOnly},          {"#EXT-X-MEDIA-SEQUENCE:", HlsParser::MediaSequence},
    {"#EXT-X-PROGRAM-DATE-TIME:", HlsParser::ProgramDateTime},
};
const Prefix kLaterAttributeTags[] = {
    {"#EXT-X-STREAM-INF:", HlsParser::StreamInf}, {"#EXT-X-I-FRAME-STREAM-INF:", HlsParser::IFrameStreamInf},
    {"#EXT-X-BYTERANGE:", HlsParser::ByteRange},  {"#EXT-X-KEY:", HlsParser::Key},
    {"#EXT-X-MEDIA:", HlsParser::Media},
};

} // namespace

int endOfPrefix(const char* str, int len, const char* prefix) {
    if (!prefix || !*prefix || len < 0)
        return 0;
    int k = 0;
    for (; prefix[k]; ++k) {
        if (k >= len || str[k] != prefix[k])
            return 0;
    }
    return k;
}

QHash<QString, QString> splitOptions(const char* data, int size) {
    const QByteArray text = size < 0 ? QByteArray(data) : QByteArray(data, size);
    QHash<QString, QString> options;
    const int n = text.size();
    int i = 0;
    while (i < n) {
        if (!isNameChar(text.at(i))) {
            ++i;
            continue;
        }
        const int nameStart = i;
        while (i < n && isNameChar(text.at(i)))
            ++i;
        const int nameEnd = i;
        if (i >= n || text.at(i) != '=')
            continue;
        const int valueStart = i + 1;
        int valueEnd = valueStart;
        bool quoted = false;
        if (valueStart < n && text.at(valueStart) == '"') {
            valueEnd = quotedValueEnd(text, valueStart);
            quoted = valueEnd > 0;
        } else {
            while (valueEnd < n && isBareValueChar(text.at(valueEnd)))
                ++valueEnd;
        }
        if (valueEnd <= valueStart) {
            i = nameEnd; // no value: scanning goes on behind the name
            continue;
        }
        const QString name = QString::fromLatin1(text.constData() + nameStart, nameEnd - nameStart).toLower();
        const int from = quoted ? valueStart + 1 : valueStart;
        const int to = quoted ? valueEnd - 1 : valueEnd;
        options.insert(name, QString::fromLatin1(text.constData() + from, to - from));
        i = valueEnd;
    }
    if (options.isEmpty()) {
        const int comma = text.indexOf(',');
        options.insert(QStringLiteral("value0"), QString::fromLatin1(comma < 0 ? text : text.left(comma)));
    }
    return options;
}

QString trim(const QString& text, const QString& affix) {
    QString result = text;
    if (affix.isEmpty())
        return result;
    if (result.startsWith(affix))
        result.remove(0, affix.size());
    if (result.endsWith(affix))
        result.chop(affix.size());
    return result;
}

void HlsParser::Tag::clear() {
    type = None;
    attributes.clear();
    value.clear();
}

HlsParser::HlsParser(const QUrl& url, bool* abortFlag, const std::atomic<bool>* stopFlag)
    : m_lineBuffer(CircularBuffer::minBufferSize())
    , m_baseUrl(url)
    , m_abortFlag(abortFlag)
    , m_stopFlag(stopFlag) {}

HlsParser::~HlsParser() {
    reset();
    qDeleteAll(m_audioMedia);
    qDeleteAll(m_videoMedia);
    qDeleteAll(m_subtitlesMedia);
    qDeleteAll(m_iframeLists);
}

void HlsParser::reset() {
    qDeleteAll(m_variants);
    m_variants.clear();
    qDeleteAll(m_chunks);
    m_chunks.clear();
}

bool HlsParser::aborted() const {
    return flagIsSet(m_abortFlag) || (m_stopFlag && m_stopFlag->load(std::memory_order_acquire));
}

int HlsParser::readLine(const char** line) {
    int freeBytes = 0;
    unsigned char* head = m_lineBuffer.head(&freeBytes);
    if (freeBytes > 0 && !m_source->atEnd()) {
        const qint64 got = m_source->readData(reinterpret_cast<char*>(head), freeBytes);
        if (got > 0)
            m_lineBuffer.advanceHead(int(got));
        else if (got < 0)
            m_readFailed = true;
    }
    int buffered = 0;
    const unsigned char* tail = m_lineBuffer.tail(&buffered);
    if (buffered == 0)
        return 0;
    if (isLineEnd(tail[0])) {
        int run = 0;
        while (run < buffered && isLineEnd(tail[run]))
            ++run;
        m_lineBuffer.advanceTail(run);
        return 0;
    }
    const void* found = nullptr;
    const void* cr = std::memchr(tail, '\r', buffered);
    const void* lf = std::memchr(tail, '\n', buffered);
    found = !cr ? lf : (!lf ? cr : (cr < lf ? cr : lf));
    if (found) {
        const int length = int(static_cast<const unsigned char*>(found) - tail);
        int run = length;
        while (run < buffered && isLineEnd(tail[run]))
            ++run;
        m_lineBuffer.advanceTail(run);
        *line = reinterpret_cast<const char*>(tail);
        return length;
    }
    if (m_source->atEnd()) {
        m_lineBuffer.advanceTail(buffered);
        *line = reinterpret_cast<const char*>(tail);
        return buffered;
    }
    if (buffered >= m_lineBuffer.size())
        m_lineTooLong = true;
    return 0;
}

HlsParser::LineResult HlsParser::nextLine(const char** line, int* length) {
    QElapsedTimer quiet;
    quiet.start();
    for (;;) {
        if (aborted())
            return LineResult::Failed;
        int before = 0;
        m_lineBuffer.tail(&before);
        const bool wasAtEnd = m_source->atEnd();
        *length = readLine(line);
        if (*length > 0)
            return LineResult::Line;
        if (m_lineTooLong) {
            KLOG(Warning, Hls) << "a playlist line is longer than" << m_lineBuffer.size() << "bytes:" << m_baseUrl;
            return LineResult::Failed;
        }
        if (m_readFailed) {
            KLOG(Warning, Hls) << "playlist transfer failed before its end:" << m_baseUrl;
            return LineResult::Failed;
        }
        int after = 0;
        m_lineBuffer.tail(&after);
        if (m_source->atEnd() && after == 0)
            return LineResult::End;
        if (m_source->isCutForGood()) {
            // Given up by the transfer rule, which the source follows: the rest of the list never comes.
            KLOG(Warning, Hls) << "playlist transfer given up before its end:" << m_baseUrl;
            return LineResult::Failed;
        }
        if (after != before || wasAtEnd != m_source->atEnd()) {
            quiet.restart(); // a run of line ends was consumed, or bytes arrived: look again
            continue;
        }
        const qint64 left = kLineWaitMs - quiet.elapsed();
        if (left <= 0 || (!m_source->waitForReadyRead(int(left)) && !m_source->atEnd())) {
            if (!aborted())
                KLOG(Warning, Hls) << "playlist transfer stalled or failed before its end:" << m_baseUrl;
            return LineResult::Failed;
        }
    }
}

bool HlsParser::parse(AbstractSource* source) {
    reset();
    m_source = source;
    if (!m_source)
        return false;

    const char* line = nullptr;
    int length = 0;
    const LineResult first = nextLine(&line, &length);
    const QByteArray firstLine = first == LineResult::Line ? QByteArray(line, length) : QByteArray();
    if (firstLine != "#EXTM3U") {
        KLOG(Error, Hls) << "First line in playlist is not #EXTM3U! line is <" << QString::fromLatin1(firstLine) << ">";
        return false;
    }

    int lines = 1;
    for (;;) {
        m_tag.clear();
        const LineResult result = nextLine(&line, &length);
        if (result == LineResult::End)
            break;
        if (result == LineResult::Failed)
            return false;
        if (++lines % kProgressLines == 0)
            KLOG(Info, Hls) << lines << "lines parsed in playlist";
        parseLine(line, length);
        if (m_tag.type == None || m_tag.type == Comment)
            continue;
        if (m_tag.type == Uri) {
            m_tag.value = QByteArray(line, length);
        } else if (m_tag.type == StreamInf) {
            // The variant's URI is the next line that is neither empty nor a tag or comment.
            LineResult uriLine = LineResult::Line;
            do {
                uriLine = nextLine(&line, &length);
            } while (uriLine == LineResult::Line && line[0] == '#');
            if (uriLine == LineResult::Failed)
                return false;
            if (uriLine == LineResult::End)
                break; // the tag has no URI: dropped
            m_tag.value = QByteArray(line, length);
        }
        parseTag();
    }
    return !m_variants.isEmpty() || !m_chunks.isEmpty();
}

void HlsParser::parseLine(const char* line, int length) {
    m_tag.type = None;
    if (int n = endOfPrefix(line, length, "#EXTINF:")) {
        m_tag.type = ExtInf;
        m_chunkDuration = leadingDecimal(line + n, length - n);
        return;
    }
    if (length > 0 && line[0] != '#') {
        m_tag.type = Uri;
        return;
    }
    auto takeAttributes = [&](const Prefix& tag) {
        const int n = endOfPrefix(line, length, tag.text);
        if (!n)
            return false;
        m_tag.type = tag.type;
        m_tag.attributes = splitOptions(line + n, length - n);
        return true;
    };
    for (const Prefix& tag : kAttributeTags) {
        if (takeAttributes(tag))
            return;
    }
    if (int n = endOfPrefix(line, length, "#EXT-X-DISCONTINUITY")) {
        if (n == length || std::isspace(static_cast<unsigned char>(line[n])))
            m_tag.type = Discontinuity;
        return;
    }
    for (const Prefix& tag : kLaterAttributeTags) {
        if (takeAttributes(tag))
            return;
    }
    if (endOfPrefix(line, length, "#EXT"))
        return;
    m_tag.type = Comment;
}

QString HlsParser::value0(bool* present) const {
    const auto it = m_tag.attributes.constFind(QStringLiteral("value0"));
    *present = it != m_tag.attributes.constEnd();
    return *present ? it.value() : QString();
}

bool HlsParser::parseTag() {
    bool present = false;
    switch (m_tag.type) {
    case Uri:
        if (m_playlistType == 2 || !(m_chunkDuration > 0.0))
            return false;
        appendChunk(m_tag.value);
        return true;
    case ExtInf:
        if (m_playlistType == 2)
            return false;
        m_playlistType = 1;
        return m_chunkDuration > 0.0;
    case ByteRange:
        applyByteRange();
        return true;
    case TargetDuration: {
        const QString text = value0(&present);
        if (present)
            m_targetDuration = text.toInt(nullptr, 10);
        return true;
    }
    case MediaSequence: {
        const QString text = value0(&present);
        if (present)
            m_mediaSequence = text.toLongLong(nullptr, 10);
        return true;
    }
    case Key:
        applyKey();
        return true;
    case ProgramDateTime: {
        const QString text = value0(&present);
        if (!present)
            return true;
        m_pendingDateTime = QDateTime::fromString(text, Qt::ISODate);
        if (m_dateTime.isNull() && m_chunks.isEmpty())
            m_dateTime = m_pendingDateTime;
        return true;
    }
    case EndList:
        m_endList = true;
        return true;
    case Media:
        return appendMasterRecord(&HlsParser::appendAlterMedia);
    case StreamInf:
        return appendMasterRecord(&HlsParser::appendPlaylist);
    case Discontinuity:
        m_discontinuity = true;
        return true;
    case IFramesOnly:
        m_iframesOnly = true;
        return true;
    case IFrameStreamInf:
        return appendMasterRecord(&HlsParser::appendIFramePlaylist);
    default:
        return true;
    }
}

bool HlsParser::appendMasterRecord(void (HlsParser::*append)()) {
    if (m_playlistType == 1)
        return false; // a media playlist's tags and URIs rule
    (this->*append)();
    m_playlistType = 2;
    return true;
}

void HlsParser::applyByteRange() {
    bool present = false;
    const QStringList pieces = value0(&present).split('@', Qt::SkipEmptyParts);
    if (!present || pieces.isEmpty())
        return;
    bool ok = false;
    const qint64 length = pieces.first().toLongLong(&ok, 10);
    if (!ok || length < 0)
        return;
    qint64 offset = 0;
    if (pieces.size() >= 2) {
        offset = pieces.last().toLongLong(&ok, 10);
        if (!ok || offset < 0)
            return;
    } else if (!m_chunks.isEmpty()) {
        const HlsChunk* previous = m_chunks.last();
        offset = previous->byteRangeOffset + previous->byteRangeLength;
    }
    if (offset > std::numeric_limits<qint64>::max() - length)
        return;
    m_byteRangeLength = length;
    m_byteRangeOffset = offset;
}

void HlsParser::applyKey() {
    const QHash<QString, QString>& attributes = m_tag.attributes;
    const auto method = attributes.constFind(QStringLiteral("method"));
    if (method != attributes.constEnd()) {
        if (method->startsWith(QLatin1String("NONE"))) {
            m_keyMethod = 0;
            return;
        }
        if (method->startsWith(QLatin1String("AES-128")))
            m_keyMethod = 1;
        else if (method->startsWith(QLatin1String("SAMPLE-AES")))
            m_keyMethod = 2;
    }
    // Every key tag that names a key replaces both URI and IV: an IV never carries over to another key.
    m_keyUri = attributes.value(QStringLiteral("uri")).toLocal8Bit();
    m_keyIv = attributes.value(QStringLiteral("iv"));
}

QUrl HlsParser::makeAbsoluteLink(const QUrl& link) const {
    return m_baseUrl.resolved(link);
}

void HlsParser::appendChunk(const QByteArray& uri) {
    auto* chunk = new HlsChunk;
    chunk->mediaSequence = m_mediaSequence++;
    chunk->uri = uri;
    chunk->duration = m_chunkDuration;
    chunk->discontinuity = m_discontinuity;
    chunk->keyMethod = m_keyMethod;
    chunk->keyUri = m_keyUri;
    chunk->keyIv = m_keyIv;
    chunk->byteRangeLength = m_byteRangeLength;
    chunk->byteRangeOffset = m_byteRangeOffset;
    if (m_discontinuity && !m_pendingDateTime.isNull())
        chunk->programDateTime = m_pendingDateTime;
    m_chunks.append(chunk);
    m_chunkDuration = 0.0;
    m_discontinuity = false;
    m_byteRangeLength = 0;
    m_byteRangeOffset = 0;
    m_pendingDateTime = QDateTime();
}

void HlsParser::appendPlaylist() {
    auto* record = new HlsPlaylist;
    record->id = m_recordCounter++;
    const QHash<QString, QString>& a = m_tag.attributes;
    if (a.contains(QStringLiteral("program-id")))
        record->programId = a.value(QStringLiteral("program-id")).toInt(nullptr, 10);
    if (a.contains(QStringLiteral("bandwidth")))
        record->bandwidth = a.value(QStringLiteral("bandwidth")).toInt(nullptr, 10);
    if (a.contains(QStringLiteral("resolution")))
        record->resolution = a.value(QStringLiteral("resolution"));
    if (a.contains(QStringLiteral("codecs")))
        record->codecs = a.value(QStringLiteral("codecs"));
    if (a.contains(QStringLiteral("audio")))
        record->audioGroup = a.value(QStringLiteral("audio"));
    if (a.contains(QStringLiteral("video")))
        record->videoGroup = a.value(QStringLiteral("video"));
    if (a.contains(QStringLiteral("subtitles")))
        record->subtitlesGroup = a.value(QStringLiteral("subtitles"));
    record->url = makeAbsoluteLink(QUrl::fromEncoded(m_tag.value, QUrl::TolerantMode));
    m_variants.append(record);
}

void HlsParser::appendAlterMedia() {
    auto* record = new HlsPlaylist;
    record->id = m_recordCounter++;
    const QHash<QString, QString>& a = m_tag.attributes;
    const QString type = a.value(QStringLiteral("type"));
    const QString group = a.value(QStringLiteral("group-id"));
    if ((type != QLatin1String("AUDIO") && type != QLatin1String("VIDEO") && type != QLatin1String("SUBTITLES")) ||
        group.isEmpty()) {
        delete record;
        return;
    }
    if (a.contains(QStringLiteral("language")))
        record->language = a.value(QStringLiteral("language"));
    if (a.contains(QStringLiteral("uri")))
        record->url =
            makeAbsoluteLink(QUrl::fromEncoded(a.value(QStringLiteral("uri")).toLocal8Bit(), QUrl::TolerantMode));
    if (a.contains(QStringLiteral("name")))
        record->name = a.value(QStringLiteral("name"));
    if (type == QLatin1String("AUDIO")) {
        record->audioGroup = group;
        m_audioMedia.append(record);
    } else if (type == QLatin1String("VIDEO")) {
        record->videoGroup = group;
        m_videoMedia.append(record);
    } else {
        record->subtitlesGroup = group;
        m_subtitlesMedia.append(record);
    }
}

void HlsParser::appendIFramePlaylist() {
    auto* record = new HlsPlaylist;
    record->id = m_recordCounter++;
    const QHash<QString, QString>& a = m_tag.attributes;
    if (!a.contains(QStringLiteral("uri")) || !a.contains(QStringLiteral("bandwidth"))) {
        delete record;
        return;
    }
    record->url = makeAbsoluteLink(QUrl::fromEncoded(a.value(QStringLiteral("uri")).toLocal8Bit(), QUrl::TolerantMode));
    record->bandwidth = a.value(QStringLiteral("bandwidth")).toInt(nullptr, 10);
    if (a.contains(QStringLiteral("program-id")))
        record->programId = a.value(QStringLiteral("program-id")).toInt(nullptr, 10);
    if (a.contains(QStringLiteral("resolution")))
        record->resolution = a.value(QStringLiteral("resolution"));
    if (a.contains(QStringLiteral("codecs")))
        record->codecs = a.value(QStringLiteral("codecs"));
    if (a.contains(QStringLiteral("video")))
        record->videoGroup = a.value(QStringLiteral("video"));
    m_iframeLists.append(record);
}

namespace {
template <typename T>
bool moveRecords(QList<T*>& from, QList<T*>* to) {
    if (!to)
        return false;
    to->append(from);
    from.clear();
    return true;
}
} // namespace

bool HlsParser::getPlaylists(QList<HlsPlaylist*>* out) {
    return moveRecords(m_variants, out);
}
bool HlsParser::getAudioGroup(QList<HlsPlaylist*>* out) {
    return moveRecords(m_audioMedia, out);
}
bool HlsParser::getVideoGroup(QList<HlsPlaylist*>* out) {
    return moveRecords(m_videoMedia, out);
}
bool HlsParser::getSubtitlesGroup(QList<HlsPlaylist*>* out) {
    return moveRecords(m_subtitlesMedia, out);
}
bool HlsParser::getIFramesList(QList<HlsPlaylist*>* out) {
    return moveRecords(m_iframeLists, out);
}

bool HlsParser::getChunks(QList<const HlsChunk*>* out) {
    if (!out)
        return false;
    for (HlsChunk* chunk : qAsConst(m_chunks))
        out->append(chunk);
    m_chunks.clear();
    return true;
}

bool HlsParser::getPlaylistInfo(HlsPlaylist* record) const {
    if (!record)
        return false;
    record->url = m_baseUrl;
    record->live = !m_endList;
    record->iframesOnly = m_iframesOnly;
    record->targetDuration = m_targetDuration;
    if (record->targetDuration <= 0) {
        // Missing, 0, negative or not a whole number: the longest chunk stands in, so refreshes stay spaced.
        double longest = 0.0;
        for (const HlsChunk* chunk : m_chunks)
            longest = qMax(longest, chunk->duration);
        // Bounded so that the duration stays an int in milliseconds too.
        constexpr int kLongestSeconds = std::numeric_limits<int>::max() / 1000;
        record->targetDuration = int(qMin(std::ceil(longest), double(kLongestSeconds)));
    }
    record->programDateTime = m_dateTime;
    return true;
}

bool HlsParser::getPlaylistWithChunks(HlsPlaylist* record) {
    if (!record || m_chunks.isEmpty())
        return false;
    getPlaylistInfo(record);
    record->freeChunks();
    record->chunks = m_chunks;
    m_chunks.clear();
    return true;
}

} // namespace Kestrel
