#pragma once

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QString>

namespace Kestrel {

class RtspClientPrivate;

/// The control side of one RTSP video-on-demand session, talking to one server over one TCP connection.
///
/// Thread: lives in the application's Qt thread; every operation, slot and signal runs there, and no lock is taken.
class RtspClient : public QObject {
    Q_OBJECT

public:
    RtspClient();
    ~RtspClient() override;

    /// The asset's length in seconds, from the last description; 0.0 when none gave one.
    double duration() const;
    /// 1.0 for a pause-live asset, 0.0 otherwise (callers test it against zero).
    double isPauseLive() const;
    /// The trick speeds the server offers for the asset; a negative speed plays backward.
    QSet<int> supportedSpeeds() const;

    /// Reads a DESCRIBE reply body, either the "<MediaDescription>" key-value block or SDP, and takes the duration,
    /// the pause-live flag and the trick speeds from it as far as it speaks of them.
    void parseResourceDescription(const QByteArray& body);
    /// Replaces the trick speeds with the whole numbers of a blank-separated list.
    void parseSupportedSpeeds(const QString& list);

private:
    friend class RtspClientPrivate;
    RtspClientPrivate* d;
};

} // namespace Kestrel
