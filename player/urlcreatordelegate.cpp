/*
 * Provides the process-wide hook for rewriting URLs, with a fallback that remembers the last URL
 * and hands it back unchanged.
 */
#include "kestrel/urlcreatordelegate.h"

#include <atomic>
#include <mutex>

namespace Kestrel {

class UrlCreatorDelegate::Private {
public:
    std::mutex mutex; ///< guards url: written in the application's thread, read by injecting threads
    QUrl url;
};

namespace {

std::atomic<UrlCreatorDelegate*> g_installed{nullptr};

UrlCreatorDelegate* defaultDelegate() {
    static UrlCreatorDelegate* fallback = new UrlCreatorDelegate; // lives as long as the process: threads may ask
    return fallback;
}

} // namespace

UrlCreatorDelegate::UrlCreatorDelegate()
    : d(new Private) {}

UrlCreatorDelegate::~UrlCreatorDelegate() {
    delete d;
}

// The fallback declines; a subclass that wants to handle URLs overrides this.
bool UrlCreatorDelegate::urlAccepted() const {
    return false;
}

QUrl UrlCreatorDelegate::rewriteUrl(const QUrl& url) {
    std::lock_guard<std::mutex> lock(d->mutex);
    d->url = url;
    return url;
}

void UrlCreatorDelegate::modifyUrl(double, double) {}

// Returns at once whatever the argument, with an empty URL before the first rewriteUrl().
QUrl UrlCreatorDelegate::waitForUrl(int) {
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->url;
}

void UrlCreatorDelegate::registerDelegate(UrlCreatorDelegate* delegate) {
    // The previous delegate is not deleted; ownership stays with whoever registered it.
    g_installed = delegate;
}

UrlCreatorDelegate* UrlCreatorDelegate::delegate() {
    // Loaded once, so the pointer tested is the one returned even if another thread registers
    // meanwhile.
    UrlCreatorDelegate* installed = g_installed;
    return installed ? installed : defaultDelegate();
}

} // namespace Kestrel
