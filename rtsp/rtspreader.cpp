// Splitting the RTSP connection's bytes into text replies and interleaved media blocks.

#include "core/log.h"
#include "rtsp/rtspbinarydatadelegate.h"
#include "rtsp/rtspclient.h"
#include "rtsp/rtspclient_p.h"

namespace Kestrel {

namespace {

// The text "RTSP" and the head of a media block are both this long, so one peek decides between
// them.
const int MarkSize = 4;
const char BlockMark = '$';
const int TsPacketSize = 188;
const int MaxHeaderSize = 1024;
// Bodies above this are refused rather than awaited; it stays below the socket's read buffer, so that a body that
// is accepted can always arrive whole.
const int MaxBodySize = 1024 * 1024;

// The end of the header block in `bytes`: its length and that of the blank line after it; false when none.
bool findHeaderEnd(const QByteArray& bytes, int* headerLength, int* separatorLength) {
    const int crlf = bytes.indexOf("\r\n\r\n");
    const int lf = bytes.indexOf("\n\n");
    if (crlf < 0 && lf < 0)
        return false;
    // The earlier blank line wins, so a "\n\n" inside the body cannot stretch the header: with the
    // CRLF one at 40 and the bare one at 90, the result is 40 and 4.
    if (crlf >= 0 && (lf < 0 || crlf < lf)) {
        *headerLength = crlf;
        *separatorLength = 4;
    } else {
        *headerLength = lf;
        *separatorLength = 2;
    }
    return true;
}

} // namespace

// Works through the input by read mode until it runs dry or something must wait: SeekMark looks
// for the next start, TextReply goes to processTextData(), BinaryBlock to processBinaryData(). The
// mode is kept in `d`, so a reply or block split over several arrivals goes on where it stopped.
void RtspClient::onSocketReadyRead() {
    emit bytesArrived();
    qint64 skipped = 0;
    for (;;) {
        const qint64 available = d->input->bytesAvailable();
        if (available == 0 || (d->readMode == RtspClientPrivate::SeekMark && available < MarkSize))
            break;
        if (d->readMode == RtspClientPrivate::BinaryBlock) {
            if (!processBinaryData())
                break;
            continue;
        }
        if (d->readMode == RtspClientPrivate::TextReply) {
            // -2 means the reply is still incomplete: leaving with the mode unchanged makes the
            // next arrival try it again. Any other result ends the reply, and the search for a
            // mark resumes.
            if (processTextData() == -2)
                return;
            d->readMode = RtspClientPrivate::SeekMark;
            continue;
        }

        // Only peeked, because "RTSP" is also the beginning of the status line that readResponse()
        // parses.
        const QByteArray mark = d->input->peek(MarkSize);
        if (mark.size() < MarkSize)
            break;
        if (mark == "RTSP") {
            if (skipped)
                KLOG(Warning, Rtsp) << "skipped" << skipped << "before \"RTSP\" header";
            d->responseHeader = RtspResponseHeader();
            // Makes readResponse() parse a new header instead of going on with the body of the
            // previous one.
            d->responseHeaderRead = false;
            d->readMode = RtspClientPrivate::TextReply;
            skipped = 0;
            continue;
        }
        if (mark.at(0) == BlockMark && mark.at(1) == 0) {
            // The length is big-endian: the bytes 24 00 05 24 give 0x0524 = 1316, which is 7
            // packets of 188 and so accepted.
            const int length = (quint8(mark.at(2)) << 8) | quint8(mark.at(3));
            if (length % TsPacketSize == 0) {
                d->binaryRemaining = length;
                // When the delegate declines, the four mark bytes stay unread, so the same block
                // is offered again at the next call.
                if (d->binaryDelegate && !d->binaryDelegate->onStartChunkRead(length))
                    break;
                if (skipped)
                    KLOG(Warning, Rtsp) << "skipped" << skipped << "before binary block mark";
                if (!d->firstDataLogged) {
                    KLOG(Info, Rtsp) << "first bytes of RTSP data received";
                    d->firstDataLogged = true;
                }
                d->readMode = RtspClientPrivate::BinaryBlock;
                d->input->read(d->discardBuffer, MarkSize);
                if (!processBinaryData())
                    return;
                skipped = 0;
                continue;
            }
            KLOG(Warning, Rtsp) << "TCP RTSP data block size (" << length
                                << ") is not multiple of TS packet size (188 bytes). Skipping block ...";
        }
        // Drops a single byte, as a real mark may begin at the very next one.
        d->input->read(d->discardBuffer, 1);
        ++skipped;
    }
    if (skipped)
        KLOG(Warning, Rtsp) << "skipped" << skipped << "bytes, but synchronization has not been restored";
}

// Offers at most what is left of the block, so that the mark after it stays in the input for the
// caller. Returns the delegate's answer, where false ends the caller's loop for now; without a
// delegate the bytes are read and dropped, at most one buffer per call.
bool RtspClient::processBinaryData() {
    int n = int(qMin<qint64>(d->binaryRemaining, d->input->bytesAvailable()));
    bool result = true;
    if (d->binaryDelegate) {
        result = d->binaryDelegate->processRtspBinaryData(d->input, n);
    } else {
        n = qMin(n, int(RtspClientPrivate::DiscardBufferSize));
        d->input->read(d->discardBuffer, n);
    }
    d->binaryRemaining -= n;
    if (d->binaryRemaining == 0) {
        if (d->binaryDelegate)
            d->binaryDelegate->onFinishChunkRead();
        d->readMode = RtspClientPrivate::SeekMark;
    }
    return result;
}

// Returns 0 for a complete and valid reply, -2 when more bytes are needed and -1 when the reply
// cannot be used. The header is taken from the input once and noted in responseHeaderRead, so a
// wait for the body does not parse it again.
int RtspClient::readResponse() {
    if (!d->responseHeaderRead) {
        const qint64 available = d->input->bytesAvailable();
        const QByteArray head = d->input->peek(qMin<qint64>(available, MaxHeaderSize));
        int headerLength = 0;
        int separatorLength = 0;
        if (!findHeaderEnd(head, &headerLength, &separatorLength)) {
            KLOG(Notice, Rtsp) << "Not enough data to find EOF of RTSP response header (available" << available
                               << "bytes).";
            // Up to the limit the end of the header may still arrive; beyond it the buffered input
            // is thrown away.
            if (available <= MaxHeaderSize)
                return -2;
            qint64 dropped = 0;
            while (d->input->bytesAvailable() > 0)
                dropped += d->input->read(d->discardBuffer, RtspClientPrivate::DiscardBufferSize);
            KLOG(Warning, Rtsp) << "RTSP response header is too big to be parsed, skipping" << dropped << "bytes ...";
            return -1;
        }
        QByteArray text = head.left(headerLength);
        const int nul = text.indexOf('\0');
        if (nul >= 0)
            text.truncate(nul);
        d->responseHeader = RtspResponseHeader(QString::fromLatin1(text));
        d->responseHeaderRead = true;
        d->responseBody.clear();
        KLOG(Info, Rtsp) << "Response Header:" << Qt::endl << d->responseHeader;
        d->input->read(d->discardBuffer, headerLength + separatorLength);
        if (!d->responseHeader.isValid())
            KLOG(Error, Rtsp) << "RTSP response header is not valid";
    }

    if (d->responseHeader.hasKey(QStringLiteral("Content-Length"))) {
        bool isNumber = false;
        const qint64 length = d->responseHeader.value(QStringLiteral("Content-Length")).toLongLong(&isNumber);
        if (isNumber && length > MaxBodySize) {
            KLOG(Warning, Rtsp) << "RTSP response body of" << length << "bytes is too big, giving up the connection";
            return -1;
        }
        // A negative length or text that is not a number counts as no body. The size check above
        // keeps the cast within int.
        const int size = isNumber ? int(qMax<qint64>(length, 0)) : 0;
        if (d->input->bytesAvailable() < size) {
            KLOG(Notice, Rtsp) << "Not enough data to read RTSP response body (available" << d->input->bytesAvailable()
                               << "bytes, required" << size << "bytes)";
            return -2;
        }
        d->responseBody.resize(size);
        int filled = 0;
        while (filled < size) {
            const qint64 got = d->input->read(d->responseBody.data() + filled, size - filled);
            // The bytes were counted as available: a read that gives none would never end.
            if (got == 0)
                KLOG(Debug, Rtsp) << "no data read";
            if (got <= 0) {
                KLOG(Warning, Rtsp) << "failed to read data from socket";
                return -1;
            }
            filled += int(got);
        }
        KLOG(Info, Rtsp) << "Response Body:" << Qt::endl << d->responseBody;
    }
    return d->responseHeader.isValid() ? 0 : -1;
}

} // namespace Kestrel
