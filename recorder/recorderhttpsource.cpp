#include "recorder/recorderhttpsource.h"

#include "core/localfile.h"
#include "core/log.h"
#include "recorder/recorderoutput.h"
#include "sources/httpsource.h"
#include "sources/transferpolicy.h"

#include <QElapsedTimer>
#include <QThread>

namespace Kestrel {

namespace {

/// How long a receiving loop rests when the output takes no more data, until it is stopped.
constexpr int kOutputGoneRestMs = 10;
/// How long the byte source may go without a connection. It tries each of the server's addresses once, each for the
/// answer wait, and a host of many that do not answer would keep it trying: a live source that brings nothing for
/// the live-silence rule's time has stopped.
constexpr qint64 kUnconnectedLimitMs = TransferPolicy::kLiveSilenceMs;

bool isWebPage(const HttpResponseHeader& header) {
    const QString type = header.contentType().toLower();
    return type == QLatin1String("text/html") || type == QLatin1String("application/xhtml+xml");
}

} // namespace

RecorderHttpSource::RecorderHttpSource(const QUrl& url, QObject* parent)
    : RecorderThreadSource(url, parent) {}

RecorderHttpSource::~RecorderHttpSource() {
    stop();
}

bool RecorderHttpSource::prepare() {
    KLOG(Debug, Recorder) << "starting recording http ...";
    if (!buffer()) {
        KLOG(Error, Recorder) << "recording buffer not set";
        return false;
    }
    return true;
}

bool RecorderHttpSource::start() {
    if (!prepare())
        return false;
    source.reset(new HttpSource(url(), nullptr));
    if (!startThread()) {
        KLOG(Error, Recorder) << "failed to start thread for receiving http";
        source.reset();
        return false;
    }
    return true;
}

void* RecorderHttpSource::threadBody() {
    const bool opened = source->open();
    if (!opened) {
        KLOG(Error, Recorder) << "failed to open source" << url();
        reportFailure(SetupFailed);
    }
    emit started();
    QElapsedTimer unconnected;
    unconnected.start();
    // A source that brings nothing is taken up again, then given up, by the rule every reader of the network
    // follows; its clock starts with the first connection, and a connection that answers and then sends nothing is
    // not waited on for ever.
    TransferPolicy::StallWatch stall;
    bool watching = false;
    bool answerJudged = false;
    while (opened && !terminateFlag) {
        if (source->state() == HttpSource::State_Connected) {
            unconnected.restart();
            if (!watching)
                stall.start();
            watching = true;
        } else if (unconnected.elapsed() > kUnconnectedLimitMs && source->bytesAvailable() == 0) {
            KLOG(Error, Recorder) << "failed to connect source" << url() << "within" << kUnconnectedLimitMs / 1000
                                  << "seconds";
            reportFailure(SetupFailed);
            break;
        }
        if (watching && source->bytesAvailable() == 0 && stalledForGood(stall))
            break;
        if (source->atEnd()) {
            KLOG(Info, Recorder) << "reached end of source" << url();
            buffer()->setEof();
            break;
        }
        // A failed transfer still hands out what it had received: that is written before the failure counts.
        const bool failed = source->failed();
        if (!failed && !source->waitForReadyRead(kReadyWaitMs))
            continue;
        // A web page sent with 200 (a portal's or a server's error page) is no stream: recorded, it would be told
        // as a whole recording that holds nothing of the channel. Its header is known once its first bytes are.
        if (!answerJudged && source->bytesAvailable() > 0) {
            answerJudged = true;
            if (isWebPage(source->responseHeader())) {
                KLOG(Error, Recorder) << "source" << url() << "answered with a web page, not a stream";
                reportFailure(SetupFailed);
                break;
            }
        }
        int size = kRequestBytes;
        unsigned char* head = buffer()->waitHead(&size, &terminateFlag);
        if (!head) {
            QThread::msleep(kOutputGoneRestMs);
            continue;
        }
        if (size == 0)
            continue;
        const qint64 n = source->readData(reinterpret_cast<char*>(head), size);
        if (n > 0) {
            buffer()->advanceHead(int(n));
            stall.progress();
        } else if ((failed || (n < 0 && !source->atEnd())) && !terminateFlag) {
            // A connection that failed for good, or a body cut short.
            KLOG(Notice, Recorder) << "AbstractSource::read() failed";
            reportFailure(ReadFailed);
            break;
        }
    }
    source.reset();
    emit stopped();
    return nullptr;
}

bool RecorderHttpSource::stalledForGood(TransferPolicy::StallWatch& stall) {
    switch (stall.check()) {
    case TransferPolicy::StallWatch::Verdict::Flowing:
        return false;
    case TransferPolicy::StallWatch::Verdict::Resume:
        KLOG(Warning, Recorder) << "source" << url() << "sent nothing for" << stall.quietMs() + TransferPolicy::kStallMs
                                << "ms; taking it up again";
        source->reconnect();
        return false;
    case TransferPolicy::StallWatch::Verdict::GiveUp:
        KLOG(Error, Recorder) << "source" << url() << "sent nothing for" << TransferPolicy::kGiveUpMs / 1000
                              << "seconds, taken up again" << TransferPolicy::kStallResumes << "time(s)";
        reportFailure(ReadFailed);
        return true;
    }
    return false;
}

void RecorderHttpSource::stop() {
    KLOG(Debug, Recorder) << "stopping recording http ...";
    terminateThread();
    emit stopped();
}

RecorderFileSource::RecorderFileSource(const QUrl& url, QObject* parent)
    : RecorderThreadSource(url, parent) {}

RecorderFileSource::~RecorderFileSource() {
    stop();
}

bool RecorderFileSource::prepare() {
    KLOG(Debug, Recorder) << "starting recording file ...";
    if (!buffer()) {
        KLOG(Error, Recorder) << "recording buffer not set";
        return false;
    }
    if (file.isOpen())
        return true;
    file.setFileName(url().path(QUrl::FullyDecoded));
    if (!file.exists()) {
        KLOG(Error, Recorder) << "file" << file.fileName() << "not found";
        return false;
    }
    QString why;
    if (!opensWithoutWaiting(file.fileName(), &why)) {
        KLOG(Error, Recorder) << "failed to open file" << file.fileName() << ": it is" << why.toLatin1().constData();
        return false;
    }
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        KLOG(Error, Recorder) << "failed to open file" << file.fileName() << ":" << file.errorString();
        return false;
    }
    return true;
}

bool RecorderFileSource::start() {
    if (!prepare())
        return false;
    wakeUp.reset();
    if (!startThread()) {
        KLOG(Error, Recorder) << "failed to start thread for receiving multicast";
        return false;
    }
    emit started();
    return true;
}

void* RecorderFileSource::threadBody() {
    while (!terminateFlag) {
        int size = kRequestBytes;
        unsigned char* head = buffer()->waitHead(&size, &terminateFlag);
        if (!head) {
            wakeUp.sleep(kOutputGoneRestMs);
            continue;
        }
        if (size == 0)
            continue;
        const qint64 n = file.read(reinterpret_cast<char*>(head), size);
        if (n > 0) {
            buffer()->advanceHead(int(n));
        } else if (n == 0) {
            wakeUp.sleep(kEndOfFilePollMs); // the file may still grow
        } else {
            KLOG(Warning, Recorder) << "failed to read from file" << file.fileName() << ":" << file.errorString();
            reportFailure(ReadFailed);
            break;
        }
    }
    file.close();
    return nullptr;
}

void RecorderFileSource::stop() {
    KLOG(Debug, Recorder) << "stopping recording multicast ...";
    wakeUp.terminate();
    terminateThread();
    emit stopped();
}

} // namespace Kestrel
