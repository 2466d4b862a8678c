// Board tools are started with posix_spawn rather than fork: the child runs no code of this process between the fork
// and the exec. A forked child of a process with many threads starts with whatever locks those threads held (the
// allocator's, a checker's), and can hang there before it ever reaches exec, while the caller waits for it.
#include "settings/boardtool.h"

#include "core/boardroot.h"
#include "core/filedescriptor.h"
#include "core/log.h"

#include <QElapsedTimer>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

extern char** environ;

namespace Kestrel {

namespace {

/// The file actions of one spawn: stdin and stderr from /dev/null, stdout into `output`, the working directory.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&m_actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&m_actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    bool prepare(int output, const QByteArray& directory) {
        return posix_spawn_file_actions_addopen(&m_actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
               posix_spawn_file_actions_adddup2(&m_actions, output, STDOUT_FILENO) == 0 &&
               posix_spawn_file_actions_addopen(&m_actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
               (directory.isEmpty() || posix_spawn_file_actions_addchdir_np(&m_actions, directory.constData()) == 0);
    }
    const posix_spawn_file_actions_t* get() const { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
};

constexpr int kPollStepMsec = 20;
// Without a descriptor for the tool's end, the wait for it after its output closed rests this long at first, twice as
// long each time after, up to kPollStepMsec: a tool is most often gone within a fraction of a millisecond of closing.
constexpr int kFirstRestUsec = 100;

/// A descriptor that becomes readable once `child` has ended, so that the wait for the end needs no polling; invalid
/// where the kernel offers none.
FileDescriptor endOf(pid_t child) {
#ifdef SYS_pidfd_open
    return FileDescriptor(int(::syscall(SYS_pidfd_open, child, 0)));
#else
    return FileDescriptor();
#endif
}

/// Appends what `fd` holds for reading now, without waiting; false once the writers have closed it.
bool drain(int fd, QByteArray* output) {
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 0);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return true;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        output->append(buffer, int(n));
    }
}

// Collects the tool's output until it ends (a helper it left running may keep the pipe open: what the tool wrote
// before its end is taken, and no more) or the time limit passes; false on the limit. The wait wakes at output and
// at the tool's end, and rests no longer than that.
bool collectUntilExit(pid_t child, int fd, const QElapsedTimer& clock, QByteArray* output, int* status) {
    const FileDescriptor ended = endOf(child);
    bool open = true;
    int restUsec = kFirstRestUsec;
    for (;;) {
        const pid_t done = ::waitpid(child, status, WNOHANG);
        if (done < 0 && errno != EINTR)
            return false;
        if (open)
            open = drain(fd, output);
        if (done == child)
            return true;
        const qint64 left = kBoardToolTimeoutMsec - clock.elapsed();
        if (left <= 0)
            return false;
        pollfd waits[2];
        nfds_t count = 0;
        if (open)
            waits[count++] = pollfd{fd, POLLIN, 0};
        if (ended)
            waits[count++] = pollfd{ended.get(), POLLIN, 0};
        if (count > 0) {
            ::poll(waits, count, ended ? int(left) : kPollStepMsec);
        } else {
            ::usleep(useconds_t(restUsec)); // the output is closed: only the end is awaited
            restUsec = std::min(restUsec * 2, kPollStepMsec * 1000);
        }
    }
}

} // namespace

BoardToolRun runBoardTool(const QString& program, const QStringList& arguments, const QString& workingDirectory) {
    BoardToolRun run;
    const QString resolved = program.startsWith(QLatin1Char('/')) ? BoardRoot::path(program) : BoardRoot::tool(program);
    const QByteArray path = QFile::encodeName(resolved);
    std::vector<QByteArray> words{path};
    for (const QString& argument : arguments)
        words.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        KLOG(Warning, Core) << "cannot run" << resolved << ": no pipe";
        return run;
    }
    FileDescriptor readEnd(ends[0]);
    FileDescriptor writeEnd(ends[1]);
    SpawnActions actions;
    const QByteArray directory =
        workingDirectory.isEmpty() ? QByteArray() : QFile::encodeName(BoardRoot::path(workingDirectory));
    pid_t child = -1;
    if (!actions.prepare(writeEnd.get(), directory) ||
        ::posix_spawn(&child, path.constData(), actions.get(), nullptr, argv.data(), environ) != 0) {
        KLOG(Warning, Core) << "cannot run" << resolved;
        return run;
    }
    writeEnd.reset(); // the tool's end: our output reaches its end when the tool closes it

    QElapsedTimer clock;
    clock.start();
    int status = 0;
    if (!collectUntilExit(child, readEnd.get(), clock, &run.output, &status)) {
        KLOG(Warning, Core) << resolved << "did not end within" << kBoardToolTimeoutMsec << "ms: killed";
        ::kill(child, SIGKILL);
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        run.output.clear();
        return run;
    }
    // A tool that could not be executed ends with 127 from the spawned child, as from a shell.
    run.finished = WIFEXITED(status);
    run.exitCode = run.finished ? WEXITSTATUS(status) : -1;
    return run;
}

} // namespace Kestrel
