#pragma once

#include "injectors/aacparser.h"
#include "injectors/audiotracksparser.h"
#include "injectors/cencstreams.h"
#include "injectors/injectorsoftware_p.h"
#include "injectors/injectortransportstream.h"
#include "injectors/ts/tsdemuxer.h"
#include "injectors/tsdescrambler.h"
#include "injectors/tstracks.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>

#include <mutex>
#include <vector>

namespace Kestrel {

/// Receives what the demultiplexer finds, on the injecting thread.
class TsDemuxHandler : public Ts::TsDemuxer::Handler {
public:
    explicit TsDemuxHandler(InjectorTransportStream& injector)
        : m_injector(injector) {}
    bool preprocessPacket(std::uint8_t* packet, const Ts::PacketHeader& header) override;
    void onPat(const Ts::Pat& pat) override;
    void onPmt(const Ts::Pmt& pmt, std::uint16_t pmtPid) override;
    void onPcr(std::uint16_t pid, std::int64_t pcr) override;
    void onPes(const Ts::PesPacket& pes) override;
    void onPacket(const std::uint8_t* packet, const Ts::PacketHeader& header) override;
    void onContinuityError(std::uint16_t pid) override;

private:
    /// Makes `pmt`'s program the one played.
    void playProgram(const Ts::Pmt& pmt, std::uint16_t pmtPid, const ProgramTracks& tracks);

    InjectorTransportStream& m_injector;
};

class InjectorTransportStreamPrivate : public InjectorSoftwarePrivate {
public:
    /// The most input kept while the decoders are being started; older blocks are dropped beyond it.
    static constexpr qint64 kMaxStoredBytes = 8 * 1024 * 1024;

    explicit InjectorTransportStreamPrivate(InjectorTransportStream& injector)
        : handler(injector)
        , demuxer(handler) {}

    // Injecting thread only.
    TsDemuxHandler handler;
    Ts::TsDemuxer demuxer;
    bool working = false; ///< the demultiplexer is set up for injection
    QList<QByteArray> storedBlocks;
    qint64 storedBytes = 0;
    ProgramTracks program;
    quint16 programNumber = 0;
    quint16 pcrPid = Ts::kNullPid; ///< where the played programme's clock references come
    /// The only programme played, 0 for the choice below; set before the injecting thread starts.
    quint16 heldProgram = 0;
    /// The programme chosen before the play, 0 none: see preferProgram. Set before the stream is demultiplexed.
    quint16 preferredProgram = 0;
    /// Before the first choice in a stream of several programs: the programs with streams, each with its PMT PID.
    /// The first whose video or audio PID carries a packet is played; a capture often lists programs it lacks.
    QMap<quint16, QPair<Ts::Pmt, quint16>> candidatePrograms;
    int packetsBeforeChoice = 0; ///< packets seen while there were candidates and no choice
    /// The tracks of subtitle files added beside the stream, by PID; guarded by `externalMutex`.
    TracksInfoMap externalSubtitles;
    mutable std::mutex externalMutex;
    TracksInfoMap withExternalSubtitles(TracksInfoMap subtitles) const {
        std::lock_guard<std::mutex> lock(externalMutex);
        for (auto it = externalSubtitles.cbegin(); it != externalSubtitles.cend(); ++it)
            subtitles.insert(it.key(), it.value());
        return subtitles;
    }
    quint16 selectedVideoPid = TrackInfo::NoPid;
    quint16 selectedAudioPid = TrackInfo::NoPid;
    quint16 selectedTeletextPid = TrackInfo::NoPid; ///< its packets go to the teletext companion
    QList<quint16> storedSubtitlesPids;   ///< the PES packets of every subtitle track go to the subtitle store
    std::vector<std::uint8_t> videoStage; ///< PES bytes waiting for the video pipeline; capacity is kept
    std::vector<std::uint8_t> audioStage;
    AacParser aacParser;               ///< follows the current AAC track's configuration
    QList<quint16> inspectedAudioPids; ///< selected only for inspection; deselected after the next block
    std::unique_ptr<AudioTracksParser> audioTracksParser; ///< made by the injector, which gets its results
    TsDescrambler descrambler;                            ///< IPTV descrambling, decided when the injector is made
    CencStreams cenc;                                     ///< decryptors of common-encryption streams
    std::atomic<bool> descramblerResetRequested{false};
    bool undescrambledReported = false;
    bool refusedKeysReported = false;
    QByteArray packetTail;   ///< the start of a packet that the last chunk cut, while the descrambler wants whole ones
    QByteArray wholePackets; ///< the chunk joined up with it

