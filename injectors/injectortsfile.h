#pragma once

#include "injectors/injectortransportstream.h"

namespace Kestrel {

class InjectorTsFilePrivate;

/// Plays a local MPEG transport stream file ("file" URLs), reading it in blocks on the injecting thread as fast as
/// the decoders take it. The end of the file is reported once with endOfMediaReached.
class InjectorTsFile : public InjectorTransportStream {
    Q_OBJECT
public:
    static constexpr int kDefaultBlockSize = 64 * 1024;

    explicit InjectorTsFile(QObject* parent = nullptr, int blockSize = kDefaultBlockSize);
    ~InjectorTsFile() override;

    /// Whether the file at `path` starts like a transport stream (sync bytes a packet apart).
    static bool isTransportStreamFile(const QString& path);

    bool isStreamed() const override;
    /// The duration comes from the time stamps at the file's head and tail, known once started.
    bool durationDetected() const override;
    /// Pausing and resuming are the decoders' business: the file is read as they take it. Both are answered at
    /// once with commandFinished.
    bool pause() override;
    bool updateSourceStreamScale(double scale) override;
    /// Goes to the key frame at or before `position` seconds (found near the file's mean bit rate); answered with
    /// commandFinished(1) once the reading moved. Trick speeds are refused.
    bool updateSourceStream(double position, double scale) override;
    bool canSetPosition() const override;
    /// Any thread, once started: adds the cues of a subtitle file, timed from the media's start, as a track of its
    /// own; the file's time stamps are counted from its first one. False for a file added before.
    bool addSubtitleFile(const TrackInfo& track, const SubtitlePackets& cues);

protected:
    bool internalStart(const QUrl& url, double offset, quint16 audioPid, quint16 subtitlesPid) override;
    bool internalStop() override;
    int readData(unsigned char** data) override;
    /// File blocks are cut anywhere, not at packet starts.
    bool processData(unsigned char* data, unsigned int size) override;

private:
    InjectorTsFilePrivate& fd() const;
    void seekInFile(double position);
    qint64 byteAt(double position) const;
    /// Where a play from `position` seconds begins: the packet that starts the key frame at or before it, and that
    /// key frame's time. Without key frames marked in the file, the byte of the mean bit rate and `position`.
    QPair<qint64, double> startPointFor(double position);
};

} // namespace Kestrel
