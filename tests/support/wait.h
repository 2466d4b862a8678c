#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <chrono>

namespace Kestrel {
namespace TestSupport {

/// Runs the application's event loop until `condition` holds or `timeout` passes; returns the condition's last value.
/// Tests wait with this instead of sleeping.
template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeout.count())
            return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::usleep(500);
    }
    return true;
}

} // namespace TestSupport
} // namespace Kestrel
