#pragma once

#include "injectors/injectortransportstream.h"

namespace Kestrel {

class InjectorHttpPrivate;

/// Plays an MPEG transport stream served over plain http from the local host as a real-time stream: a reading
/// thread copies the body from the library's HTTP device into a small ring, from which the injecting thread takes
/// whole packets without copying. No seeking, pausing or speed changes.
class InjectorHttp : public InjectorTransportStream {
    Q_OBJECT
public:
    explicit InjectorHttp(QObject* parent = nullptr);
    ~InjectorHttp() override;

    /// Refused: the stream has no positions. Emits commandFailed.
    bool updateSourceStream(double position, double scale) override;
    /// Refused: a live stream cannot pause. Emits commandFailed.
    bool pause() override;
    bool isRealTimeStream() const override;
    void decodersReady() override;

protected:
    bool internalStart(const QUrl& url, double offset, quint16 audioPid, quint16 subtitlesPid) override;
    bool internalStop() override;
    int readData(unsigned char** data) override;
    void releaseData(int size) override;

private:
    InjectorHttpPrivate& hd() const;
    bool checkStartSettings(const QUrl& url, double offset);
    /// Connects to `url` for its bytes from `offset` on, in place of any connection before.
    bool initializeHttpConnection(const QUrl& url, qint64 offset = 0);
    void readingLoop();
    void endStalledBody(bool live, qint64 received);
    void terminateReadingThread();
    /// After a body that ended (injecting thread): whether what it brought has been shown, or stands still.
    bool playedOut();
};

} // namespace Kestrel
