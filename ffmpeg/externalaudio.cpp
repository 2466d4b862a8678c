#include "ffmpeg/externalaudio.h"

namespace Kestrel {

ExternalAudio::ExternalAudio(const QUrl& url, const QSharedPointer<FFMPEGContext>& context)
    : m_context(context)
    , m_url(url) {}

int ExternalAudio::oldToNewPid(int pid) const {
    return m_pidMap.value(pid, -1);
}

int ExternalAudio::newToOldPid(int pid) const {
    // Keys ascend, so the first match is the smallest.
    for (auto it = m_pidMap.constBegin(); it != m_pidMap.constEnd(); ++it) {
        if (it.value() == pid)
            return it.key();
    }
    return -1;
}

} // namespace Kestrel
