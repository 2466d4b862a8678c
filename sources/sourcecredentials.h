#pragma once

#include <QAuthenticator>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace Kestrel {

class CurlSource;

/// The credentials of one play request, given to every source of it that a server refuses: playlists, manifests,
/// segments and keys alike. Thread-safe; sources ask from the downloading threads, the application answers from its
/// own.
class SourceCredentials {
public:
    /// Takes `auth` (owned; null clears) as the answer to every later refusal and wakes a source waiting for it.
    void set(QAuthenticator* auth);

    /// Answers the refusal that `source` met (on its thread). Credentials the source does not hold yet are handed
    /// over at once. Otherwise, unless an earlier refusal went unanswered, `ask` tells the application (it returns
    /// false when nobody listens) and the source waits up to `waitMs` for `set`, or until `stopped` returns true.
    /// A refusal that nothing answers is given up: the source gets nothing, and later sources are not asked about
    /// again, so the play request ends instead of asking the server over and over.
    void answer(CurlSource* source, const std::function<bool()>& ask, const std::function<bool()>& stopped, int waitMs);

private:
    std::mutex m_mutex; // guards everything below
    std::condition_variable m_answered;
    std::unique_ptr<QAuthenticator> m_auth;
    bool m_pending = false;
    bool m_givenUp = false;
};

} // namespace Kestrel
