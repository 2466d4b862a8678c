// The demuxer's track layer: opening a track, reading one sample into one PES packet, seeking and switching the
// representation at a segment boundary.

#include "core/log.h"
#include "dash/dashreceiver.h"
#include "dash/mp4pesdemuxer_p.h"

#include <QElapsedTimer>

namespace Kestrel {

using libdash::framework::input::DASHReceiver;
using Priv = Mp4PESDemuxer::Mp4PESDemuxerPriv;

namespace {

constexpr AP4_Size kLinearReaderBufferBytes = 0x1000000;
constexpr AP4_UI16 kAudioPid = 0x101;
constexpr AP4_UI16 kVideoPid = 0x102;
constexpr AP4_UI16 kVideoStreamId = 0xE0;
constexpr AP4_UI16 kAudioStreamId = 0xC0;
constexpr AP4_UI16 kPrivateStreamId = 0xBD;
constexpr AP4_UI08 kStreamTypeH264 = 0x1B;
constexpr AP4_UI08 kStreamTypeHevc = 0x24;
constexpr AP4_UI08 kStreamTypeAac = 0x0F;
constexpr AP4_UI08 kStreamTypeAc3 = 0x81;

bool isOneOf(AP4_UI32 format, std::initializer_list<const char*> codes) {
    for (const char* code : codes) {
        if (AP4_FOURCC(code) == format) {
            return true;
        }
    }
    return false;
}

// The clear description a protected one wraps; the description itself otherwise.
AP4_SampleDescription* clearDescription(AP4_SampleDescription* description) {
    if (description && description->GetType() == AP4_SampleDescription::TYPE_PROTECTED) {
        if (auto* pdesc = dynamic_cast<AP4_ProtectedSampleDescription*>(description)) {
            return pdesc->GetOriginalSampleDescription();
        }
    }
    return description;
}

} // namespace

QString trackTypeName(AP4_Track::Type type) {
    static const char* const names[] = {"TYPE_UNKNOWN", "TYPE_AUDIO", "TYPE_VIDEO", "TYPE_SYSTEM",   "TYPE_HINT",
                                        "TYPE_TEXT",    "TYPE_JPEG",  "TYPE_RTP",   "TYPE_SUBTITLES"};
    const unsigned index = unsigned(type);
    return index < sizeof names / sizeof *names ? QString::fromLatin1(names[index])
                                                : QStringLiteral("NOT an AP4_Track::TYPE");
}

QString ap4ResultName(AP4_Result result) {
    static const char* const names[] = {"AP4_SUCCESS",
                                        "AP4_FAILURE",
                                        "AP4_ERROR_OUT_OF_MEMORY",
                                        "AP4_ERROR_INVALID_PARAMETERS",
                                        "AP4_ERROR_NO_SUCH_FILE",
                                        "AP4_ERROR_PERMISSION_DENIED",
                                        "AP4_ERROR_CANNOT_OPEN_FILE",
                                        "AP4_ERROR_EOS",
                                        "AP4_ERROR_WRITE_FAILED",
                                        "AP4_ERROR_READ_FAILED",
                                        "AP4_ERROR_INVALID_FORMAT",
                                        "AP4_ERROR_NO_SUCH_ITEM",
                                        "AP4_ERROR_OUT_OF_RANGE",
                                        "AP4_ERROR_INTERNAL",
                                        "AP4_ERROR_INVALID_STATE",
                                        "AP4_ERROR_LIST_EMPTY",
                                        "AP4_ERROR_LIST_OPERATION_ABORTED",
                                        "AP4_ERROR_INVALID_RTP_CONSTRUCTOR_TYPE",
                                        "AP4_ERROR_NOT_SUPPORTED",
                                        "AP4_ERROR_INVALID_TRACK_TYPE",
                                        "AP4_ERROR_INVALID_RTP_PACKET_EXTRA_DATA",
                                        "AP4_ERROR_BUFFER_TOO_SMALL",
                                        "AP4_ERROR_NOT_ENOUGH_DATA",
                                        "AP4_ERROR_NOT_ENOUGH_SPACE",
                                        "AP4_ERROR_TRACK_FINISHED"};
    if (result <= 0 && -result < int(sizeof names / sizeof *names)) {
        return QString::fromLatin1(names[-result]);
    }
    return QStringLiteral("UNKNOWN AP4 ERROR CODE ") + QString::number(result);
}

AP4_UI32 Priv::timescaleOf(const Track& t) {
    return t.track ? t.track->GetMediaTimeScale() : 0;
}

void Priv::closeTrack(Track* t) {
    delete t->reader;
    delete t->file;
    if (t->outputStream) {
        t->outputStream->Release();
    }
    delete t->stream;
    delete t->decrypter;
    delete t->pssh;
    const bool alternative = t->hasAlternative;
    *t = Track();
    t->hasAlternative = alternative;
}

void Priv::resetTrack(Track* t, DASHReceiver* receiver) {
    const AP4_Track::Type type = t->type;
    AP4_DashByteStream* stream = t->stream;
    t->stream = nullptr;
    if (stream) {
        stream->Flush();
    }
    closeTrack(t);
    if (stream) {
        stream->SetReceiver(receiver);
    }
    t->type = type;
    t->receiver = receiver;
    t->stream = stream;
    openTrack(t);
}

bool Priv::setTrickMode(Track* t, int mode) {
    if (!t || !t->reader) {
        return false;
    }
    AP4_Result result = AP4_ERROR_INTERNAL;
    switch (mode) {
    case Normal:
        result = t->reader->SetTrick(AP4_LinearReader::TRICK_MODE_NONE);
        break;
    case FastForward:
        result = t->reader->SetTrick(AP4_LinearReader::TRICK_MODE_FORWARD);
        break;
    case FastBackward:
        result = t->reader->SetTrick(AP4_LinearReader::TRICK_MODE_BACKWARD);
        break;
    default:
        break;
    }
    if (result != AP4_SUCCESS) {
        KLOG(Info, Dash) << Q_FUNC_INFO << "failed to set trick mode for track" << trackTypeName(t->type) << "with res"
                         << ap4ResultName(result);
    }
    return result == AP4_SUCCESS;
}

bool Priv::openTrack(Track* t) {
    if (!t || !t->stream) {
        KLOG(Error, Dash) << Q_FUNC_INFO << "Invalid params";
        return false;
    }
    t->file = new AP4_File(*t->stream, AP4_DefaultAtomFactory::Instance, true);
    t->movie = t->file->GetMovie();
    if (!t->movie) {
        KLOG(Error, Dash) << Q_FUNC_INFO << "Failed to get Movie";
        noteDamage(t, "holds no readable movie header");
        return false;
    }
    t->track = t->movie->GetTrack(t->type, 0);
    if (!t->track) {
        KLOG(Error, Dash) << Q_FUNC_INFO << "Failed to get" << trackTypeName(t->type) << "track!";
        noteDamage(t, t->type == AP4_Track::TYPE_VIDEO ? "holds no readable video track"
                                                       : "holds no readable audio track");
        return false;
    }
    if (t->movie->HasFragments()) {
        auto* linear = new AP4_LinearReader(*t->movie, t->stream, kLinearReaderBufferBytes);
        t->reader = new FragmentedSampleReader(linear, t->track->GetId());
        linear->EnableTrack(t->track->GetId());
    } else {
        t->reader = new TrackSampleReader(t->track);
    }
    setTrickMode(t, trickMode);

    AP4_SampleDescription* description = clearDescription(t->track->GetSampleDescription(0));
    if (!description) {
        KLOG(Error, Dash) << Q_FUNC_INFO << "Failed to get SampleDescription";
        return false;
    }
    const AP4_UI32 format = description->GetFormat();
    if (t->type == AP4_Track::TYPE_VIDEO) {
        AP4_UI08 streamType = 0;
        if (isOneOf(format, {"avc1", "avc2", "avc3", "avc4"})) {
            streamType = kStreamTypeH264;
        } else if (isOneOf(format, {"hev1", "hvc1"})) {
            streamType = kStreamTypeHevc;
        } else {
            KLOG(Error, Dash) << Q_FUNC_INFO << "Unsupported video stream format";
            return false;
        }
        const AP4_Result result = writer.SetVideoStream(t->track->GetMediaTimeScale(), streamType, kVideoStreamId,
                                                        t->writerStream, kVideoPid, nullptr, 0);
        if (result != AP4_SUCCESS) {
            KLOG(Error, Dash) << Q_FUNC_INFO << "Failed to set stream. Error:" << ap4ResultName(result);
            return false;
        }
        KLOG(Info, Dash) << Q_FUNC_INFO << "Video track opened successfully!";
        return true;
    }
    if (t->type == AP4_Track::TYPE_AUDIO) {
        AP4_UI08 streamType = 0;
        AP4_UI16 streamId = 0;
        if (format == AP4_FOURCC("mp4a")) {
            streamType = kStreamTypeAac;
            streamId = kAudioStreamId;
        } else if (isOneOf(format, {"ac-3", "ec-3"})) {
            streamType = kStreamTypeAc3;
            streamId = kPrivateStreamId;
        } else {
            KLOG(Error, Dash) << Q_FUNC_INFO << "Unsupported audio stream format";
            return false;
        }
        const AP4_Result result = writer.SetAudioStream(t->track->GetMediaTimeScale(), streamType, streamId,
                                                        t->writerStream, kAudioPid, nullptr, 0);
        if (result != AP4_SUCCESS) {
            KLOG(Error, Dash) << Q_FUNC_INFO << "AFailed to set stream. Error:" << ap4ResultName(result);
            return false;
        }
        KLOG(Info, Dash) << Q_FUNC_INFO << "Audio track opened successfully!";
        return true;
    }
    return true;
}

void Priv::noteDamage(Track* t, const char* what) {
    // A refused or missing segment is no damage: the refusal tells of it. The first damage found is kept.
    if (!t->stream || !t->stream->lastRefusal().isEmpty() || !damage.isEmpty())
        return;
    damage = QStringLiteral("the initialization segment %1 %2").arg(t->stream->lastUrl().toDisplayString(), what);
    KLOG(Error, Dash) << qPrintable(damage);
}

int Priv::seekTrack(Track* t, AP4_UI64 time, AP4_UI32 timescale) {
    if (!t || !t->reader) {
        return -1;
    }
    if (timescale == 0) {
        timescale = timescaleOf(*t);
    }
    KLOG(Info, Dash) << Q_FUNC_INFO << "seeking" << trackTypeName(t->type) << "to" << time << "timescale" << timescale;
    AP4_UI64 reached = 0;
    lastSeekResult = t->reader->SeekSample(time, timescale, &reached);
    t->lastDts = 0;
    t->eof = false;
    t->failed = false;
    t->failure = Mp4PESDemuxer::Failure::None;
    t->heldSample.reset();
    if (lastSeekResult == AP4_SUCCESS) {
        return int(AP4_UI32(reached));
    }
    KLOG(Info, Dash) << Q_FUNC_INFO << "seek sample failed" << ap4ResultName(lastSeekResult);
    return -1;
}

int Priv::readSample(Track* t, AP4_Sample& sample, AP4_DataBuffer& data, AP4_SampleDescription*& description) {
    description = nullptr;
    const AP4_Result result = t->reader->ReadSample(sample, data);
    if (result != AP4_SUCCESS && result != AP4_NEW_FRAGMENT) {
        if (result != AP4_ERROR_READ_FAILED && result != AP4_ERROR_EOS) {
            KLOG(Info, Dash) << Q_FUNC_INFO << "t->reader->ReadSample(" << trackTypeName(t->type)
                             << ") failed with res:" << ap4ResultName(result);
        }
        return result;
    }
    description = t->track->GetSampleDescription(sample.GetDescriptionIndex());
    const AP4_MovieFragment* fragment = t->reader->GetFragment();
    const AP4_UI32 sequence = fragment ? fragment->GetSequenceNumber() : t->fragmentSequence;
    if (sequence != t->fragmentSequence) {
        t->fragmentSequence = sequence;
        return AP4_NEW_FRAGMENT;
    }
    return result;
}

void Priv::failTrack(Track* t, Mp4PESDemuxer::Failure why) {
    t->eof = true;
    t->failed = true;
    t->failure = why;
}

bool Priv::sampleFailed(Track* t, Mp4PESDemuxer::Failure why) {
    ++t->fragmentFailures;
    // An isolated bad sample is passed over; a fragment of which nothing could be written ends the track.
    if (t->fragmentFailures >= t->fragmentSamples && t->fragmentSamples > 1) {
        KLOG(Error, Dash) << "no sample of fragment" << t->fragmentSequence << "of track" << trackTypeName(t->type)
                          << "could be written";
        failTrack(t, why);
    }
    return t->failed;
}

int Priv::writeSample(Track* t, AP4_Sample& sample, AP4_DataBuffer& bytes, AP4_SampleDescription* description,
                      char* buffer, int size, const char* signature) {
    AP4_DataBuffer wrapper;
    wrapper.SetBuffer(reinterpret_cast<AP4_Byte*>(buffer), AP4_Size(size > 0 ? size : 0));
    if (t->outputStream) {
        t->outputStream->Release();
    }
    t->outputStream = new AP4_MemoryByteStream(wrapper);
    const bool trick = trickMode != Normal;
    AP4_Result result = t->writerStream->WriteSample(sample, bytes, description, true, *t->outputStream, trick);
    t->outputStream->Release();
    t->outputStream = nullptr;
    if (result == AP4_SUCCESS) {
        t->heldSample.reset();
        requiredBufferSize = 0;
        return int(wrapper.GetDataSize());
    }
    if (result == AP4_ERROR_NOT_ENOUGH_SPACE && !t->heldSample) {
        // Too large for the caller's buffer: measure it and keep the sample for a read with a larger one. Nothing
        // of it is handed on.
        AP4_MemoryByteStream* measure = new AP4_MemoryByteStream();
        const AP4_Result measured = t->writerStream->WriteSample(sample, bytes, description, true, *measure, trick);
        requiredBufferSize = measured == AP4_SUCCESS ? int(measure->GetSize()) : 0;
        measure->Release();
        KLOG(Warning, Dash) << "PES packet of" << requiredBufferSize << "bytes does not fit the buffer of" << size
                            << "; kept for the next read";
        t->heldSample = std::make_unique<AP4_Sample>(sample);
        t->heldBytes.SetData(bytes.GetData(), bytes.GetDataSize());
        t->heldDescription = description;
        return 0;
    }
    t->heldSample.reset();
    KLOG(Error, Dash) << signature << "Failed to write sample for track" << trackTypeName(t->type) << "error"
                      << ap4ResultName(result);
    if (result == AP4_ERROR_NOT_SUPPORTED) {
        failTrack(t, Mp4PESDemuxer::Failure::Unsupported);
    } else {
        sampleFailed(t, Mp4PESDemuxer::Failure::Unreadable);
    }
    return -1;
}

int Priv::readTrack(Track* t, char* buffer, int size) {
    if (t->eof) {
        KLOG(Error, Dash) << Q_FUNC_INFO << "Track EOF reached"
                          << "type" << trackTypeName(t->type) << "ts" << t->lastDts;
        return -1;
    }
    if (!t->reader || !t->writerStream) {
        KLOG(Error, Dash) << Q_FUNC_INFO << "NO READER" << static_cast<void*>(t->reader) << "or NO STREAM"
                          << static_cast<void*>(t->writerStream);
        return -1;
    }
    if (t->heldSample) {
        AP4_Sample held = *t->heldSample;
        AP4_DataBuffer bytes = t->heldBytes;
        t->heldSample.reset();
        if (int(requiredBufferSize) > size) {
            KLOG(Error, Dash) << "dropping a sample of" << requiredBufferSize << "bytes: the buffer holds" << size;
            requiredBufferSize = 0;
            sampleFailed(t, Mp4PESDemuxer::Failure::Unreadable);
            return -1;
        }
        return writeSample(t, held, bytes, t->heldDescription, buffer, size, Q_FUNC_INFO);
    }

    AP4_Sample sample;
    AP4_DataBuffer bytes;
    AP4_DataBuffer decrypted;
    AP4_SampleDescription* description = nullptr;
    const int result = readSample(t, sample, bytes, description);
    if (result != AP4_SUCCESS && result != AP4_NEW_FRAGMENT) {
        if (result == AP4_ERROR_EOS) {
            t->eof = true;
            return -1;
        }
        KLOG(Info, Dash) << Q_FUNC_INFO << "readSample for track" << trackTypeName(t->type)
                         << "returned error:" << ap4ResultName(result);
        if (result == AP4_ERROR_CANNOT_OPEN_FILE && noteRefusal(t)) {
            failTrack(t, Mp4PESDemuxer::Failure::Refused);
        } else if (result != AP4_ERROR_READ_FAILED) {
            failTrack(t, Mp4PESDemuxer::Failure::Unreadable);
        }
        return -1;
    }
    if (result == AP4_NEW_FRAGMENT) {
        const AP4_UI64 segmentStart = t->stream->segmentStart();
        const bool beginsSegment = segmentStart != t->fragmentSegmentStart;
        t->fragmentSegmentStart = segmentStart;
        t->fragmentSamples = 0;
        t->fragmentFailures = 0;
        // A representation switch waits for the first fragment of a segment: the new receiver then delivers
        // that segment whole.
        if (t->nextReceiver && beginsSegment) {
            return switchReceiver(t, sample.GetDts(), Q_FUNC_INFO);
        }
    }
    ++t->fragmentSamples;
    if (!description) {
        KLOG(Error, Dash) << "sample of track" << trackTypeName(t->type) << "names description"
                          << sample.GetDescriptionIndex() + 1 << "which the track does not have";
        t->lastDts = sample.GetDts();
        sampleFailed(t, Mp4PESDemuxer::Failure::Unreadable);
        return -1;
    }
    const bool isProtected = description->GetType() == AP4_SampleDescription::TYPE_PROTECTED;
    if (isProtected && result == AP4_NEW_FRAGMENT) {
        createDecrypter(t, dynamic_cast<AP4_ProtectedSampleDescription*>(description));
        if (t->failed) {
            return -1;
        }
    }
    AP4_DataBuffer* toWrite = &bytes;
    if (isProtected) {
        if (decryptSample(t, bytes, decrypted) != AP4_SUCCESS) {
            t->lastDts = sample.GetDts();
            sampleFailed(t, Mp4PESDemuxer::Failure::Protection);
            return -1;
        }
        toWrite = &decrypted;
        description = clearDescription(description);
    }
    t->lastDts = sample.GetDts();
    t->lastEnd = sample.GetDts() + sample.GetDuration();
    return writeSample(t, sample, *toWrite, description, buffer, size, Q_FUNC_INFO);
}

int Priv::switchReceiver(Track* t, AP4_UI64 droppedDts, const char* signature) {
    QElapsedTimer timer;
    timer.start();
    KLOG(Info, Dash) << signature << "Changing receiver .... ";
    DASHReceiver* oldReceiver = t->receiver;
    DASHReceiver* newReceiver = t->nextReceiver;
    const AP4_UI32 oldTimescale = timescaleOf(*t);
    const AP4_UI64 droppedMs = AP4_ConvertTime(droppedDts, oldTimescale, 1000);
    damage.clear();

    // The dropped sample begins the segment the old receiver handed out last: the new one starts at its time.
    const unsigned int oldPosition = oldReceiver ? oldReceiver->GetPosition() : 0;
    const unsigned int segment = oldPosition > 0 ? oldPosition - 1 : 0;
    if (oldReceiver && newReceiver->HasSegments() && oldReceiver->HasSegments()) {
        oldReceiver->SetPosition(segment);
        newReceiver->SetPositionInMsecs(oldReceiver->GetPositionInMsecs(), false);
        oldReceiver->SetPosition(oldPosition);
    }
    t->nextReceiver = nullptr;
    resetTrack(t, newReceiver);
    const bool opened = t->reader && t->writerStream;
    KLOG(Info, Dash) << signature << "Opened track in" << timer.elapsed() << "msec";
    KLOG(Info, Dash) << signature << trackTypeName(t->type) << "receiver changed"
                     << "sample dts" << droppedDts << "fragment" << t->fragmentSequence << "has segments"
                     << (newReceiver->HasSegments() ? "true" : "false");
    if (!opened) {
        // Back to the old representation at the segment that was dropped; the switch is over.
        KLOG(Error, Dash) << signature << "the new representation could not be opened; staying with the old one";
        // Refused, or its initialization segment damaged: it is not chosen again.
        if (noteRefusal(t) || !damage.isEmpty())
            refusedSwitch = nextVideoPid;
        nextVideoPid = Mp4PESDemuxer::NoPid;
        if (oldReceiver && oldReceiver->HasSegments()) {
            oldReceiver->SetPosition(segment);
        }
        resetTrack(t, oldReceiver);
        if (oldReceiver && !oldReceiver->HasSegments()) {
            seekTrack(t, droppedMs, 1000);
        }
        t->lastDts = AP4_ConvertTime(droppedDts, oldTimescale, timescaleOf(*t));
        return 0;
    }
    if (!newReceiver->HasSegments()) {
        seekTrack(t, droppedMs, 1000);
    }
    t->fragmentSequence = 0;
    videoPidChanged = true;
    t->lastDts = AP4_ConvertTime(droppedDts, oldTimescale, timescaleOf(*t));
    KLOG(Info, Dash) << signature << "Finished changing receiver in" << timer.elapsed() << "msec";
    return 0;
}

} // namespace Kestrel
