#pragma once

#include "support/wait.h"

#include <QProcess>
#include <QTcpSocket>

#include <csignal>
#include <sys/prctl.h>

namespace Kestrel {
namespace TestSupport {

/// A process that is killed when the test that started it dies, so a test ended by its time limit leaves no server
/// behind.
class ChildOfTheTest : public QProcess {
protected:
    void setupChildProcess() override { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }
};

/// A server program run for a test, ended when this goes, or with the test.
struct ServerProcess {
    ServerProcess() = default;
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess() {
        process.terminate();
        if (!process.waitForFinished(3000))
            process.kill();
    }
    /// Starts `program` with `arguments` and waits until `host` accepts connections on `port`; false when it did not
    /// start or never listened.
    bool start(const QString& program, const QStringList& arguments, const QString& host, int port) {
        process.start(program, arguments);
        return process.waitForStarted() && waitFor([&] {
                   QTcpSocket probe;
                   probe.connectToHost(host, quint16(port));
                   return probe.waitForConnected(100);
               });
    }

    ChildOfTheTest process;
};

} // namespace TestSupport
} // namespace Kestrel
