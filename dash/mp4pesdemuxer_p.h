#pragma once

#include "dash/dashbytestream.h"
#include "dash/mp4pesdemuxer.h"
#include "mp4/movie.h"
#include "mp4/mpeg2tswriter.h"
#include "mp4/sampledecrypter.h"
#include "mp4/samplereader.h"

#include <QString>

namespace libdash::framework::input {
class DASHReceiver;
}

class AP4_ProtectedSampleDescription;

namespace Kestrel {

/// The track layer. Every field is touched by the injecting thread only.
struct Mp4PESDemuxer::Mp4PESDemuxerPriv {
    enum TrickMode { Normal = 1, FastForward = 10, FastBackward = -10 };

    /// One elementary stream. All zero is a closed track.
    struct Track {
        AP4_Track::Type type = AP4_Track::TYPE_UNKNOWN;
        AP4_DashByteStream* stream = nullptr;                    ///< owned
        AP4_MemoryByteStream* outputStream = nullptr;            ///< over the caller's buffer of the last read; owned
        AP4_File* file = nullptr;                                ///< owned
        AP4_Movie* movie = nullptr;                              ///< of `file`
        AP4_Track* track = nullptr;                              ///< of `movie`
        AP4_Mpeg2TsWriter::SampleStream* writerStream = nullptr; ///< of the writer
        SampleReader* reader = nullptr;                          ///< owned
        AP4_UI64 lastDts = 0;                                    ///< track timescale
        AP4_UI64 lastEnd = 0; ///< where the last sample read ends (its DTS and duration), track timescale
        AP4_UI64 segmentStartMs = 0;
        bool eof = false;
        /// Ended on an error that more segments will not mend; `eof` stays with it.
        bool failed = false;
        Mp4PESDemuxer::Failure failure = Mp4PESDemuxer::Failure::None;
        libdash::framework::input::DASHReceiver* receiver = nullptr;
        libdash::framework::input::DASHReceiver* nextReceiver = nullptr;
        AP4_DataBuffer* pssh = nullptr;           ///< owned
        AP4_SampleDecrypter* decrypter = nullptr; ///< owned
        AP4_UI32 fragmentSequence = 0;
        /// Stream position where the segment of the last fragment began: a fragment that begins a segment has
        /// another one.
        AP4_UI64 fragmentSegmentStart = ~AP4_UI64(0);
        /// Samples of the current fragment read, and how many of them could not be written.
        AP4_UI32 fragmentSamples = 0;
        AP4_UI32 fragmentFailures = 0;
        /// A packet that did not fit the caller's buffer, kept for the next read.
        std::unique_ptr<AP4_Sample> heldSample;
        AP4_DataBuffer heldBytes;
        AP4_SampleDescription* heldDescription = nullptr;
        /// Another representation could take over (see Mp4PESDemuxer::setAlternatives); kept across reopening.
        bool hasAlternative = false;
    };

    explicit Mp4PESDemuxerPriv(DASHParser* parser);
    ~Mp4PESDemuxerPriv();

    bool openTrack(Track* t);
    bool setTrickMode(Track* t, int mode);
    int seekTrack(Track* t, AP4_UI64 time, AP4_UI32 timescale);
    int readTrack(Track* t, char* buffer, int size);
    /// After a positioning: notes the first picture read, and reads past the sound that ends before it. `n` is what
    /// the read of `chosen` gave; returns what the caller gets in its place.
    int startSoundWithPicture(Track* chosen, int n, char* buffer, int size);
    int readSample(Track* t, AP4_Sample& sample, AP4_DataBuffer& data, AP4_SampleDescription*& description);
    void createDecrypter(Track* t, AP4_ProtectedSampleDescription* pdesc);
    int decryptSample(Track* t, const AP4_DataBuffer& in, AP4_DataBuffer& out);
    // Steps of readTrack; `signature` is readTrack's, with which its lines begin.
    int switchReceiver(Track* t, AP4_UI64 droppedDts, const char* signature);
    int writeSample(Track* t, AP4_Sample& sample, AP4_DataBuffer& bytes, AP4_SampleDescription* description,
                    char* buffer, int size, const char* signature);
    /// A sample that could not be written for `why`; true when it ended the track.
    bool sampleFailed(Track* t, Mp4PESDemuxer::Failure why);
    /// Ends the track for good.
    static void failTrack(Track* t, Mp4PESDemuxer::Failure why);

    /// Deletes what the record owns, in order, and clears it.
    void closeTrack(Track* t);
    /// Reopens the track over `receiver` from its current segment, starting with the initialization segment.
    void resetTrack(Track* t, libdash::framework::input::DASHReceiver* receiver);
    /// Reopens the track of a representation of one file from the file's start.
    void restartFile(Track* t, libdash::framework::input::DASHReceiver* receiver);
    /// Media timescale of an open track; 0 when closed.
    static AP4_UI32 timescaleOf(const Track& t);

    DASHParser* parser;
    Track video;
    Track audio;
    bool hasFirstPts = false;
    AP4_UI64 startPts = 0;
    /// After a positioning in normal play the sound starts with the picture: what its segment holds before the
    /// first picture read is dropped. `pictureStart` is that picture's DTS (90 kHz) once read.
    bool soundWaitsForPicture = false;
    bool pictureStartKnown = false;
    AP4_UI64 pictureStart = 0;
    AP4_Mpeg2TsWriter writer{0x100};
    bool videoPidChanged = false;
    AP4_UI64 lastPts = 0;
    AP4_UI64 previousPts = 0;
    int termPipe = -1;
    std::function<void(CurlSource*)> credentialsHandler;
    std::function<void(qint64)> videoSegmentRate;
    int trickMode = Normal;
    /// Result of the last seek inside a file: a delayed seek (no index yet) is no failure to open.
    AP4_Result lastSeekResult = AP4_SUCCESS;
    int requiredBufferSize = 0;
    /// A representation that `open` could not open because its server refused it, or a video switch's.
    int refusedAtOpen = Mp4PESDemuxer::NoPid;
    int refusedSwitch = Mp4PESDemuxer::NoPid;
    /// The PID a pending video switch goes to.
    int nextVideoPid = Mp4PESDemuxer::NoPid;
    QString lastRefusal;
    /// A representation whose initialization segment came but could not be read, at the last `open`; and why the
    /// last one that could not be read was so.
    int damagedAtOpen = Mp4PESDemuxer::NoPid;
    QString damage;
    /// The initialization segment `t` read came whole from its server, yet `what` (it is damaged).
    void noteDamage(Track* t, const char* what);
    /// Ends the track as refused when its stream met a refusal; true when it did.
    bool noteRefusal(Track* t);
    /// Opens `t` of `type` over `receiver` where it stands, beginning with the initialization segment.
    bool openTrackOver(Track* t, AP4_Track::Type type, libdash::framework::input::DASHReceiver* receiver);
    /// Opens `t` of `type` over `receiver` at `positionMs`, inside the file when the representation is one.
    bool openTrackAt(Track* t, AP4_Track::Type type, libdash::framework::input::DASHReceiver* receiver,
                     double positionMs);
};

QString trackTypeName(AP4_Track::Type type);
QString ap4ResultName(AP4_Result result);

} // namespace Kestrel
