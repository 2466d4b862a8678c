#pragma once

#include "global.h"

#include <QThread>

#include <atomic>

namespace Kestrel {

/// A worker thread with a stop request and an error code. `process()` is the body; it polls `finished()`.
///
/// Owners stop a worker with `finish()` and then `wait()` before any member of the subclass goes: the subclass's
/// destructor (or its owner) must do this, because by the time the base destructor waits, the subclass whose
/// `process()` may still be running is already gone. The base destructor waits too, as a last guard.
class KESTREL_EXPORT ThreadEx : public QThread {
public:
    /// A stopped worker without parent; the error code is 0.
    ThreadEx();
    /// Waits for the thread to end (see the class note: subclasses must have stopped it already).
    ~ThreadEx() override;

    /// Asks `process()` to end; stops nothing by itself. Any thread.
    void finish();
    /// Whether `finish()` was called. Hides the `QThread` signal of this name.
    bool finished() const;
    /// The value `process()` threw (an int), -1 for any other exception, 0 otherwise.
    int error() const;

protected:
    /// Runs `process()`; an exception from it becomes the error code and a call of `onError()`, in the thread.
    void run() override;
    /// The thread's body: loops until `finished()` is true or its work is done.
    virtual void process() = 0;
    /// Called in the thread after `process()` threw; `error()` holds the code.
    virtual void onError() = 0;

private:
    std::atomic<int> m_finishRequested{0};
    std::atomic<int> m_errorCode{0};
};

} // namespace Kestrel
