#pragma once

#include "kestrel/trackinfo.h"

#include <QByteArray>
#include <QList>
#include <QSet>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace Kestrel {

/// Learns what the audio tracks of a stream really carry (channels, sample rate) by decoding their first frames on
/// a thread of its own, so that the injecting thread never waits for a decoder.
///
/// inspect() from any thread; the result callback runs on the parser's thread.
class AudioTracksParser {
public:
    /// How many bytes of a track are gathered before decoding gives up on it.
    static constexpr int kMaxSampleBytes = 64 * 1024;

    using ResultCallback = std::function<void(const TrackInfo& track)>;

    explicit AudioTracksParser(ResultCallback onInspected);
    ~AudioTracksParser();
    AudioTracksParser(const AudioTracksParser&) = delete;
    AudioTracksParser& operator=(const AudioTracksParser&) = delete;

    /// Whether `pid` still wants samples: not inspected yet and not given up on.
    bool wants(quint16 pid) const;
    /// Hands the parser elementary-stream bytes of `track` (one or more whole frames); it decodes once enough
    /// came. Cheap: the bytes are queued.
    void inspect(const TrackInfo& track, const QByteArray& bytes);
    /// Forgets every track (a new program).
    void clear();

private:
    struct Job {
        TrackInfo track;
        QByteArray bytes;
    };
    void run();
    /// Fills channels and sample rate from the first decoded frame; false when none decodes.
    static bool decode(TrackInfo& track, const QByteArray& bytes);

    ResultCallback m_onInspected;
    mutable std::mutex m_mutex; ///< guards everything below
    std::condition_variable m_wake;
    QList<Job> m_jobs;
    QSet<quint16> m_done; ///< inspected or given up
    QMap<quint16, QByteArray> m_gathered;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace Kestrel