    /// Limits of an adaptive stream's variant switch: from the first PES at (or just after) its limit, a stream's
    /// data belongs to the next variant and is dropped. Injecting thread only; 0 means no limit.
    qint64 videoPtsLimit = 0;
    qint64 audioPtsLimit = 0;
    qint64 lastAudioPts = -1; ///< newest audio PTS injected
    std::atomic<bool> videoLimitReached{false};
    std::atomic<bool> audioLimitReached{false};

    /// Takes the limits of the current video and audio PIDs from `limits` (audio missing: the video limit; video
    /// missing: 0). A limit not after the stream's newest injected PTS counts as reached at once. False for an empty
    /// table, which changes nothing.
    bool setPtsLimits(const QHash<quint16, qint64>& limits);
    /// Removes both limits and their reached flags.
    void clearPtsLimits();
    /// Whether `pes` of a limited stream is to be dropped; the first PES at its limit marks the limit reached.
    bool beyondPtsLimit(const Ts::PesPacket& pes, bool video);

    ClockJumpWatch clock; ///< injecting thread only
    /// The decoders are asked to restart (a new clock, new codecs); the injecting thread waits until they did. Guarded
    /// by `stateMutex`, signalled by `stateCondition`.
    bool decoderRestartPending = false;
    /// A positioning ended the wait for a restart (set by the engine's thread, taken by the injecting thread).
    std::atomic<bool> restartOvertaken{false};
    /// Injecting thread only: the rest of the block in hand (and of the blocks replayed) is from before a
    /// positioning and is dropped; the next block clears it.
    bool dropHeldData = false;
    /// The decoders were just restarted for new codecs: the next track change needs no restart of its own.
    bool decodersRestarted = false;

    std::atomic<bool> aboutToStartSent{false};
    std::atomic<bool> flushRequested{false};
    std::atomic<bool> timelineRestartRequested{false}; ///< applied with flushRequested
    std::atomic<qint64> firstPcr{-1};
    std::atomic<qint64> firstVideoPts{-1};
    std::atomic<qint64> firstKeyFramePts{-1}; ///< of the first video PES marked for random access
    /// Of the first video PES of the unbroken run of stamps that leads to the first key frame (the key frame's own
    /// when a stream starts with it); -1 until that key frame came.
    std::atomic<qint64> keyFrameRunPts{-1};
    qint64 runStartPts = -1; ///< injecting thread: the run so far, before the first key frame
    qint64 runLastPts = -1;
    std::atomic<qint64> lastVideoPts{-1};
    std::atomic<qint64> firstAudioPts{-1};    ///< where positions count from when the stream has no video
    std::atomic<qint64> firstTeletextPts{-1}; ///< where positions count from when the stream has neither

    /// After a clock jump the position counts on from where the old clock stood: `clockStartPts` is the stamp the
    /// decoders restarted on (-1 before any jump: the first stamps above count), `playedBeforeClock` the seconds
    /// played before it. Guarded by `clockOriginMutex`; written on the injecting thread.
    mutable std::mutex clockOriginMutex;
    qint64 clockStartPts = -1;
    double playedBeforeClock = 0.0;
};

} // namespace Kestrel
