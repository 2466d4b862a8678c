/*
 * Reports a fatal signal from inside its handler, then passes the signal on to the action that was
 * there before. Registration checks the environment, prepares the board root and stores each
 * signal's previous action before replacing it. When a signal arrives, the handler writes to
 * stderr first and to the report files after that, so a file that can't be created costs only its
 * own report.
 */
#include "core/crashhandler.h"

#include "core/boardroot.h"
#include "core/log.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace Kestrel {

namespace {

// Both arrays are indexed by signal number, so they cover signals 1 to 31.
constexpr int kActionCount = 32;
constexpr int kNameSize = 256;
constexpr int kCopyBlock = 256;

struct sigaction crashActions[kActionCount];
struct sigaction previousCrashActions[kActionCount];

// Everything below runs in signal context: descriptors only, numbers formatted by hand, no allocation.

void writeText(int fd, const char* text) {
    size_t length = std::strlen(text);
    while (length > 0) {
        const ssize_t written = ::write(fd, text, length);
        // A signal may interrupt the write before any byte went out; the same bytes are tried
        // again. Other failures drop the rest of the text, as there is nowhere left to report
        // them.
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text += written;
        length -= size_t(written);
    }
}

/// `prefix`, the decimal `number` and `suffix` into `out`.
void formatName(char* out, const char* prefix, long number, const char* suffix) {
    char digits[24];
    int count = 0;
    const bool negative = number < 0;
    // Negating in unsigned arithmetic also works for the smallest long, whose positive value a
    // long can't hold.
    unsigned long value = negative ? 0UL - (unsigned long)number : (unsigned long)number;
    // Digits come out lowest first, 1234 as "4321", and are copied backwards below. The loop runs
    // at least once so that 0 gives "0".
    do {
        digits[count++] = char('0' + value % 10);
        value /= 10;
    } while (value && count < int(sizeof digits));
    size_t at = 0;
    for (const char* p = prefix; *p && at < kNameSize - 1; ++p)
        out[at++] = *p;
    if (negative && at < kNameSize - 1)
        out[at++] = '-';
    while (count > 0 && at < kNameSize - 1)
        out[at++] = digits[--count];
    for (const char* p = suffix; *p && at < kNameSize - 1; ++p)
        out[at++] = *p;
    out[at] = '\0';
}

void writeOpenFailure(int output, const char* path, int error) {
    writeText(output, "failed to open file \"");
    writeText(output, path);
    writeText(output, "\": ");
    // strerror is not async-signal-safe in general; glibc's returns a static text for known codes.
    writeText(output, strerrordesc_np(error) ? strerrordesc_np(error) : "Unknown error");
    writeText(output, "\n");
}

void copyFileToStream(const char* path, int output) {
    const int source = ::open(path, O_RDONLY | O_CLOEXEC);
    if (source < 0) {
        // errno is passed by value here, before the writes of the message can change it.
        writeOpenFailure(output, path, errno);
        return;
    }
    char block[kCopyBlock];
    // Reads until end of file in small stack blocks, because files under /proc don't report their
    // length up front.
    for (;;) {
        const ssize_t count = ::read(source, block, sizeof block);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        // A write may take only part of the block, so the rest is offered again from `done`.
        for (ssize_t done = 0; done < count;) {
            const ssize_t written = ::write(output, block + done, size_t(count - done));
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                break;
            done += written;
        }
    }
    ::close(source);
}

void printStackTrace(int output) {
    writeText(output, "stack trace:\n");
}

/// Creates (or truncates) a report file below the board root; a symbolic link in its place is refused.
int createReport(const char* boxPath) {
    char path[kNameSize];
    if (!BoardRoot::pathInto(boxPath, path, sizeof path)) {
        writeOpenFailure(STDERR_FILENO, boxPath, ENAMETOOLONG);
        return -1;
    }
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        writeOpenFailure(STDERR_FILENO, path, errno);
    return fd;
}

extern "C" void crashSignalHandler(int signal) {
    // The calls below overwrite errno, which the interrupted code or the previous handler may
    // still read.
    const int savedErrno = errno;
    const long pid = long(getpid());
    char maps[kNameSize];
    char name[kNameSize];
    formatName(maps, "/proc/", pid, "/maps");

    formatName(name, "Terminating application with signal ", signal, "\n");
    writeText(STDERR_FILENO, name);
    printStackTrace(STDERR_FILENO);
    copyFileToStream(maps, STDERR_FILENO);
    copyFileToStream("/proc/meminfo", STDERR_FILENO);

    formatName(name, "/tmp/backtrace.", pid, "");
    int fd = createReport(name);
    if (fd >= 0) {
        printStackTrace(fd);
        ::close(fd);
    }
    formatName(name, "/tmp/mmap.", pid, "");
    if ((fd = createReport(name)) >= 0) {
        copyFileToStream(maps, fd);
        ::close(fd);
    }
    formatName(name, "/tmp/meminfo.", pid, "");
    if ((fd = createReport(name)) >= 0) {
        copyFileToStream("/proc/meminfo", fd);
        ::close(fd);
    }

    // Without this the raised signal would come straight back to this handler.
    if (signal > 0 && signal < kActionCount)
        sigaction(signal, &previousCrashActions[signal], nullptr);
    errno = savedErrno;
    // The signal is blocked while its handler runs, so this one stays pending and reaches the
    // restored action once the handler returns.
    raise(signal);
}

void installCrashSignal(int signal) {
    struct sigaction& action = crashActions[signal];
    std::memset(&action, 0, sizeof action);
    action.sa_handler = &crashSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    // Only queries the current action. It must be stored before the handler goes in, since a
    // signal may arrive right after that and the handler restores from this entry.
    sigaction(signal, nullptr, &previousCrashActions[signal]);
    if (previousCrashActions[signal].sa_handler == SIG_IGN)
        return;
    sigaction(signal, &action, nullptr);
}

} // namespace

void kestrel_registerCrashHandler() {
    if (qgetenv("LD_PRELOAD").contains("libSegFault.so")) {
        KLOG(Info, Core) << "Internal crash handler disabled, using libSegFault.so";
        return;
    }
    const QByteArray disabled = qgetenv("VEX_DISABLE_CRASH_HANDLER");
    // Only these exact values count; "yes" or "true" leaves the handler on.
    if (disabled == "Y" || disabled == "y" || disabled == "1") {
        KLOG(Info, Core) << "Crash handler disabled";
        return;
    }
    // Must come before the handlers are installed, because createReport() uses BoardRoot in signal
    // context.
    BoardRoot::cacheForSignalHandlers();
    for (int signal : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL})
        installCrashSignal(signal);
}

} // namespace Kestrel

void dump_backtrace() {}
