#pragma once

#include "injectors/injectorevents.h"
#include "injectors/teletextsink.h"
#include "kestrel/teletextpage.h"
#include "teletext/teletextdevice.h"

#include <QSharedPointer>
#include <QThread>

#include <memory>

namespace Kestrel {

class InjectorAbstract;
class PlayerTeletextCompanionPrivate;

/// Teletext for one play request: takes the packets of the injector's teletext track on the injecting thread,
/// rebuilds their PES packets, decodes them on a thread of its own and keeps the newest page per magazine and page.
/// A change of the page the application watches is announced with teletextEvent.
///
/// Subtitle pages wait for the player's decoder clock. While no decoder has a clock (a stream that carries nothing
/// but teletext), the teletext keeps time itself: its clock starts at the time stamp of the first packet decoded and
/// runs in real time, each packet is decoded shortly before its time stamp whatever page is watched, and the
/// injecting thread is held while the queue is full, as a decoder's full buffer holds it. So a stream of teletext
/// alone plays in real time to its end, also while the watched page is one it does not carry.
///
/// Threads: the application thread (init, setWatchedPage, page, setDefaultLanguage, clearCache, destruction), the
/// injecting thread (addPes) and the teletext thread (run, cachePage, lastPTS). Events are emitted without locks held.
class PlayerTeletextCompanion : public QThread, public ITeletextCache, public TeletextSink {
    Q_OBJECT
public:
    /// How many complete PES packets may wait for the teletext thread; the oldest go first beyond it, unless the
    /// teletext keeps time itself.
    static constexpr int kMaxQueuedPes = 512;
    /// How often a held injecting thread looks again whether it may go on.
    static constexpr unsigned long kRoomPollMs = 100;
    /// While the teletext keeps time itself, how far ahead of its clock (90 kHz) a packet is decoded: early enough
    /// for a subtitle page to be complete by its time, late enough that the packets of the coming seconds are still
    /// there for a page chosen later.
    static constexpr long long kDecodeAheadTicks = 45000;

    /// `parent` is the player engine, whose decoder clock subtitle pages wait for.
    explicit PlayerTeletextCompanion(QObject* parent);
    ~PlayerTeletextCompanion() override;

    /// Attaches to `injector`'s current teletext track and starts the teletext thread; false (no thread) for no
    /// injector, no teletext track or one of another codec. Stops and detaches from the previous injector first.
    bool init(InjectorAbstract* injector);
    /// The page to decode and announce; magazines 1-8. Any other magazine stops collecting.
    void setWatchedPage(unsigned char magazine, unsigned char page);
    /// The newest page stored under magazine and page, or null.
    QSharedPointer<Kestrel::TeletextPage> page(unsigned char magazine, unsigned char page) const;
    /// No page links are kept: 0.
    int getTeletextPageLink(int, unsigned char*, unsigned char*) const { return 0; }
    /// The language used when the track names none, as a lower-case ISO 639-2 code.
    void setDefaultLanguage(const QString& code);
    InjectorAbstract* injector() const;

    // TeletextSink, from the injecting thread (clearCache from the application thread).
    bool addPes(const quint8* data, int size, bool start) override;
    void clearCache() override;

    // ITeletextCache, from the teletext thread.
    void cachePage(unsigned char magazine, unsigned char pageNumber, unsigned long long pts,
                   QSharedPointer<Kestrel::TeletextPage> page) override;
    long long lastPTS() const override;

    /// The teletext's own clock (90 kHz) while no decoder has one, else -1. Any thread.
    long long ownClock() const;
    /// Whether no decoder has a clock, so that the teletext keeps time itself from the first packet its thread
    /// takes. Any thread.
    bool keepsOwnTime() const;
    /// Whether packets wait to be decoded, or a page waits for its time. Any thread.
    bool isBusy() const;
    /// How many times the watched page was delivered since init. Any thread.
    int watchedPagesDelivered() const;

    /// The key of a magazine and page: (magazine & 0xF) x 256 + page; also the payload of the events.
    static int pageKey(unsigned char magazine, unsigned char page) { return (magazine & 0xF) * 256 + page; }

signals:
    void teletextEvent(Kestrel::TeletextEvent event);

protected:
    void run() override;

private:
    /// How long before its turn (90 kHz) the PES packet `pes` is, while the teletext keeps time itself; 0 when it
    /// is due, carries no stamp, or nothing keeps time. Called with the companion's lock held.
    long long ticksEarly(const QByteArray& pes) const;
    void stopThread();
    /// Starts the teletext's own clock at `pts` when no decoder has a clock and it is not running yet.
    void startOwnClock(long long pts);
    void emitTeletextEvent(TeletextEvent::Type type, int key);

    std::unique_ptr<PlayerTeletextCompanionPrivate> d;
};

} // namespace Kestrel
