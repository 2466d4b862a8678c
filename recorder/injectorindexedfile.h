#pragma once

#include "injectors/injectortransportstream.h"

#include <QSet>

namespace Kestrel {

class InjectorIndexedFilePrivate;

/// Plays the recorder's own recordings: one MPEG-TS file with its time index, or a looped recording's numbered
/// segment files, each with its index, also while they are still being written. A reading thread fills a 1 MiB
/// ring from the files and carries out the player's seek, speed and pause commands; the injecting thread hands the
/// ring's packets to the demultiplexer.
///
/// The position follows the clock from the last seek or pause; trick speeds change only the position and whether
/// data flows, never which data.
class InjectorIndexedFile : public InjectorTransportStream {
    Q_OBJECT
public:
    explicit InjectorIndexedFile(QObject* parent = nullptr);
    ~InjectorIndexedFile() override;

    /// Whether `path` is a recording: its index exists, or index files of its numbered segments do.
    static bool isIndexedFile(const QString& path);

    /// At the end of the recording, when nothing more is expected, play it again from its start.
    void setLooped(bool looped);

    bool updateSourceStream(double offset, double scale) override;
    bool updateSourceStreamScale(double scale) override;
    bool pause() override;
    /// Goes to `offset` at the current speed without reporting the result to the player (reverse display).
    bool seekSourceStream(double offset);

    /// The play position in seconds: the last seek or pause point moved on by the clock at the current speed;
    /// never negative.
    double position() const;
    /// In normal play and paused, the landing of the last seek moved on by the time of the picture on screen since
    /// the first one written after it; otherwise, or before that picture, position().
    double playbackPosition(qint64 lastPts) const override;
    /// The end time of the recording in seconds; never decreases during one playback.
    double duration() const override;
    bool isRealTimeStream() const override { return false; }
    bool runsOnItsOwnClock() const override { return true; }
    bool commandPending() const override;
    bool trickStampsRunAtTheSpeed() const override { return true; }
    bool stepsInReverse() const override { return true; }
    bool isStreamed() const override { return false; }
    bool canSetPosition() const override { return true; }
    bool durationDetected() const override;
    QSet<int> supportedSpeeds() const override;
    /// Every speed: the player renders it from the data, forwards on a faster clock, backwards by steps.
    bool playsSpeed(double speed) const override;
    /// How full the read-ahead ring is, in percent; bytes read before the last seek do not count.
    int inputBufferUsage() const;
    /// The software injector's figures, with the read-ahead ring's use as the input buffer's.
    bool acquireStreamStatistics(StreamStatistics* statistics) const override;

protected:
    bool internalStart(const QUrl& url, double offset, quint16 audioPid, quint16 subtitlesPid) override;
    bool internalStop() override;
    int readData(unsigned char** data) override;
    void releaseData(int size) override;

private slots:
    void onDirChanged(const QString& path);

private:
    friend class IndexedFileReader;
    InjectorIndexedFilePrivate& fd() const;
    bool queueCommand(int type, const double* position, const double* scale, bool internal);
    bool startProducerThread();
    void terminateProducerThread();
    static void* producerThreadBody(void* injector);

    Q_DISABLE_COPY(InjectorIndexedFile)
};

} // namespace Kestrel
