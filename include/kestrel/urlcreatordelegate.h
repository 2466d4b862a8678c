#pragma once

#include "kestrel/global.h"

#include <QUrl>

namespace Kestrel {

/// The application's hook that builds the URLs of a play request: it may rewrite the URL given to Player::play and
/// is asked again for the URL of a new position (catch-up and similar services that encode the position in the
/// URL). Install one with registerDelegate(); the default one keeps URLs as they are.
///
/// rewriteUrl() is called in the application's thread; modifyUrl() and waitForUrl() from the injecting thread.
class KESTREL_EXPORT UrlCreatorDelegate {
public:
    UrlCreatorDelegate();
    virtual ~UrlCreatorDelegate();

    /// Whether this hook builds the URLs of the current play request (the default: no). While it does, sources
    /// do not reconnect by themselves after a failure; they ask for a new URL instead.
    virtual bool urlAccepted() const;
    /// The URL to play for `url`, given to Player::play; the default returns it unchanged and remembers it.
    virtual QUrl rewriteUrl(const QUrl& url);
    /// Asks for the URL that plays from `position` seconds (`duration` seconds long, -1 when open); the answer
    /// comes through waitForUrl(). The default does nothing.
    virtual void modifyUrl(double position, double duration);
    /// The URL asked for, waiting at most `msec` milliseconds; empty when there is none. The default returns the
    /// remembered URL at once.
    virtual QUrl waitForUrl(int msec);

    /// Installs the application's delegate (null: back to the default). The application keeps ownership.
    static void registerDelegate(UrlCreatorDelegate* delegate);
    /// The installed delegate, or the default one; never null.
    static UrlCreatorDelegate* delegate();

private:
    UrlCreatorDelegate(const UrlCreatorDelegate&) = delete;
    UrlCreatorDelegate& operator=(const UrlCreatorDelegate&) = delete;

    class Private;
    Private* d;
};

} // namespace Kestrel
