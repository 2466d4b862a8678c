#include "dash/dashbytestream.h"

#include "core/log.h"
#include "dash/dashreceiver.h"
#include "sources/curlsource.h"
#include "sources/transferpolicy.h"

#include <QDateTime>

#include <algorithm>
#include <poll.h>
#include <utility>

using libdash::framework::input::DASHReceiver;
using libdash::framework::input::MediaObject;

namespace Kestrel {

namespace {

// The shortest wait for data of a read: a segment about to count as stalled is still given this long.
constexpr qint64 kShortestWaitMs = 100;

} // namespace

AP4_Result AP4_DashReceiverByteStream::Create(AP4_DashByteStream* owner, DASHReceiver* receiver,
                                              AP4_ByteStream*& stream, int termPipe) {
    stream = nullptr;
    if (!receiver) {
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    stream = new AP4_DashReceiverByteStream(owner, receiver, termPipe);
    return AP4_SUCCESS;
}

AP4_DashReceiverByteStream::AP4_DashReceiverByteStream(AP4_DashByteStream* owner, DASHReceiver* receiver, int termPipe)
    : m_owner(owner)
    , m_receiver(receiver)
    , m_source(new CurlSource)
    , m_termPipe(termPipe) {
    m_source->setTermPipe(m_termPipe);
}

AP4_DashReceiverByteStream::~AP4_DashReceiverByteStream() = default;

void AP4_DashReceiverByteStream::AddReference() {
    ++m_refCount;
}

void AP4_DashReceiverByteStream::Release() {
    if (--m_refCount == 0) {
        if (m_owner) {
            delete m_owner;
        } else {
            delete this;
        }
    }
}

void AP4_DashReceiverByteStream::SetReceiver(DASHReceiver* receiver) {
    m_initRequested = false;
    m_receiver = receiver;
    m_failures = 0;
    m_endsPassedOver = false;
    m_lossRun.had();
    m_lostForGood = false;
}

void AP4_DashReceiverByteStream::setCredentialsHandler(const std::function<void(CurlSource*)>& handler) {
    QObject::disconnect(m_source.get(), &CurlSource::authRequested, nullptr, nullptr);
    if (handler)
        QObject::connect(m_source.get(), &CurlSource::authRequested, handler);
    m_source->setCredentialsAsked(bool(handler));
}

void AP4_DashReceiverByteStream::closeSource() {
    m_source->close();
    m_sourceOpen = false;
}

bool AP4_DashReceiverByteStream::cutShort() const {
    return m_source->isCutForGood();
}

void AP4_DashReceiverByteStream::noteStall() {
    if (!m_sourceOpen || !m_source->stalledForGood())
        return;
    const qint64 at = qint64(m_furthest - m_segmentStart);
    const QString stalled = QStringLiteral("%1 stalled at byte %2").arg(m_lastUrl.toDisplayString()).arg(at);
    if (stalled == m_lastRefusal)
        return;
    KLOG(Error, Dash) << "Receiver" << static_cast<void*>(m_receiver) << "segment" << m_lastUrl
                      << "stalled for good at byte" << at << "; its rest is passed over";
    m_lastRefusal = stalled;
}

bool AP4_DashReceiverByteStream::waitForRetry() {
    if (!m_sinceFailure.isValid()) {
        return true;
    }
    const qint64 left = TransferPolicy::kRetrySpacingMs - m_sinceFailure.elapsed();
    if (left <= 0) {
        return true;
    }
    if (m_termPipe < 0) {
        ::poll(nullptr, 0, int(left));
        return true;
    }
    pollfd fd{m_termPipe, POLLIN, 0};
    return ::poll(&fd, 1, int(left)) == 0; // readable: the owner is stopping
}

bool AP4_DashReceiverByteStream::waitsToRetry() const {
    return !m_sourceOpen && m_sinceFailure.isValid() && m_sinceFailure.elapsed() < TransferPolicy::kRetrySpacingMs;
}

AP4_DashReceiverByteStream::Start AP4_DashReceiverByteStream::segmentFailed(bool initialization, int status) {
    closeSource();
    ++m_failures;
    m_sinceFailure.start();
    const bool live = m_receiver->GetMPD() && m_receiver->GetMPD()->type == "dynamic";
    // A refusal is not asked again; any other failure a bounded number of times: a server that never answers must
    // not hold the track for ever.
    const bool refused = TransferPolicy::isRefusal(status);
    bool exhausted = refused || m_failures >= TransferPolicy::kRequestAttempts;
    if (exhausted && live && !initialization && !refused) {
        const unsigned int position = m_receiver->GetPosition();
        const int64_t end = m_receiver->GetLiveSegmentEndMs(position > 0 ? position - 1 : 0);
        if (end >= 0 && QDateTime::currentMSecsSinceEpoch() < end + kLiveSegmentGraceMs)
            exhausted = false; // asked for early: it may not be whole on the server before its end
    }
    if (initialization) {
        m_initRequested = false; // asked for again; the media position stays
        return exhausted ? Start::Missing : Start::Failed;
    }
    if (exhausted && TransferPolicy::lostSegment(m_otherRendition) == TransferPolicy::LostSegment::PassOver) {
        // No other representation can give it: the play goes on with the next one, as it would on any path.
        KLOG(Warning, Dash) << "Receiver" << static_cast<void*>(m_receiver) << "passes over"
                            << (live ? "live segment" : "segment") << m_receiver->GetPosition() - 1 << "after"
                            << m_failures << (m_failures == 1 ? "try" : "tries")
                            << "and goes on with the next one; the last:" << m_lastRefusal;
        m_failures = 0;
        m_sinceFailure.invalidate(); // the next segment is another resource: asked for at once
        m_endsPassedOver = true;
        if (TransferPolicy::countsAsLost(live, status) && m_lossRun.lost()) {
            KLOG(Error, Dash) << "Receiver" << static_cast<void*>(m_receiver) << TransferPolicy::kLostInARow
                              << "segments in a row were passed over: the server has gone, nothing more is asked for";
            m_lostForGood = true;
            return Start::NoSegment;
        }
        return Start::Failed;
    }
    // Asked for again, or, when refused for good, named by the receiver's position.
    const unsigned int position = m_receiver->GetPosition();
    m_receiver->SetPosition(position > 0 ? position - 1 : 0);
    return exhausted ? Start::Missing : Start::Failed;
}

AP4_DashReceiverByteStream::Start AP4_DashReceiverByteStream::startNextSegment() {
    if (m_lostForGood) {
        return Start::NoSegment;
    }
    if (!waitForRetry()) {
        return Start::Failed;
    }
    std::unique_ptr<MediaObject> segment;
    bool initialization = false;
    if (!m_initRequested) {
        m_initRequested = true;
        segment.reset(m_receiver->GetInitSegment());
        if (segment) {
            KLOG(Info, Dash) << "Receiver" << static_cast<void*>(m_receiver) << "got initialization segment"
                             << segment->GetSegmentURI().c_str();
            initialization = true;
        } else {
            KLOG(Info, Dash) << "Receiver has NO initialization segment";
        }
    }
    if (!segment) {
        segment.reset(m_receiver->GetNextSegment());
        if (!segment) {
            m_receiver->AtEnd();
            return Start::NoSegment;
        }
    }
    m_readingInitialization = initialization;
    m_segmentBytes = 0;
    m_segmentHeldNs = 0;
    m_segmentSpentNs = -1;
    m_caughtUpBytes = 0;
    m_caughtUpNs = 0;
    m_segmentRateTold = false;
    m_segmentClock.start();
    const QUrl url = QUrl::fromEncoded(QByteArray::fromStdString(segment->GetSegmentURI()));
    const bool ranged = segment->HasSegmentByteRange();
    m_rangeFirst = ranged ? qint64(segment->GetSegmentStartRange()) : -1;
    m_rangeLast = ranged ? qint64(segment->GetSegmentEndRange()) : -1;
    segment.reset();
    if (url.isEmpty()) {
        return Start::NoSegment;
    }

    m_source->close();
    m_source->setUrl(url, -1, -1);
    if (ranged) {
        m_source->setRange(m_rangeFirst, m_rangeLast);
        KLOG(Info, Dash) << "receiver" << static_cast<void*>(m_receiver) << "starting" << url << "range" << m_rangeFirst
                         << "-" << m_rangeLast;
    } else {
        KLOG(Info, Dash) << "receiver" << static_cast<void*>(m_receiver) << "starting" << url << "";
    }
    if (!m_source->open()) {
        KLOG(Error, Dash) << "Receiver" << static_cast<void*>(m_receiver) << "failed to open new segment";
        m_lastRefusal = QStringLiteral("%1 could not be asked for").arg(url.toDisplayString());
        return segmentFailed(initialization, 0);
    }
    m_sourceOpen = true;
    if (!m_source->waitForConnected(int(TransferPolicy::kAnswerWaitMs))) {
        KLOG(Warning, Dash) << "Receiver" << static_cast<void*>(m_receiver) << "could not fetch" << url << "status"
                            << m_source->responceCode();
        m_lastRefusal = m_source->responceCode() > 0
                            ? QStringLiteral("HTTP %1 for %2").arg(m_source->responceCode()).arg(url.toDisplayString())
                            : QStringLiteral("no answer for %1").arg(url.toDisplayString());
        return segmentFailed(initialization, m_source->httpStatus());
    }
    if (url == m_lastUrl && !ranged) {
        KLOG(Warning, Dash) << "Receiver" << static_cast<void*>(m_receiver) << "repeatedly started segment" << url;
    }
    m_lastUrl = url;
    m_failures = 0;
    m_sinceFailure.invalidate();
    m_endsPassedOver = false;
    m_lossRun.had();
    m_furthest = m_position;
    return Start::Started;
}

bool AP4_DashReceiverByteStream::segmentExhausted() const {
    return m_sourceOpen && (m_source->atEnd() || (cutShort() && m_source->bytesAvailable() <= 0));
}

bool AP4_DashReceiverByteStream::beyondSegment(AP4_Position position) const {
    if (!m_sourceOpen || position < m_segmentStart) {
        return false;
    }
    const qint64 offset = qint64(position - m_segmentStart);
    const qint64 target = offset + (m_rangeFirst >= 0 ? m_rangeFirst : 0);
    if (m_rangeLast >= 0 && offset > m_rangeLast - m_rangeFirst + 1) {
        return true;
    }
    if (m_source->size() > 0 && target > m_source->size()) {
        return true;
    }
    // A body cut for good ends where its bytes stopped coming.
    return cutShort() && target > m_source->pos() + m_source->bytesAvailable();
}

void AP4_DashReceiverByteStream::noteHeldBack(qint64 ns) {
    if (m_sourceOpen && m_segmentSpentNs < 0)
        m_segmentHeldNs += ns;
}

void AP4_DashReceiverByteStream::tellSegmentRate() {
    // A segment read to its end has its rate. Where the reader last caught up with the transfer (a read took all
    // that had come, short of what it asked), the bytes read by then are all that the network had brought since the
    // request: the rate is theirs over that time, whatever held the reader before. A transfer the reader never
    // caught up with, or only in its first half, outran it: its bytes over the time from its request to its last
    // byte, less what a full decoder (or a pause) held the reader back, which is no time of the network's. Any other
    // time away from the reads is the box's own pace, which the rate must show: a reader that cannot keep up needs a
    // lighter representation as much as a slow link does. (Timed by its reads alone, a segment whose bytes waited in
    // the socket while the reader was busy or held looked faster than the link, and a play on a loaded machine did
    // not step down.)
    if (!m_segmentRate || m_readingInitialization || !m_source || !m_source->atEnd() || m_segmentSpentNs < 0 ||
        std::exchange(m_segmentRateTold, true))
        return;
    const bool caughtUp = m_caughtUpBytes * 2 >= m_segmentBytes && m_caughtUpNs > 0;
    const qint64 bytes = caughtUp ? m_caughtUpBytes : m_segmentBytes;
    const qint64 ns = caughtUp ? m_caughtUpNs : m_segmentSpentNs;
    if (ns <= 0) // a transfer too quick to be timed has no rate, which is no slow segment
        return;
    const qint64 rate = qint64(static_cast<__int128>(bytes) * 8 * 1000000000 / ns);
    KLOG(Debug, Dash) << "segment" << m_lastUrl << m_segmentBytes << "bytes in" << m_segmentClock.elapsed()
                      << "ms, held back" << m_segmentHeldNs / 1000000 << "ms;"
                      << (caughtUp ? "caught up at" : "never caught up after half:") << bytes << "bytes in"
                      << ns / 1000000 << "ms:" << rate / 1000 << "kbit/s";
    m_segmentRate(rate);
}

AP4_Result AP4_DashReceiverByteStream::ReadPartial(void* buffer, AP4_Size bytesToRead, AP4_Size& bytesRead) {
    bytesRead = 0;
    if (segmentExhausted()) {
        if (m_position != m_boxStart) {
            // The box being read runs past the segment's end: the next segment's bytes are not what it lacks.
            if (!m_damageReported) {
                m_damageReported = true;
                KLOG(Error, Dash) << "Receiver" << static_cast<void*>(m_receiver) << "segment" << m_lastUrl
                                  << (cutShort() ? "was cut short" : "ends") << "inside a box, at byte"
                                  << m_position - m_segmentStart;
            }
            return AP4_ERROR_OUT_OF_RANGE;
        }
        tellSegmentRate();
        closeSource();
    }
    if (!m_sourceOpen) {
        m_segmentStart = m_position;
        m_damageReported = false;
        if (!m_receiver) {
            KLOG(Error, Dash) << "No receiver is set!";
            return AP4_ERROR_EOS;
        }
        switch (startNextSegment()) {
        case Start::Started:
            break;
        case Start::NoSegment:
            return AP4_ERROR_EOS;
        case Start::Failed:
            return AP4_ERROR_READ_FAILED;
        case Start::Missing:
            KLOG(Error, Dash) << "Receiver" << static_cast<void*>(m_receiver) << "segment missing for good";
            return AP4_ERROR_CANNOT_OPEN_FILE;
        }
    }
    // The wait ends when the segment would count as stalled, so that it is taken up again in time.
    m_source->waitForReadyRead(int(qBound<qint64>(kShortestWaitMs, m_source->msUntilStallVerdict(), kReadTimeoutMs)));
    const qint64 count = m_source->readData(static_cast<char*>(buffer), bytesToRead);
    if (count > 0)
        m_segmentBytes += count;
    if (m_segmentSpentNs < 0 && m_source->atEnd()) {
        m_segmentSpentNs = std::max<qint64>(0, m_segmentClock.nsecsElapsed() - m_segmentHeldNs);
    } else if (count > 0 && count < qint64(bytesToRead) && m_source->bytesAvailable() == 0) {
        m_caughtUpBytes = m_segmentBytes; // all that had come
        m_caughtUpNs = m_segmentClock.nsecsElapsed();
    }
    if (count < 1) {
        noteStall();
        return AP4_ERROR_READ_FAILED;
    }
    bytesRead = AP4_Size(count);
    m_position += AP4_UI64(count);
    m_furthest = qMax(m_furthest, m_position);
    return AP4_SUCCESS;
}

AP4_Result AP4_DashReceiverByteStream::WritePartial(const void*, AP4_Size, AP4_Size& bytesWritten) {
    bytesWritten = 0;
    return AP4_ERROR_WRITE_FAILED;
}

AP4_Result AP4_DashReceiverByteStream::Seek(AP4_Position position) {
    if (position == m_position) {
        return AP4_SUCCESS;
    }
    // Only inside the segment being read; the source counts in the whole resource.
    if (!m_sourceOpen || position < m_segmentStart) {
        return AP4_ERROR_READ_FAILED;
    }
    if (beyondSegment(position)) {
        // Never readable: the segment is damaged (cut short, or its boxes name bytes it does not have).
        KLOG(Error, Dash) << "Receiver" << static_cast<void*>(m_receiver) << "is asked for a position outside segment"
                          << m_lastUrl << "- a segment is damaged";
        return AP4_ERROR_OUT_OF_RANGE;
    }
    const qint64 target = qint64(position - m_segmentStart) + (m_rangeFirst >= 0 ? m_rangeFirst : 0);
    if (!m_source->seek(target)) {
        return AP4_ERROR_READ_FAILED;
    }
    m_position = position;
    return AP4_SUCCESS;
}

AP4_Result AP4_DashReceiverByteStream::SeekToBox(AP4_Position position) {
    if (position >= m_position && (!m_sourceOpen || segmentExhausted() || beyondSegment(position))) {
        // The segment has nothing more for this box: it begins the next segment, read from its own start.
        if (m_sourceOpen && position > m_position) {
            KLOG(Error, Dash) << "Receiver" << static_cast<void*>(m_receiver) << "segment" << m_lastUrl << "lacks"
                              << position - m_position << "bytes its boxes announced; going on with the next";
        }
        if (m_sourceOpen)
            tellSegmentRate();
        closeSource();
        m_position = position;
        m_boxStart = position;
        return AP4_SUCCESS;
    }
    const AP4_Result result = Seek(position);
    if (AP4_SUCCEEDED(result)) {
        m_boxStart = position;
    }
    return result;
}

AP4_Result AP4_DashReceiverByteStream::SkipSegment(AP4_Position& next) {
    if (m_sourceOpen) {
        KLOG(Error, Dash) << "Receiver" << static_cast<void*>(m_receiver) << "passes over the rest of segment"
                          << m_lastUrl;
    }
    closeSource();
    m_boxStart = m_position;
    next = m_position;
    return AP4_SUCCESS;
}

AP4_Result AP4_DashReceiverByteStream::SeekBackward() {
    closeSource();
    m_position = 0;
    m_segmentStart = 0;
    m_boxStart = 0;
    if (m_receiver) {
        const unsigned int position = m_receiver->GetPosition();
        m_receiver->SetPosition(position >= 2 ? position - 2 : 0);
    }
    return AP4_SUCCESS;
}

AP4_Result AP4_DashReceiverByteStream::Tell(AP4_Position& position) {
    position = m_position;
    return AP4_SUCCESS;
}

AP4_Result AP4_DashReceiverByteStream::GetSize(AP4_LargeSize& size) {
    size = ~AP4_LargeSize(0);
    return AP4_SUCCESS;
}

AP4_Result AP4_DashReceiverByteStream::Flush() {
    closeSource();
    m_position = 0;
    m_segmentStart = 0;
    m_boxStart = 0;
    m_initRequested = false;
    m_failures = 0;
    m_sinceFailure.invalidate();
    // Positioned anew: the segments there are asked for afresh.
    m_lossRun.had();
    m_lostForGood = false;
    return AP4_SUCCESS;
}

AP4_Result AP4_DashByteStream::Create(DASHReceiver* receiver, int termPipe, AP4_ByteStream*& stream) {
    return AP4_DashReceiverByteStream::Create(nullptr, receiver, stream, termPipe);
}

AP4_DashByteStream::AP4_DashByteStream(DASHReceiver* receiver, int termPipe) {
    Create(receiver, termPipe, m_inner);
}

AP4_DashByteStream::AP4_DashByteStream(AP4_ByteStream* inner)
    : m_inner(inner) {}

void AP4_DashByteStream::setCredentialsHandler(const std::function<void(CurlSource*)>& handler) {
    if (auto* segments = dynamic_cast<AP4_DashReceiverByteStream*>(m_inner))
        segments->setCredentialsHandler(handler);
}

void AP4_DashByteStream::setSegmentRateHandler(const std::function<void(qint64)>& handler) {
    if (auto* segments = dynamic_cast<AP4_DashReceiverByteStream*>(m_inner))
        segments->setSegmentRateHandler(handler);
}

void AP4_DashByteStream::noteHeldBack(qint64 ns) {
    if (auto* segments = dynamic_cast<AP4_DashReceiverByteStream*>(m_inner))
        segments->noteHeldBack(ns);
}

AP4_DashByteStream::~AP4_DashByteStream() {
    if (m_inner) {
        m_inner->Release();
    }
}

void AP4_DashByteStream::SetReceiver(DASHReceiver* receiver) {
    if (auto* stream = dynamic_cast<AP4_DashReceiverByteStream*>(m_inner)) {
        stream->SetReceiver(receiver);
    }
}

AP4_UI64 AP4_DashByteStream::segmentStart() const {
    auto* stream = dynamic_cast<AP4_DashReceiverByteStream*>(m_inner);
    return stream ? stream->segmentStart() : 0;
}

void AP4_DashByteStream::setOtherRendition(bool other) {
    if (auto* stream = dynamic_cast<AP4_DashReceiverByteStream*>(m_inner))
        stream->setOtherRendition(other);
}

bool AP4_DashByteStream::endsPassedOver() const {
    auto* stream = dynamic_cast<AP4_DashReceiverByteStream*>(m_inner);
    return stream && stream->endsPassedOver();
}

bool AP4_DashByteStream::lostForGood() const {
    auto* stream = dynamic_cast<AP4_DashReceiverByteStream*>(m_inner);
    return stream && stream->lostForGood();
}

QUrl AP4_DashByteStream::lastUrl() const {
    auto* stream = dynamic_cast<AP4_DashReceiverByteStream*>(m_inner);
    return stream ? stream->lastUrl() : QUrl();
}

bool AP4_DashByteStream::waitsToRetry() const {
    auto* stream = dynamic_cast<AP4_DashReceiverByteStream*>(m_inner);
    return stream && stream->waitsToRetry();
}

QString AP4_DashByteStream::lastRefusal() const {
    auto* stream = dynamic_cast<AP4_DashReceiverByteStream*>(m_inner);
    return stream ? stream->lastRefusal() : QString();
}

AP4_Result AP4_DashByteStream::ReadPartial(void* buffer, AP4_Size bytesToRead, AP4_Size& bytesRead) {
    bytesRead = 0;
    return m_inner ? m_inner->ReadPartial(buffer, bytesToRead, bytesRead) : AP4_ERROR_EOS;
}

AP4_Result AP4_DashByteStream::WritePartial(const void* buffer, AP4_Size bytesToWrite, AP4_Size& bytesWritten) {
    bytesWritten = 0;
    return m_inner ? m_inner->WritePartial(buffer, bytesToWrite, bytesWritten) : AP4_ERROR_WRITE_FAILED;
}

AP4_Result AP4_DashByteStream::Seek(AP4_Position position) {
    return m_inner ? m_inner->Seek(position) : AP4_ERROR_READ_FAILED;
}

AP4_Result AP4_DashByteStream::SeekBackward() {
    return m_inner ? m_inner->SeekBackward() : AP4_ERROR_NOT_SUPPORTED;
}

AP4_Result AP4_DashByteStream::SeekToBox(AP4_Position position) {
    return m_inner ? m_inner->SeekToBox(position) : AP4_ERROR_READ_FAILED;
}

AP4_Result AP4_DashByteStream::SkipSegment(AP4_Position& next) {
    next = 0;
    return m_inner ? m_inner->SkipSegment(next) : AP4_ERROR_NOT_SUPPORTED;
}

AP4_Result AP4_DashByteStream::Tell(AP4_Position& position) {
    position = 0;
    return m_inner ? m_inner->Tell(position) : AP4_ERROR_INVALID_STATE;
}

AP4_Result AP4_DashByteStream::GetSize(AP4_LargeSize& size) {
    size = 0;
    return m_inner ? m_inner->GetSize(size) : AP4_ERROR_NOT_SUPPORTED;
}

AP4_Result AP4_DashByteStream::Flush() {
    return m_inner ? m_inner->Flush() : AP4_SUCCESS;
}

void AP4_DashByteStream::AddReference() {
    if (m_inner) {
        m_inner->AddReference();
    }
}

void AP4_DashByteStream::Release() {
    if (m_inner) {
        m_inner->Release();
    }
}

} // namespace Kestrel
