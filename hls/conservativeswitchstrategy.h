#pragma once

#include "hls/switchstrategy.h"

#include <QList>

#include <algorithm>
#include <functional>

namespace Kestrel {

/// Two states. Starting: follows the filtered download rate, moving up only after a hold time since the last change
/// and down only while the buffer is less than 30 % full. Buffer-level (entered above 25 s buffered): the lowest
/// variant below 10 s, a step down below 20 s, a step up once more is buffered than the buffer holds at the top
/// bandwidth. Downloads pause above that maximum duration and resume at 5 s.
class ConservativeSwitchStrategy : public SwitchStrategy {
public:
    ConservativeSwitchStrategy();

    int nextPlaylistBandwidth() override;
    void applyBandwidth(int bandwidth) override;
    bool downloadEnabled() override;
    bool shouldResumeDownload() override;
    void resetState() override;
    void updateBitrateLimits() override;
    void updateBufferState() override;

    bool inStartingState() const { return m_startingState; }
    float maxBufferDuration() const { return m_maxBufferDuration; }
    /// Replaces the wall clock (whole seconds since the epoch); for tests.
    void setClock(std::function<qint64()> clock) { m_clock = std::move(clock); }

    /// The rate history smoothed: a median over three, then a moving average over three, then their mean.
    template <typename T>
    static T average(const QList<T>& rates);
    template <typename T>
    static void medianFilter(const QList<T>& in, QList<T>& out, int window);
    template <typename T>
    static void movingAverageFilter(const QList<T>& in, QList<T>& out, int window);

private:
    int bitrateBasedBandwidth();
    int durationBasedBandwidth();
    double bufferedDuration() const;

    qint64 m_lastSwitchTime = 0; ///< seconds since the epoch; 0 lets an up-switch happen at once
    qint32 m_switchHoldTime = 5; ///< seconds
    float m_downSwitchFillRatio = 0.3f;
    float m_criticalBufferDuration = 10.0f; ///< seconds
    float m_lowBufferDuration = 20.0f;      ///< seconds
    float m_maxBufferDuration = -1.0f;      ///< seconds; negative until the first buffer report
    float m_bufferLevelDuration = 25.0f;    ///< seconds
    bool m_startingState = true;
    bool m_bufferDurationReached = false;
    std::function<qint64()> m_clock;
};

namespace detail {
/// Appends to `out` one `reduce(window)` per entry of `in`, the window running from half a window before the entry
/// to half after it (an even length is widened by one). What lies before the start is the entry at `before`, what
/// lies after the end the last entry. An empty input adds nothing; a one-entry input becomes the output.
template <typename T, typename Reduce>
void slidingWindows(const QList<T>& in, QList<T>& out, int window, int before, Reduce reduce) {
    const int n = in.size();
    if (n == 0)
        return;
    if (n == 1) {
        out = in;
        return;
    }
    if (window % 2 == 0)
        ++window;
    const int half = (window - 1) / 2;
    QList<T> values;
    for (int i = 0; i < n; ++i) {
        values.clear();
        for (int k = i - half; k <= i + half; ++k)
            values.append(in.at(k < 0 ? before : std::min(k, n - 1)));
        out.append(reduce(values, half));
    }
}
} // namespace detail

template <typename T>
void ConservativeSwitchStrategy::medianFilter(const QList<T>& in, QList<T>& out, int window) {
    // A partial selection sort up to the middle; on equal values the first found stays.
    detail::slidingWindows(in, out, window, in.size() - 1, [](QList<T>& values, int half) {
        for (int p = 0; p <= half; ++p) {
            int smallest = p;
            for (int q = p + 1; q < values.size(); ++q) {
                if (values.at(q) < values.at(smallest))
                    smallest = q;
            }
            values.swapItemsAt(p, smallest);
        }
        return values.at(half);
    });
}

template <typename T>
void ConservativeSwitchStrategy::movingAverageFilter(const QList<T>& in, QList<T>& out, int window) {
    detail::slidingWindows(in, out, window, 0, [](QList<T>& values, int) {
        qint64 sum = 0; // three rates above 700 Mbit/s would overflow 32 bits
        for (const T& value : values)
            sum += value;
        return T(sum / values.size());
    });
}

template <typename T>
T ConservativeSwitchStrategy::average(const QList<T>& rates) {
    if (rates.isEmpty())
        return 0;
    QList<T> medians;
    QList<T> averages;
    medianFilter(rates, medians, 3);
    movingAverageFilter(medians, averages, 3);
    qint64 sum = 0;
    for (const T& value : averages)
        sum += value;
    return T(sum / averages.size());
}

} // namespace Kestrel
