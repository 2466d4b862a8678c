/*
 * Runs one recording by joining a source to an output. start() checks the request, builds both
 * parts and starts the output first, so that the source's bytes have somewhere to go. From then on
 * the parts report by signals: an output that ends stops the source, while a source that fails
 * leaves the output to write out what is buffered. started() goes out once, when both parts have
 * started, and stopped() once, when neither runs any more. The first stop reason set is the one
 * reported.
 */
#include "recorder/recordertask.h"

#include "core/localfile.h"
#include "core/log.h"
#include "recorder/recorderfileoutput.h"
#include "recorder/recorderhttpsource.h"
#include "recorder/recorderloopedfileoutput.h"
#include "recorder/recordermulticastsource.h"

namespace Kestrel {

namespace {

// The output must name a file. A name that ends in "/", "." or ".." names a directory, in which a looped recording's
// segments would be named after nothing, beside the folder meant or above it; a FIFO would hold the opener until a
// reader came. Refused here, before either kind of output truncates or removes anything.
bool namesAFile(const Recorder::StartArguments& args, QString* why) {
    // The text after the last slash: "a/b/" and an empty name both give an empty string and are
    // refused.
    const QString last = args.outputFilename.section(QLatin1Char('/'), -1);
    if (last.isEmpty() || last == QLatin1String(".") || last == QLatin1String("..")) {
        *why = QStringLiteral("names no file");
        return false;
    }
    if (!(args.flags & Recorder::Looped) && !writesWithoutWaiting(args.outputFilename, why)) {
        why->prepend(QStringLiteral("is "));
        return false;
    }
    return true;
}

} // namespace

RecorderTask::RecorderTask(const Recorder::StartArguments& startArguments, int id, QObject* parent)
    : QObject(parent)
    , args(startArguments)
    , taskId(id) {}

RecorderTask::~RecorderTask() {
    // Whatever the parts report while they go down reaches nobody.
    if (output)
        output->disconnect(this);
    if (source)
        source->disconnect(this);
    // Has to come before the deletes: the source keeps a plain pointer to the output's buffer, and
    // the output is deleted first, so no receiving thread may still be filling it.
    stop();
    delete output;
    delete source;
}

RecorderAbstractSource* RecorderTask::createSource() {
    const QString scheme = args.sourceUrl.scheme().toLower();
    if (scheme == QLatin1String("igmp") || scheme == QLatin1String("udp"))
        return new RecorderMulticastSource(args.sourceUrl, this);
    if (scheme == QLatin1String("file"))
        return new RecorderFileSource(args.sourceUrl, this);
    if (scheme == QLatin1String("http"))
        return new RecorderHttpSource(args.sourceUrl, this);
    return nullptr;
}

// Both tasks must have an output. A looped and a plain recording of the same name do not clash by
// name alone; writesTo() is asked in both directions, since either output may touch the other's
// file.
bool RecorderTask::sharesFilesWith(const RecorderTask& other) const {
    const bool sameKind = (args.flags & Recorder::Looped) == (other.args.flags & Recorder::Looped);
    return (sameKind && RecorderAbstractOutput::isSameFile(args.outputFilename, other.args.outputFilename)) ||
           output->writesTo(other.args.outputFilename) || other.output->writesTo(args.outputFilename);
}

bool RecorderTask::start(const QList<RecorderTask*>& running) {
    if (hasBeenStarted) {
        KLOG(Error, Recorder) << "can't start recorder: already has been started or finished";
        return false;
    }
    QString why;
    if (!namesAFile(args, &why)) {
        KLOG(Error, Recorder) << "failed to start recording: the output" << args.outputFilename
                              << why.toLatin1().constData();
        return false;
    }
    if (args.flags & Recorder::Looped)
        output = new RecorderLoopedFileOutput(args.outputFilename, this);
    else
        output = new RecorderFileOutput(args.outputFilename, this);
    // These are default connections: a signal emitted on a receiving or writing thread is queued
    // to the thread the task lives in. The slots can therefore join those threads, and the flags
    // here need no lock.
    connect(output, &RecorderAbstractOutput::started, this, &RecorderTask::onOutputStarted);
    connect(output, &RecorderAbstractOutput::stopped, this, &RecorderTask::onOutputStopped);
    connect(output, &RecorderAbstractOutput::reachedSizeLimit, this, &RecorderTask::onSizeLimit);
    connect(output, &RecorderAbstractOutput::reachedDurationLimit, this, &RecorderTask::onDurationLimit);
    connect(output, &RecorderAbstractOutput::error, this, &RecorderTask::onOutputError);
    if (args.sizeLimit > 0)
        output->setSizeLimit(args.sizeLimit);
    if (args.durationLimit > 0.0)
        output->setDurationLimit(args.durationLimit);
    if (args.flags & Recorder::RemoveAtStart)
        output->setRemoveAtStart(true);
    if (args.flags & Recorder::RemoveAtStop)
        output->setRemoveAtStop(true);
    for (const RecorderTask* other : running) {
        // outputRunning is tested first because a task that never got that far may have no output
        // to ask.
        if (other != this && other->outputRunning && sharesFilesWith(*other)) {
            KLOG(Error, Recorder) << "failed to start recording:" << args.outputFilename << "is written by recording"
                                  << other->id();
            delete output;
            output = nullptr;
            return false;
        }
    }

    source = createSource();
    if (!source) {
        KLOG(Error, Recorder) << "failed to start recording: unsupported source" << args.sourceUrl;
        delete output;
        output = nullptr;
        return false;
    }
    source->setBuffer(output->buffer());
    // From here on both parts exist, which stop() relies on when it uses them without a test. A
    // start that fails below this point also uses up the task: a second start() is refused.
    hasBeenStarted = true;
    // The source is checked before the output truncates or removes anything: a refused request leaves the files
    // as they were, and a recording never reads the file it writes.
    if (!source->prepare()) {
        KLOG(Error, Recorder) << "failed to start recording source" << args.sourceUrl;
        return false;
    }
    const auto* fileSource = qobject_cast<RecorderFileSource*>(source);
    if (fileSource && output->writesTo(fileSource->filePath())) {
        KLOG(Error, Recorder) << "failed to start recording: the source" << args.sourceUrl << "is the recording"
                              << args.outputFilename;
        return false;
    }
    connect(source, &RecorderAbstractSource::started, this, &RecorderTask::onSourceStarted);
    connect(source, &RecorderAbstractSource::stopped, this, &RecorderTask::onSourceStopped);
    connect(source, &RecorderAbstractSource::error, this, &RecorderTask::onSourceError);

    // Set before the call, because onOutputStopped() ignores a stop while the flag is false, and
    // the output could end before start() returns. The source's flag below follows the same rule.
    outputRunning = true;
    if (!output->start()) {
        outputRunning = false;
        KLOG(Error, Recorder) << "failed to start recording output" << args.outputFilename;
        return false;
    }
    sourceRunning = true;
    if (!source->start()) {
        // Cleared before stop(), so the stopped() it may bring is ignored.
        sourceRunning = false;
        KLOG(Error, Recorder) << "failed to start recording source" << args.sourceUrl;
        source->stop();
        return false;
    }
    return true;
}

void RecorderTask::stop() {
    KLOG(Debug, Recorder) << "stopping recording task ...";
    if (!hasBeenStarted)
        return;
    setReason(Recorder::StopRequested);
    output->stop();
    source->stop();
}

void RecorderTask::setReason(Recorder::StopReason reason) {
    // The first reason wins: a size limit followed by stop(), even from the destructor, is still
    // reported as the size limit.
    if (reasonSet)
        return;
    reasonSet = true;
    stopReason = reason;
}

// Reached only through the output's signals, and the output starts after the source was created,
// so both pointers are set.
void RecorderTask::endRecording(Recorder::StopReason reason) {
    setReason(reason);
    source->stop();
    output->stop();
}

void RecorderTask::onSourceStarted() {
    if (sourceStarted)
        return;
    sourceStarted = true;
    if (outputStarted && !startedEmitted) {
        startedEmitted = true;
        emit started();
    }
}

void RecorderTask::onOutputStarted() {
    if (outputStarted)
        return;
    outputStarted = true;
    if (sourceStarted && !startedEmitted) {
        startedEmitted = true;
        emit started();
    }
}

void RecorderTask::onSourceStopped() {
    if (!sourceRunning)
        return;
    sourceRunning = false;
    emitStoppedWhenDone();
}

void RecorderTask::onOutputStopped() {
    if (!outputRunning)
        return;
    // Cleared before the source is stopped. If the source's stopped() arrives during that call,
    // onSourceStopped() finds both flags false and emits, and the last line here does nothing; if
    // it arrives later, the last line finds the source still running and leaves the emit to that
    // slot.
    outputRunning = false;
    // The output has ended for good: nothing the source still delivers would be written.
    if (sourceRunning)
        source->stop();
    emitStoppedWhenDone();
}

void RecorderTask::emitStoppedWhenDone() {
    if (sourceRunning || outputRunning || stoppedEmitted)
        return;
    stoppedEmitted = true;
    emit stopped(stopReason);
}

// Unlike endRecording(), this does not stop the output, which would cut off what is still in the
// ring. The task's stopped() follows when the output reports its own end.
void RecorderTask::onSourceError(int sourceError) {
    KLOG(Warning, Recorder) << "recording source" << args.sourceUrl << "failed with code" << sourceError
                            << "; writing out what it delivered";
    setReason(Recorder::SourceError);
    // The source has marked the buffer finished: the output writes out what it has and then ends.
    source->stop();
}

void RecorderTask::onSizeLimit() {
    endRecording(Recorder::SizeLimitReached);
}

void RecorderTask::onDurationLimit() {
    endRecording(Recorder::DurationLimitReached);
}

void RecorderTask::onOutputError(int errorCode) {
    // Any code other than NoFreeSpace is reported as OutputError.
    endRecording(errorCode == RecorderAbstractOutput::NoFreeSpace ? Recorder::NoFreeSpace : Recorder::OutputError);
}

} // namespace Kestrel
