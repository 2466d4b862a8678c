/*
 * Feeds one decoder through a playpump, a PID channel that picks a PES stream out of it, and a
 * clock. Opening goes step by step, lends the playpump to the pipeline that writes into it last,
 * and unwinds through closeInput() when a step fails, so closing has to cope with a half-open
 * input. Decoder callbacks take a separate path: a table under a mutex maps numbers to objects,
 * and posting with a number that is still known becomes a queued call in the object's own thread.
 */
#include "player/decodercompanion.h"

#include "core/log.h"
#include "platform/nexusdecoderpipeline.h"
#include "platform/stcchannel.h"

#include <QHash>
#include <QPointer>

#include <mutex>

namespace Kestrel {

namespace {

constexpr size_t kPlaypumpFifoBytes = 2 * 1024 * 1024;

struct Relays {
    std::mutex mutex;
    // Starts at 1, so a context is not null, and counts on after a removal: a late callback with
    // an old number finds no entry rather than a newer companion.
    quintptr next = 1;
    QHash<quintptr, QObject*> objects;
};

// Never destroyed: companions can go at process exit, after the static objects of this file would have gone.
Relays& relays() {
    static Relays* const table = new Relays;
    return *table;
}

} // namespace

void* CallbackRelay::add(QObject* companion) {
    Relays& table = relays();
    std::lock_guard<std::mutex> lock(table.mutex);
    const quintptr id = table.next++;
    table.objects.insert(id, companion);
    return reinterpret_cast<void*>(id); // NOLINT(performance-no-int-to-ptr): a key, never dereferenced
}

void CallbackRelay::forget(void* context) {
    Relays& table = relays();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.objects.remove(reinterpret_cast<quintptr>(context));
}

void CallbackRelay::post(void* context, const char* method, int param) {
    Relays& table = relays();
    // Posting under the lock: a companion removes itself under it before it is destroyed, and its destruction
    // discards what was posted before.
    std::lock_guard<std::mutex> lock(table.mutex);
    // value() gives null for a number that was forgotten, and the callback is dropped.
    if (QObject* object = table.objects.value(reinterpret_cast<quintptr>(context)))
        QMetaObject::invokeMethod(object, method, Qt::QueuedConnection, Q_ARG(int, param));
}

DecoderCompanion::~DecoderCompanion() {
    closeInput();
}

bool DecoderCompanion::openInput(unsigned index, NexusDecoderPipeline* pipeline, unsigned streamId) {
    NEXUS_PlaypumpOpenSettings openSettings;
    NEXUS_Playpump_GetDefaultOpenSettings(&openSettings);
    openSettings.fifoSize = kPlaypumpFifoBytes;
    m_playpump = NEXUS_Playpump_Open(index, &openSettings);
    if (!m_playpump) {
        KLOG(Error, Player) << "cannot open a playpump";
        return false;
    }
    NEXUS_PlaypumpSettings settings;
    NEXUS_Playpump_GetSettings(m_playpump, &settings);
    settings.transportType = NEXUS_TransportType_eMpeg2Pes;
    settings.dataCallback.callback = &NexusDecoderPipeline::dataReadyCallback;
    // The context is the pipeline itself, not a relay number, so the pipeline has to live until
    // closeInput() has closed the playpump.
    settings.dataCallback.context = pipeline;
    if (NEXUS_Playpump_SetSettings(m_playpump, &settings) != NEXUS_SUCCESS ||
        NEXUS_Playpump_Start(m_playpump) != NEXUS_SUCCESS) {
        KLOG(Error, Player) << "cannot start the playpump";
        closeInput();
        return false;
    }
    m_pidChannel = NEXUS_Playpump_OpenPidChannel(m_playpump, streamId, nullptr);
    m_stc = StcChannel::open(0, nullptr);
    if (m_stc && m_openingRate != 1)
        m_stc->setRate(m_openingRate);
    // Checked together: closeInput() releases whichever of the two did open.
    if (!m_pidChannel || !m_stc) {
        KLOG(Error, Player) << "cannot open the PID channel or the clock";
        closeInput();
        return false;
    }
    // Attached last, so on the failure paths above closeInput() finds no pipeline and leaves it
    // alone.
    m_pipeline = pipeline;
    pipeline->setPlaypump(m_playpump);
    return true;
}

void DecoderCompanion::closeInput() {
    if (m_pipeline) {
        m_pipeline->setPlaypump(nullptr); // before the playpump stops: the writer lets go of it
        m_pipeline = nullptr;
    }
    if (m_playpump) {
        NEXUS_Playpump_Stop(m_playpump);
        // The PID channel belongs to the playpump and is closed while that handle is still valid.
        if (m_pidChannel)
            NEXUS_Playpump_ClosePidChannel(m_playpump, m_pidChannel);
        NEXUS_Playpump_Close(m_playpump);
    }
    m_pidChannel = nullptr;
    m_playpump = nullptr;
    if (m_stc) {
        m_stc->invalidate();
        if (m_stc->lastError() != NEXUS_SUCCESS)
            KLOG(Warning, Player) << "clock error" << int(m_stc->lastError());
        m_stc->close();
        m_stc = nullptr;
    }
    // Cleared here too, so a closed input does not count as started, whoever closed it.
    m_started = false;
}

void DecoderCompanion::flushInput() {
    if (m_pipeline)
        m_pipeline->flush();
    if (m_stc)
        m_stc->invalidate(); // the next time stamp sets the clock: after a jump it is far from the old one
}

bool DecoderCompanion::isInputEmpty() const {
    if (!m_playpump)
        return true;
    NEXUS_PlaypumpStatus status;
    // A failed status query counts as empty, so waiting for the input to run dry cannot hang on
    // it.
    return NEXUS_Playpump_GetStatus(m_playpump, &status) != NEXUS_SUCCESS || status.fifoDepth == 0;
}

quint64 DecoderCompanion::inputBytesTaken() const {
    NEXUS_PlaypumpStatus status;
    if (!m_playpump || NEXUS_Playpump_GetStatus(m_playpump, &status) != NEXUS_SUCCESS)
        return 0;
    return quint64(status.bytesPlayed);
}

int DecoderCompanion::inputFillPercent() const {
    NEXUS_PlaypumpStatus status;
    if (!m_playpump || NEXUS_Playpump_GetStatus(m_playpump, &status) != NEXUS_SUCCESS || status.fifoSize == 0)
        return 0;
    // Widened to 64 bits before the multiplication, which could overflow 32 bits with a large
    // buffer. The division rounds down: 524288 of 2097152 bytes gives 25.
    return int(quint64(status.fifoDepth) * 100 / status.fifoSize);
}

void DecoderCompanion::playOut() {
    if (m_playpump && NEXUS_Playpump_PlayOut(m_playpump) != NEXUS_SUCCESS)
        KLOG(Warning, Player) << "the decoder input did not take the end of its data";
}

void DecoderCompanion::setRate(int rate) {
    if (m_stc)
        m_stc->setRate(rate);
}

NEXUS_StcChannelHandle DecoderCompanion::stcHandle() const {
    return m_stc ? m_stc->handle() : nullptr;
}

} // namespace Kestrel
