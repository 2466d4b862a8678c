/*
 * Runs a source's receiving loop on its own thread and ends it, using the end mark of the output's
 * buffer both to wake the loop and to let the output finish.
 */
#include "recorder/recordersource.h"

#include "core/log.h"
#include "recorder/recorderoutput.h"

#include <cstring>

namespace Kestrel {

RecorderAbstractSource::RecorderAbstractSource(const QUrl& url, QObject* parent)
    : QObject(parent)
    , m_url(url) {}

void* RecorderThreadSource::thread_entry(void* object) {
    return static_cast<RecorderThreadSource*>(object)->threadBody();
}

bool RecorderThreadSource::startThread() {
    terminateFlag = false;
    const int result = pthread_create(&m_thread, nullptr, &RecorderThreadSource::thread_entry, this);
    if (result != 0) {
        m_thread = 0;
        KLOG(Error, Recorder) << "failed to create receiving thread";
        return false;
    }
    return true;
}

void RecorderThreadSource::terminateThread() {
    if (m_thread == 0)
        return;
    KLOG(Debug, Recorder) << "stopping receiving thread ...";
    // Set before setEof(), whose wake-up makes a thread in waitHead() look at the flag again.
    terminateFlag = true;
    if (buffer())
        buffer()->setEof();
    const int result = pthread_join(m_thread, nullptr);
    if (result != 0)
        KLOG(Error, Recorder) << "pthread_join() failed:" << strerror(result);
    m_thread = 0;
    KLOG(Debug, Recorder) << "receiving thread has been stopped";
}

void RecorderThreadSource::reportFailure(int sourceError) {
    // Reported before the end mark, so the failure is announced before the output can end because
    // of it.
    emit error(sourceError);
    if (buffer())
        buffer()->setEof();
}

} // namespace Kestrel
