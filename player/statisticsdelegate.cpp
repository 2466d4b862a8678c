/*
 * Keeps the process-wide receiver of playback statistics, with a default that discards them until
 * another is registered.
 */
#include "kestrel/statisticsdelegate.h"

#include <atomic>

namespace Kestrel {

namespace {
StatisticsDelegate g_defaultDelegate;
std::atomic<StatisticsDelegate*> g_delegate{nullptr};
} // namespace

StatisticsDelegate::~StatisticsDelegate() = default;

// The record belongs to the receiver: an override takes over deleting it.
void StatisticsDelegate::postMediaStats(MediaStatsData* record) {
    delete record;
}

void StatisticsDelegate::postAVStats(const StreamStatistics&) {}

void StatisticsDelegate::registerDelegate(StatisticsDelegate* delegate) {
    // Pairs with the acquire load in delegate(), so another thread sees the object fully built.
    // Null brings the default back.
    g_delegate.store(delegate, std::memory_order_release);
}

StatisticsDelegate* StatisticsDelegate::delegate() {
    StatisticsDelegate* d = g_delegate.load(std::memory_order_acquire);
    return d ? d : &g_defaultDelegate;
}

} // namespace Kestrel
