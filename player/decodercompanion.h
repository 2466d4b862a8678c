#pragma once

#include "kestrel/codectype.h"

#include <QObject>

#include <nexus_playpump.h>

namespace Kestrel {

class NexusDecoderPipeline;
class StcChannel;

/// What the audio and video companions share: the playpump that feeds their decoder from an injector's pipeline,
/// its PID channel and the shared system time clock.
///
/// Application thread. The pipeline is attached only once the playpump runs, and detached before it stops.
class DecoderCompanion : public QObject {
    Q_OBJECT
public:
    ~DecoderCompanion() override;

    /// Whether the input is open and the decoder was started.
    bool isStarted() const { return m_started; }
    /// The playpump holds nothing more for the decoder.
    bool isInputEmpty() const;
    /// Bytes the decoder's input has taken from its playpump so far; 0 without one.
    quint64 inputBytesTaken() const;
    /// How full the playpump is, in percent of its room; 0 without one.
    int inputFillPercent() const;
    /// 0 stops the clock (pause), 1 runs it.
    void setRate(int rate);
    /// The rate the shared clock is set to as soon as this companion has opened it. Opening runs it at normal speed,
    /// and a decoder already on it (the pictures of a paused play) would see it run until the decoder here started.
    void setOpeningRate(int rate) { m_openingRate = rate; }
    /// What was written is all there is for now (the end of the media, or of a stream before a new one): once the
    /// playpump has handed it on, the decoder shows what it holds back. A pause in the data alone never does that.
    void playOut();

protected:
    explicit DecoderCompanion(QObject* parent)
        : QObject(parent) {}

    /// Opens playpump `index` for PES of `streamId`, the PID channel and the clock, and attaches `pipeline`.
    bool openInput(unsigned index, NexusDecoderPipeline* pipeline, unsigned streamId);
    /// Detaches the pipeline, then stops and closes the playpump, the PID channel and the clock. Repeatable.
    void closeInput();
    /// Drops what the playpump holds.
    void flushInput();

    NEXUS_PidChannelHandle pidChannel() const { return m_pidChannel; }
    NEXUS_StcChannelHandle stcHandle() const;
    void setStarted(bool started) { m_started = started; }

private:
    NexusDecoderPipeline* m_pipeline = nullptr;
    NEXUS_PlaypumpHandle m_playpump = nullptr;
    NEXUS_PidChannelHandle m_pidChannel = nullptr;
    StcChannel* m_stc = nullptr;
    int m_openingRate = 1;
    bool m_started = false;
};

/// Posts a decoder callback, which arrives on a Nexus thread, to a companion in the application thread; safe
/// against a companion that is being destroyed. The context handed to Nexus is a number, not the object.
class CallbackRelay {
public:
    /// A context for `companion`'s callbacks; forget() it before the companion goes.
    static void* add(QObject* companion);
    static void forget(void* context);
    /// Calls `companion->method(param)` (a slot taking an int) queued, if the context is still known.
    static void post(void* context, const char* method, int param);
};

} // namespace Kestrel
