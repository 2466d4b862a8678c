#pragma once

#include "injectors/injectorevents.h"
#include "injectors/subtitlepacket.h"
#include "kestrel/codectype.h"
#include "kestrel/subtitles.h"

#include <QImage>
#include <QList>
#include <QObject>
#include <QPair>
#include <QRect>
#include <QString>
#include <QUrl>
#include <QVector>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

struct AVCodecContext;
struct AVCodec;

namespace Kestrel {

class InjectorSoftware;
class PlayerImpl;
class PlayerSubtitlesCompanionThread;

/// The subtitle engine of one play request: takes the injector's current subtitle track, decodes its packets when
/// their time comes (judged against the picture on screen), keeps the one current subtitle for the application and
/// tells the player when to show and hide it.
///
/// The receiving thread fetches from the injector's subtitle store every 100 ms and decodes; the display thread
/// times Show and Hide. Public operations and the two slots run in the application thread.
class PlayerSubtitlesCompanion : public QObject {
    Q_OBJECT
public:
    enum State : int { Idle = 0, Ready = 1, Running = 2 };

    /// How often the receiving thread fetches.
    static constexpr int kFetchPeriodMs = 100;
    /// A longer gap between two fetches (a seek, a long pause) restarts the window this far back.
    static constexpr quint32 kWindowRestartGapMs = 2000;
    static constexpr quint32 kWindowRestartBackMs = 500;

    /// `useStapi` is the setting "player.subtitles.dvb.use_stapi"; it changes nothing here.
    PlayerSubtitlesCompanion(bool useStapi, PlayerImpl* player);
    ~PlayerSubtitlesCompanion() override;

    /// Takes the injector's current subtitle track and sets up its decoder; false, leaving the companion idle,
    /// when there is no track or its codec cannot be decoded.
    bool init(InjectorSoftware* injector);
    /// Starts the receiving thread; false when the companion is not set up.
    bool start();
    /// Ends the receiving thread and hides; returns true.
    bool stop();
    /// Releases the decoder and the display thread.
    void term();
    /// After the injector changed its subtitle track: stop, term, init and start again.
    bool reinit();
    int state() const;

    void pause();
    void resume();
    /// Empties the current subtitle (after a seek); its kind and times stay. A subtitle that was on screen is
    /// hidden at once, with a Hide. The next fetch starts shortly before the time then presented.
    void flush();
    /// Subtitles wanted: fetching goes on, and a Show follows. A subtitle hidden by hide() whose time has not
    /// run out comes back for the rest of its time; one whose time has passed is dropped.
    void show();
    /// Subtitles not wanted: fetching waits, the countdown ends, and a Hide follows.
    void hide();
    bool isEnabled() const;
    /// Subtitles appear this many seconds later than their time stamps say (earlier when negative).
    void setOffset(float seconds);
    /// The current subtitle; the caller owns a text in it.
    Subtitles getSubtitles() const;

    /// Plain-text subtitle bytes in the configured subtitle text codec; empty without one.
    QString rawDataToString(const QByteArray& data) const;
    /// Reads a whole external subtitle file into the injector's store for the current subtitle PID.
    void parseExternalSource(const QUrl& url);

signals:
    void subtEvent(Kestrel::SubtitlesEvent event);

public slots:
    void emitSubtitlesShow();
    void emitSubtitlesHide();

private:
    /// The current subtitle.
    struct SubtitlesPacket {
        int show = 0;              ///< ms before it should appear, as the decoder says
        int hide = 0;              ///< display time in ms; 0: no automatic hide
        quint64 referenceTime = 0; ///< ms; the payload of Show and Hide
        int kind = Subtitles::None;
        QString text;
        Subtitles::ImageList images;
        qint64 cueTime = -1; ///< ms, on the presented time line: the stamp of the cue it came from
        qint64 endTime = -1; ///< ms, on the presented time line: when its display time runs out; -1: no end
    };

    bool initCodecFFMPEG(CodecType type, const QByteArray& extradata);
    void receivingLoop();
    void decode(quint32 now);
    void decodeText(quint32 now);
    void decodeFFMPEG(quint32 now);
    void stopThread();
    void joinThread();
    void clearContent();
    /// Whether a subtitle is on screen now (content not yet emptied).
    bool hasContent() const;
    /// Whether the cue stamped `cueTime` is the one on screen: fetched again (a seek back, a restarted window), it is
    /// not shown a second time.
    bool isOnScreen(qint64 cueTime) const;
    /// Shows the current subtitle, counting its display time down from `hide` ms (0: no automatic hide).
    void display(int show, int hide);
    void setState(State state);
    void emitSubtitlesEvent(SubtitlesEvent::Type type, const SubtitlesEvent::Payload& payload);
    /// The presented time in ms, moved by the offset; -1 when nothing is presented.
    qint64 presentedMs() const;

    PlayerImpl* m_player = nullptr;
    InjectorSoftware* m_injector = nullptr;
    quint16 m_pid = 0xFFFF;
    CodecType m_codecType = CodecType_None;
    AVCodecContext* m_context = nullptr;
    int m_ssaFieldsBeforeText = 8; ///< in the SSA/ASS events the decoder gives
    const AVCodec* m_decoder = nullptr;
    QUrl m_externalSource;
    std::atomic<qint64> m_offset{0}; ///< 90 kHz ticks

    // Receiving thread only.
    quint32 m_windowStart = 0;
    QList<SubtitlePacket> m_fetched;

    mutable std::mutex m_dataMutex; ///< guards the current subtitle and the trick flag
    SubtitlesPacket m_current;
    bool m_trickCleared = false;

    std::unique_ptr<PlayerSubtitlesCompanionThread> m_display;
    std::thread m_thread;

    mutable std::mutex m_runMutex; ///< guards the state; the pause gate
    std::condition_variable m_runCondition;
    State m_state = Idle;

    mutable std::mutex m_enableMutex; ///< guards the enabled flag; the enable gate
    std::condition_variable m_enableCondition;
    bool m_enabled = false;

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_restartWindow{false}; ///< set by flush(): the next fetch starts shortly before now
};

} // namespace Kestrel
