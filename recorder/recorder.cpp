/*
 * Keeps the list of running recordings and gives each an id under which it can be stopped or
 * looked up. Starting creates a task and connects its signals through the event queue; the task
 * stays listed until its stop notification has been handled here, then it is announced to the
 * outside and deleted. The lookups translate between ids, source URLs and output file names by
 * walking that list.
 */
#include "kestrel/recorder.h"

#include "core/log.h"
#include "core/singleton.h"
#include "recorder/recordertask.h"

#include <QList>

namespace Kestrel {

KESTREL_SINGLETON(Recorder)

class RecorderPrivate {
public:
    int nextId = 1;
    QList<RecorderTask*> tasks; ///< oldest first; listed from start until the stop notification is handled
};

Recorder::Recorder()
    : d(new RecorderPrivate) {
    // Queued signals name the reason both ways.
    qRegisterMetaType<Recorder::StopReason>("Recorder::StopReason");
    qRegisterMetaType<Recorder::StopReason>("Kestrel::Recorder::StopReason");
}

Recorder::~Recorder() {
    // Works on a copy with the member list already emptied. Each task is disconnected before its
    // deletion, so a signal sent while it shuts down no longer reaches this object.
    const QList<RecorderTask*> tasks = d->tasks;
    d->tasks.clear();
    for (RecorderTask* task : tasks) {
        task->disconnect(this);
        delete task;
    }
    delete d;
}

int Recorder::start(const StartArguments& args) {
    // The number is used up even when the start fails, so ids are not reused.
    const int id = d->nextId++;
    auto* task = new RecorderTask(args, id, this);
    connect(task, &RecorderTask::started, this, &Recorder::onTaskStarted, Qt::QueuedConnection);
    connect(task, &RecorderTask::stopped, this, &Recorder::onTaskStopped, Qt::QueuedConnection);
    // Listed before it starts, so the list passed to start() includes the task itself; a failure
    // takes it out again.
    d->tasks.append(task);
    if (!task->start(d->tasks)) {
        d->tasks.removeAll(task);
        task->disconnect(this);
        delete task;
        return -1;
    }
    return id;
}

void Recorder::stop(int id) {
    for (RecorderTask* task : d->tasks) {
        if (task->id() == id) {
            task->stop();
            return;
        }
    }
}

int Recorder::sourceUrlToId(const QUrl& url) const {
    // With several tasks on one URL the oldest wins, as the list is in starting order.
    for (const RecorderTask* task : d->tasks) {
        if (task->startArgs().sourceUrl == url)
            return task->id();
    }
    return -1;
}

QUrl Recorder::idToSourceUrl(int id) const {
    for (const RecorderTask* task : d->tasks) {
        if (task->id() == id)
            return task->startArgs().sourceUrl;
    }
    return QUrl();
}

int Recorder::outputFilenameToId(const QString& fileName) const {
    for (const RecorderTask* task : d->tasks) {
        if (task->startArgs().outputFilename == fileName)
            return task->id();
    }
    return -1;
}

QString Recorder::idToOutputFilename(int id) const {
    for (const RecorderTask* task : d->tasks) {
        if (task->id() == id)
            return task->startArgs().outputFilename;
    }
    return QString();
}

void Recorder::onTaskStarted() {
    KLOG(Debug, Recorder) << "recording task started";
    auto* task = qobject_cast<RecorderTask*>(sender());
    if (!task)
        return;
    KLOG(Debug, Recorder) << "emitting started() signal with id" << task->id();
    emit started(task->id());
}

void Recorder::onTaskStopped(Recorder::StopReason reason) {
    KLOG(Debug, Recorder) << "recording task stopped";
    auto* task = qobject_cast<RecorderTask*>(sender());
    if (!task)
        return;
    // Announced only if the task was still listed, so a repeated notification does not report the
    // same stop twice.
    if (d->tasks.removeAll(task) > 0)
        emit stopped(task->id(), reason);
    task->deleteLater();
}

} // namespace Kestrel
