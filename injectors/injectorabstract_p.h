#pragma once

#include "injectors/injectorabstract.h"

#include <condition_variable>
#include <mutex>

#include <atomic>

namespace Kestrel {

/// The state of InjectorAbstract. Fields without a lock named are written only in the application thread before
/// the injector's threads start, or are atomics.
class InjectorAbstractPrivate {
public:
    virtual ~InjectorAbstractPrivate() = default;

    mutable std::mutex stateMutex; ///< guards state (and the start flag below); waited on with stateCondition
    mutable std::condition_variable stateCondition;
    InjectorAbstract::State state = InjectorAbstract::Idle;

    int typeFlags = 0;
    int flags = 0;
    std::atomic<int> lastError{0};
    QUrl url;
    QUrl originalUrl;
    QString mimeType;
    std::atomic<double> scale{1.0};
    std::atomic<double> requestedScale{1.0};
    std::atomic<double> offset{0.0};
    double startOffset = 0.0;
    std::atomic<double> duration{0.0};
    std::atomic<int> streamSource{StreamSource_None};
    std::atomic<unsigned int> sessionId{0};
    std::atomic<unsigned int> inputOverruns{0};
    std::atomic<int> subtitlesBufferUsage{-1};
    bool pauseLiveHint = false;
    InjectorPreferences preferences;
    std::atomic<InjectorHost*> host{nullptr};

    mutable std::mutex teletextMutex; ///< held while a packet goes to the sink, so a detach waits for it
    TeletextSink* teletext = nullptr; ///< guarded by teletextMutex
    std::atomic<bool> teletextAttached{false};
};

} // namespace Kestrel
