// DASHParser: the track list of the current period and the receivers of its PIDs.
#include "core/log.h"
#include "dash/dashparser.h"

#include <QThread>

#include <algorithm>

namespace Kestrel {

using libdash::framework::input::DASHReceiver;
using libdash::framework::input::MediaObject;
using namespace dash::mpd;

namespace {

enum class MediaKind { None, Video, Audio, Text };

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Splits an RFC 6381 style string at its dots: "mp4a.40.2" gives name "mp4a" and profile "40",
// hence AAC. A bare "mp4a" has no profile and yields CodecType_None, as does any unknown name, and
// buildTracks() leaves such tracks out.
CodecType codecTypeOf(const std::string& codecs) {
    const QString text = QString::fromStdString(codecs);
    const QStringList parts = text.split(QLatin1Char('.'));
    const QString name = parts.size() >= 2 ? parts[0] : text;
    const QString profile = parts.size() >= 2 ? parts[1] : QString();
    if (name.contains(QLatin1String("avc1")))
        return CodecType_Video_H264;
    if (name.contains(QLatin1String("hev1")) || name.contains(QLatin1String("hvc1")))
        return CodecType_Video_HEVC;
    if (name.contains(QLatin1String("ac-3")))
        return CodecType_Audio_AC3;
    if (name.contains(QLatin1String("ec-3")))
        return CodecType_Audio_EAC3;
    if (name.contains(QLatin1String("mp4a"))) {
        if (profile.startsWith(QLatin1String("40"), Qt::CaseInsensitive))
            return CodecType_Audio_AAC;
        if (profile.startsWith(QLatin1String("6B"), Qt::CaseInsensitive) ||
            profile.startsWith(QLatin1String("69"), Qt::CaseInsensitive))
            return CodecType_Audio_MP3;
    }
    return CodecType_None;
}

// The set's own MIME type decides first; the first content component is consulted only when that
// settles nothing. Only in that second case can `language` be replaced, so the caller passes in
// the set's language as the default.
MediaKind kindOfSet(const IAdaptationSet& set, QString& language) {
    if (contains(set.mimeType, "video/mp4"))
        return MediaKind::Video;
    if (contains(set.mimeType, "audio/mp4"))
        return MediaKind::Audio;
    if (contains(set.mimeType, "text/vtt"))
        return MediaKind::Text;
    if (set.contentComponents.empty())
        return MediaKind::None;
    const IContentComponent& first = set.contentComponents.front();
    if (!first.lang.empty())
        language = QString::fromStdString(first.lang);
    if (contains(first.contentType, "video/mp4"))
        return MediaKind::Video;
    if (contains(first.contentType, "audio/mp4"))
        return MediaKind::Audio;
    return MediaKind::None;
}

} // namespace

bool bitrateLessThan(const TrackInfo& a, const TrackInfo& b) {
    return a.bitrate < b.bitrate;
}

// A filled list is returned as it stands until setPeriod() clears it. A thread other than the
// owner never builds and may therefore get an empty list. An empty result is not remembered as
// built, so the owner tries again on its next call.
QList<TrackInfo> DASHParser::tracks() {
    {
        QMutexLocker lock(&m_publicMutex);
        if (!m_tracks.isEmpty() || !m_period || QThread::currentThread() != m_owner)
            return m_tracks;
    }
    // Built on the thread that loads the document, the only one that changes it; published under the lock.
    const QList<TrackInfo> built = buildTracks();
    // The mutex is taken only now because buildTracks() can reach getReceiver(), which locks the
    // same mutex; holding it across the build would deadlock.
    QMutexLocker lock(&m_publicMutex);
    m_tracks = built;
    return m_tracks;
}

// Walks the period in document order and keeps the representations whose codec is recognised.
// Subtitle tracks also get the address of their first segment, which creates their receiver while
// the list is still being built.
QList<TrackInfo> DASHParser::buildTracks() {
    QList<TrackInfo> list;
    int pid = 0;
    for (const auto& setOwned : m_period->adaptationSets) {
        const IAdaptationSet& set = *setOwned;
        QString language = QString::fromStdString(set.lang);
        MediaKind kind = kindOfSet(set, language);
        const std::string setCodecs = set.codecs.empty() ? std::string() : set.codecs.front();
        for (const auto& representationOwned : set.representations) {
            const IRepresentation* representation = representationOwned.get();
            // A representation's own MIME type overrides the kind found for the set. One that
            // names neither video nor audio keeps the kind in force, be it the set's or that of an
            // earlier representation in the same set.
            if (contains(representation->mimeType, "video/mp4"))
                kind = MediaKind::Video;
            else if (contains(representation->mimeType, "audio/mp4"))
                kind = MediaKind::Audio;
            TrackInfo track;
            // The PID advances before any track can be skipped, so it stays the ordinal that
            // getReceiver() and setPeriod() count. If the second of three representations has an
            // unknown codec, the list holds PIDs 1 and 3.
            track.pid = static_cast<quint16>(++pid);
            track.language = language;
            // The representation's first codec string wins; the set's is the fallback when the
            // representation has none or an empty one.
            const std::string codecs = !representation->codecs.empty() && !representation->codecs.front().empty()
                                           ? representation->codecs.front()
                                           : setCodecs;
            if (kind == MediaKind::Video || kind == MediaKind::Audio) {
                track.codecType = codecTypeOf(codecs);
            } else {
                const QString mime = QString::fromStdString(representation->mimeType);
                if (mime.compare(QLatin1String("text/vtt"), Qt::CaseInsensitive) == 0)
                    track.codecType = CodecType_Subtitles_WebVTT;
                else if (mime.compare(QLatin1String("image/vobsub"), Qt::CaseInsensitive) == 0)
                    track.codecType = CodecType_Subtitles_DVD;
                if (track.isSubtitles())
                    track = getTrackPath(representation, track);
            }
            if (track.codecType == CodecType_None)
                continue;
            track = getTrackInfo(representation, track);
            KLOG(Info, Dash) << "add track(" << list.size() << ") PID" << track.pid << "codecs"
                             << QString::fromStdString(codecs) << "codec" << codecTypeToString(track.codecType)
                             << "bitrate" << track.bitrate / 1024;
            list.append(track);
        }
    }
    // Sorting changes only the order of the list, not the PIDs, so a list index must not be used
    // as a PID. The stable sort keeps document order among equal bitrates.
    std::stable_sort(list.begin(), list.end(), bitrateLessThan);
    KLOG(Info, Dash) << "Parser detected" << list.size() << "tracks";
    return list;
}

// The bandwidth is unsigned and the bitrate an int, so it is capped: 3000000000 becomes 2147483647
// instead of turning negative.
TrackInfo DASHParser::getTrackInfo(const IRepresentation* representation, const TrackInfo& track) const {
    TrackInfo result = track;
    if (representation)
        result.bitrate = static_cast<int>(std::min<uint32_t>(representation->bandwidth, INT32_MAX));
    return result;
}

// Without a receiver or a first segment the track comes back unchanged. GetSegment() hands over a
// new object, hence the unique_ptr, and does not move the receiver's playing position.
TrackInfo DASHParser::getTrackPath(const IRepresentation* representation, const TrackInfo& track) {
    TrackInfo result = track;
    if (!representation)
        return result;
    DASHReceiver* receiver = getReceiver(track.pid);
    if (!receiver)
        return result;
    std::unique_ptr<MediaObject> first(receiver->GetSegment(0));
    if (first)
        result.externalResource = QString::fromStdString(first->GetSegmentURI());
    return result;
}

// Receivers are made lazily and kept in m_receivers, so a PID gets the same object on later calls.
// m_receivers itself is not locked, which ties this method to the injecting thread.
DASHReceiver* DASHParser::getReceiver(int pid) {
    if (DASHReceiver* known = m_receivers.value(pid))
        return known;
    if (!m_period)
        return nullptr;
    IAdaptationSet* set = nullptr;
    IRepresentation* representation = nullptr;
    int counter = 0;
    for (const auto& candidateSet : m_period->adaptationSets) {
        for (const auto& candidate : candidateSet->representations) {
            // Counting starts at 1, so a PID of 0, a negative one or one beyond the last
            // representation matches nothing and gives null.
            if (++counter == pid) {
                set = candidateSet.get();
                representation = candidate.get();
            }
        }
    }
    if (!representation)
        return nullptr;
    auto receiver = std::make_unique<DASHReceiver>(m_mpd.get());
    if (!setRepresentation(receiver.get(), set, representation)) {
        KLOG(Error, Dash) << "Failed to set Representation for PID" << pid;
        return nullptr;
    }
    // Ownership passes to m_receivers only after binding succeeded; until then the unique_ptr
    // frees the receiver on failure. The insertion must come before presentationOffsetOf(), which
    // looks the receiver up by PID.
    DASHReceiver* made = receiver.release();
    m_receivers.insert(pid, made);
    const qint64 offset = presentationOffsetOf(pid);
    QMutexLocker lock(&m_publicMutex);
    m_presentationOffsets.insert(pid, offset);
    return made;
}

// Fills in what the caller leaves out: no set means the period's first, no representation means
// the one with the highest bandwidth. A representation without its set is refused, since the
// receiver needs both to bind.
bool DASHParser::setRepresentation(DASHReceiver* receiver, IAdaptationSet* adaptationSet,
                                   IRepresentation* representation) {
    if (!m_mpd || !m_period || !receiver)
        return false;
    if (!adaptationSet && representation) {
        KLOG(Error, Dash) << "Wrong combination of input parameters" << 528;
        return false;
    }
    if (!adaptationSet) {
        if (m_period->adaptationSets.empty()) {
            KLOG(Error, Dash) << "Wrong combination of input parameters" << 548;
            return false;
        }
        adaptationSet = m_period->adaptationSets.front().get();
    }
    if (!representation) {
        int index = 0;
        for (const auto& candidate : adaptationSet->representations) {
            // With >= the later of two equals wins: bandwidths 800000, 2000000 and 2000000 select
            // index 2. The null test lets the first candidate in whatever its bandwidth.
            if (!representation || candidate->bandwidth >= representation->bandwidth) {
                representation = candidate.get();
                KLOG(Info, Dash) << "selected represenation[" << index << "] with bandwith:" << candidate->bandwidth
                                 << "width:" << candidate->width;
            }
            ++index;
        }
        if (!representation) {
            KLOG(Error, Dash) << "Failed to set representation";
            return false;
        }
    }
    return receiver->SetRepresentation(m_period, adaptationSet, representation);
}

} // namespace Kestrel
