/*
 * Keeps one set of credentials and hands it to sources that a server refused. A call to answer may
 * block its thread until set, from another thread or from inside ask, settles the pending
 * question. One mutex guards the credentials and both flags.
 */
#include "sources/sourcecredentials.h"

#include "core/log.h"
#include "sources/curlsource.h"

#include <chrono>

namespace Kestrel {

void SourceCredentials::set(QAuthenticator* auth) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_auth.reset(auth);
    m_pending = false;
    m_givenUp = false;
    m_answered.notify_all();
}

void SourceCredentials::answer(CurlSource* source, const std::function<bool()>& ask,
                               const std::function<bool()>& stopped, int waitMs) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_auth && !source->holdsCredentials(*m_auth)) {
            source->setAuthData(m_auth.get());
            return;
        }
        if (m_givenUp)
            return;
        m_pending = true;
    }
    // Called with the mutex free, so ask may call set directly; m_pending is then already false
    // and the wait below is skipped.
    if (ask()) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        // Nothing notifies the condition variable when stopped turns true, so the wait wakes at
        // least every 50 ms to poll it.
        while (m_pending && !stopped() && std::chrono::steady_clock::now() < deadline)
            m_answered.wait_until(lock,
                                  std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // A null passed to set also lands here: the question is settled, but there is nothing to hand
    // over.
    if (m_pending || !m_auth) {
        m_pending = false;
        m_givenUp = true;
        KLOG(Warning, Source) << "no credentials answer the refusal of" << source->url();
        return;
    }
    source->setAuthData(m_auth.get());
}

} // namespace Kestrel
