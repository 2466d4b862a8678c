#pragma once

#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QSet>
#include <QStringList>

#include <ctime>

namespace Kestrel {
namespace Bench {

/// CPU time this process has used, in seconds.
inline double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

/// The ids of this process's threads now.
inline QSet<QString> ownThreads() {
    const QStringList ids = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return QSet<QString>(ids.begin(), ids.end());
}

/// CPU time the threads `ids` of this process have used, in seconds; an ended thread counts no more.
inline double threadsCpuSeconds(const QSet<QString>& ids) {
    double seconds = 0;
    for (const QString& id : ids) {
        QFile stat(QStringLiteral("/proc/self/task/%1/schedstat").arg(id));
        if (stat.open(QIODevice::ReadOnly))
            seconds += stat.readAll().split(' ').value(0).toDouble() / 1e9; // nanoseconds on the CPU
    }
    return seconds;
}

/// CPU time the ended child processes have used, in seconds.
inline double childrenCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

/// Context switches and page faults of this process (who = RUSAGE_SELF) or of its ended children.
struct KernelCounts {
    long switches = 0; ///< voluntary and involuntary
    long faults = 0;   ///< minor and major

    static KernelCounts of(int who) {
        rusage usage{};
        getrusage(who, &usage);
        return {usage.ru_nvcsw + usage.ru_nivcsw, usage.ru_minflt + usage.ru_majflt};
    }
    KernelCounts operator-(const KernelCounts& earlier) const {
        return {switches - earlier.switches, faults - earlier.faults};
    }
};

} // namespace Bench
} // namespace Kestrel
