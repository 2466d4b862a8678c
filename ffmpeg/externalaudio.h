#pragma once

#include <QMap>
#include <QSharedPointer>
#include <QUrl>

namespace Kestrel {

class FFMPEGContext;

/// An audio input played beside the main media: its URL, its own FFmpeg context, and the map from the PIDs of that
/// context (its FFmpeg stream indexes) to the PIDs under which the player knows its tracks.
///
/// No lock of its own: the demuxer serialises the calls (under its mutex).
class ExternalAudio {
public:
    ExternalAudio(const QUrl& url, const QSharedPointer<FFMPEGContext>& context);

    QSharedPointer<FFMPEGContext> context() const { return m_context; }
    QUrl url() const { return m_url; }

    /// Whether a seek index built for the URL has been loaded into the context.
    void setIndexed(bool indexed) { m_indexed = indexed; }
    bool isIndexed() const { return m_indexed; }

    /// Replaces the map: key, the context's own PID; value, the player's PID of the same track.
    void setPidMap(const QMap<int, int>& map) { m_pidMap = map; }
    QMap<int, int> pidMap() const { return m_pidMap; }

    /// The player's PID of a PID of the context, or -1.
    int oldToNewPid(int pid) const;
    /// The smallest PID of the context that the player knows as `pid`, or -1.
    int newToOldPid(int pid) const;
    /// Whether `pid` is one of the player's PIDs of this input.
    bool containsPid(int pid) const { return newToOldPid(pid) != -1; }

private:
    QSharedPointer<FFMPEGContext> m_context;
    QMap<int, int> m_pidMap;
    QUrl m_url;
    bool m_indexed = false;
};

using ExternalAudioShPtr = QSharedPointer<ExternalAudio>;

} // namespace Kestrel
