#pragma once

#include "injectors/aacparser.h"
#include "injectors/audiotracksparser.h"
#include "injectors/injectorsoftware_p.h"
#include "injectors/injectortransportstream.h"
#include "injectors/ts/tsdemuxer.h"
#include "injectors/tstracks.h"

#include <QByteArray>
#include <QList>

#include <vector>

namespace Kestrel {

/// Receives what the demultiplexer finds, on the injecting thread.
class TsDemuxHandler : public Ts::TsDemuxer::Handler {
public:
    explicit TsDemuxHandler(InjectorTransportStream& injector)
        : m_injector(injector) {}
    void onPmt(const Ts::Pmt& pmt, std::uint16_t pmtPid) override;
    void onPcr(std::uint16_t pid, std::int64_t pcr) override;
    void onPes(const Ts::PesPacket& pes) override;
    void onContinuityError(std::uint16_t pid) override;

private:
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
    quint16 selectedVideoPid = TrackInfo::NoPid;
    quint16 selectedAudioPid = TrackInfo::NoPid;
    std::vector<std::uint8_t> videoStage; ///< PES bytes waiting for the video pipeline; capacity is kept
    std::vector<std::uint8_t> audioStage;
    AacParser aacParser;               ///< follows the current AAC track's configuration
    QList<quint16> inspectedAudioPids; ///< selected only for inspection; deselected after the next block
    std::unique_ptr<AudioTracksParser> audioTracksParser; ///< made by the injector, which gets its results

    std::atomic<bool> aboutToStartSent{false};
    std::atomic<bool> flushRequested{false};
    std::atomic<qint64> firstPcr{-1};
    std::atomic<qint64> firstVideoPts{-1};
    std::atomic<qint64> lastVideoPts{-1};
};

} // namespace Kestrel
