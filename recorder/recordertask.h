#pragma once

#include "kestrel/recorder.h"

#include <QList>
#include <QObject>

namespace Kestrel {

class RecorderAbstractOutput;
class RecorderAbstractSource;

/// One recording: builds the output from the flags and the source from the URL's scheme, starts them, and turns
/// what they report into one `started()` (both have started) and one `stopped(reason)` (both have ended). Lives in
/// the recorder's thread and owns its source and output.
///
/// The first reason set stands. A stop request stops the output first (what is still buffered is dropped); a limit,
/// an output error or a source failure stops the source first, and a source that fails or ends lets the output
/// write out what it has.
class RecorderTask : public QObject {
    Q_OBJECT
public:
    RecorderTask(const Recorder::StartArguments& args, int id, QObject* parent = nullptr);
    ~RecorderTask() override;

    const Recorder::StartArguments& startArgs() const { return args; }
    int id() const { return taskId; }

    /// Builds, checks, wires and starts output and source; false (logged) when the request is refused. Nothing
    /// on disk is touched before the source has been found usable, nor when one of the `running` recordings
    /// writes a file of this one.
    bool start(const QList<RecorderTask*>& running = {});
    /// Asks a started recording to end with `StopRequested`.
    void stop();

signals:
    void started();
    void stopped(Recorder::StopReason reason);

private slots:
    void onSourceStarted();
    void onSourceStopped();
    void onSourceError(int sourceError);
    void onOutputStarted();
    void onOutputStopped();
    void onSizeLimit();
    void onDurationLimit();
    void onOutputError(int errorCode);

private:
    RecorderAbstractSource* createSource();
    void setReason(Recorder::StopReason reason);
    /// A limit, an error or a failure: the source first, then the output.
    void endRecording(Recorder::StopReason reason);
    void emitStoppedWhenDone();
    /// Whether this recording's output and the running `other`'s would write one and the same file.
    bool sharesFilesWith(const RecorderTask& other) const;

    bool hasBeenStarted = false;
    Recorder::StartArguments args;
    int taskId = 0;
    RecorderAbstractSource* source = nullptr;
    RecorderAbstractOutput* output = nullptr;
    Recorder::StopReason stopReason = Recorder::Finished;
    bool reasonSet = false;
    bool sourceStarted = false; ///< reported started()
    bool outputStarted = false;
    bool sourceRunning = false; ///< started and not yet ended
    bool outputRunning = false;
    bool startedEmitted = false;
    bool stoppedEmitted = false;
};

} // namespace Kestrel
