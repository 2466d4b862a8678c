/*
 * Turns transport payloads into stored teletext pages across three threads. addPes joins payloads
 * into whole PES packets and queues them; run() takes each one when it is due and feeds the
 * decoder, whose pages come back through cachePage. Page choice, language change and clearing only
 * set flags under the main lock and wake run(), which alone touches the decoder. The clock
 * functions decide whether the player's decoders or the teletext itself set the pace, which also
 * governs how long addPes blocks.
 */
#include "player/playerteletextcompanion.h"

#include "core/log.h"
#include "core/timestamp33.h"
#include "injectors/injectorabstract.h"
#include "injectors/ts/pesheader.h"
#include "player/playerimpl.h"
#include "teletext/decoder.h"

#include <QElapsedTimer>
#include <QMap>
#include <QMutex>
#include <QWaitCondition>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace Kestrel {

class PlayerTeletextCompanionPrivate {
public:
    QString guessDefaultPageLanguage(quint8 magazine, quint8 page) const;

    // The PES packet being rebuilt: addPes on the injecting thread, reset by clearCache and init.
    QMutex pesMutex;
    QByteArray pesBuffer;
    int expectedSize = 0; ///< 0 or -1: no packet in progress

    mutable QMutex mutex; ///< guards everything below but the atomics
    QWaitCondition condition;
    QList<QByteArray> pesQueue;
    QMap<int, QSharedPointer<TeletextPage>> pages;
    // 0xFF is no magazine, so isMagazine() tells from it that no page was chosen yet.
    unsigned char watchedMagazine = 0xFF;
    unsigned char watchedPage = 0xFF;
    // While false, run() passes page and language to the decoder before it takes another packet.
    bool configured = false;
    QString defaultLanguage = QStringLiteral("eng");
    TrackInfo track;

    // Atomic because lastPTS() reads it and clearPending without the lock.
    std::atomic<bool> stop{false};
    std::atomic<bool> clearPending{false};
    std::atomic<int> watching{0};
    std::atomic<bool> decoding{false}; ///< the teletext thread is in the decoder with a packet
    std::atomic<int> watchedPagesDelivered{0};
    long long lastTakenPts = -1; ///< time stamp of the newest packet taken to the decoder since init or a clear

    // The teletext's own clock, for a play without a decoder clock; taken after `mutex` when both are.
    mutable std::mutex clockMutex;
    long long clockStartPts = -1; ///< -1: not running
    QElapsedTimer clockStarted;
    InjectorAbstract* injector = nullptr; ///< application thread
    PlayerImpl* player = nullptr;
};

namespace {

bool isMagazine(unsigned char magazine) {
    return magazine >= 1 && magazine <= 8;
}

} // namespace

PlayerTeletextCompanion::PlayerTeletextCompanion(QObject* parent)
    : QThread(parent)
    , d(new PlayerTeletextCompanionPrivate) {
    // Null when the parent is no PlayerImpl; the clock functions then report no time and nothing
    // is held back.
    d->player = qobject_cast<PlayerImpl*>(parent);
}

PlayerTeletextCompanion::~PlayerTeletextCompanion() {
    // Ends the thread and detaches while the members both still use exist.
    init(nullptr);
}

InjectorAbstract* PlayerTeletextCompanion::injector() const {
    return d->injector;
}

void PlayerTeletextCompanion::stopThread() {
    if (!isRunning())
        return;
    {
        // Set under the lock, so that run() cannot test the flag, miss the wake and then wait
        // forever. The same flag frees an injecting thread held in addPes.
        QMutexLocker lock(&d->mutex);
        d->stop = true;
        d->condition.wakeAll();
    }
    wait();
}

bool PlayerTeletextCompanion::init(InjectorAbstract* injector) {
    // Must come before detaching: the detach waits for a packet being handed over, and that call
    // may be held for room until the stop flag is set.
    stopThread();
    if (d->injector) {
        d->injector->setTeletextCompanion(nullptr); // returns once no packet is being handed over
        d->injector = nullptr;
    }
    if (!injector)
        return false;
    {
        QMutexLocker pes(&d->pesMutex);
        d->pesBuffer.clear();
        d->expectedSize = 0;
    }
    {
        QMutexLocker lock(&d->mutex);
        d->pages.clear();
        d->pesQueue.clear();
        d->lastTakenPts = -1;
    }
    {
        std::lock_guard<std::mutex> clock(d->clockMutex);
        d->clockStartPts = -1;
    }
    d->watchedPagesDelivered = 0;
    // Kept even if a check below fails: injector() and the events then still refer to it, though
    // no packets arrive.
    d->injector = injector;
    const quint16 pid = injector->currentTeletextPid();
    if (pid == TrackInfo::NoPid) {
        KLOG(Info, Teletext) << "no teletext track available";
        return false;
    }
    const TrackInfo track = injector->teletextTracks().value(pid);
    if (track.codecType != CodecType_Teletext_DVB) {
        KLOG(Info, Teletext) << "no supported teletext";
        return false;
    }
    {
        QMutexLocker lock(&d->mutex);
        d->track = track;
        d->configured = isMagazine(d->watchedMagazine);
        d->clearPending = false;
    }
    // From here on addPes may run on the injecting thread, so buffers, queue and clock are reset
    // before. Packets that arrive before the thread runs wait in the queue.
    injector->setTeletextCompanion(this);
    KLOG(Info, Teletext) << "starting teletext thread ...";
    // Still true from the last stopThread(); run() would leave at once if it were cleared after
    // start().
    d->stop = false;
    start(QThread::InheritPriority);
    return true;
}

void PlayerTeletextCompanion::run() {
    KLOG(Info, Teletext) << "teletext thread started";
    // Both live on this thread's stack, so each start begins with an empty decoder. The device is
    // declared first because the decoder uses it and must go before it.
    PresentationDevice device(this);
    Decoder decoder(&device);
    QMutexLocker lock(&d->mutex);
    for (;;) {
        // Sleeps only when there is nothing at all to do. After waking, the order is stop, clear,
        // page settings, then packets, so a packet is not decoded while a clear or a new page is
        // waiting.
        while (d->pesQueue.isEmpty() && !d->stop) {
            if (d->clearPending || !d->configured)
                break;
            d->condition.wait(&d->mutex);
        }
        if (d->stop)
            break;
        if (d->clearPending) {
            // The lock is not recursive and cachePage takes it on this thread, so it is released
            // around calls into the decoder.
            lock.unlock();
            decoder.clearCache();
            d->clearPending = false;
            lock.relock();
            continue;
        }
        if (!d->configured) {
            unsigned char magazine = 1;
            unsigned char page = 0x00;
            if (isMagazine(d->watchedMagazine)) {
                magazine = d->watchedMagazine;
                page = d->watchedPage;
                KLOG(Info, Teletext) << "requested teletext magazine" << magazine << "page number" << page;
            }
            // Set before the lock is released: a page chosen meanwhile sets it to false again and
            // is applied on the next turn instead of being lost.
            d->configured = true;
            // Worked out under the lock, because it reads the track and the default language.
            const QByteArray language = d->guessDefaultPageLanguage(magazine, page).toLatin1();
            lock.unlock();
            device.setPageIndex(magazine, page);
            decoder.setLanguage(language.constData());
            decoder.setPageNumber(magazine, page);
            lock.relock();
            continue;
        }
        const long long early = ticksEarly(d->pesQueue.first());
        if (early > 0) {
            // The packet stays in the queue while waiting. Being 4500 ticks early (50 ms) gives a
            // wait of 51 ms, 45000 ticks give 100 ms and another look. The added 1 keeps a rest
            // below a millisecond from becoming a wait of 0, which would spin.
            const long long restMs = std::min<long long>(Timestamp33::toMilliseconds(early) + 1, kRoomPollMs);
            d->condition.wait(&d->mutex, static_cast<unsigned long>(restMs));
            continue;
        }
        const QByteArray pes = d->pesQueue.takeFirst();
        // Set under the same lock that removes the packet, so isBusy() cannot find the queue empty
        // and the decoder idle in between.
        d->decoding = true;
        d->condition.wakeAll(); // an injecting thread held for room goes on
        lock.unlock();
        const auto* bytes = reinterpret_cast<const unsigned char*>(pes.constData());
        Ts::PesHeader header;
        const bool stamped =
            Ts::parsePesHeader(bytes, std::size_t(pes.size()), header) && header.pts != Ts::kNoTimestamp;
        // Before decoding, so that a lastPTS() call made during it already finds a running clock.
        if (stamped)
            startOwnClock(header.pts);
        decoder.addPESPacket(bytes, std::size_t(pes.size()));
        lock.relock();
        // Stored together with the end of decoding: isBusy() passes without a gap from "in the
        // decoder" to "waiting for its time".
        if (stamped)
            d->lastTakenPts = header.pts;
        d->decoding = false;
    }
    lock.unlock();
    KLOG(Info, Teletext) << "teletext thread finished";
}

bool PlayerTeletextCompanion::addPes(const quint8* data, int size, bool start) {
    // The result tells only whether this payload completed a packet; false also covers payloads
    // that were taken but leave the packet unfinished.
    if (d->watching.load() == 0 || !data || size < 0)
        return false;
    QMutexLocker pes(&d->pesMutex);
    if (start) {
        // A start abandons whatever was unfinished, and if a check below fails, the packet's
        // remaining payloads are ignored.
        d->expectedSize = 0;
        // Byte 8, the length of the optional header, is the last one read below.
        if (size < 9) {
            KLOG(Warning, Teletext) << "not enough data to read PES packet header";
            return false;
        }
        if (data[0] != 0 || data[1] != 0 || data[2] != 1) {
            KLOG(Warning, Teletext) << "not a PES packet";
            return false;
        }
        // The length counts the bytes after the first six: 0x00 0xB2 is 178, so the packet has 184
        // bytes. With 36 in byte 8 the header ends at 45, which must lie both within this first
        // payload and within the packet.
        const int length = (int(data[4]) << 8) | data[5];
        if (length == 0) {
            KLOG(Warning, Teletext)
                << "zero PES packet length is allowed only for video streams. Skipping PES packet ...";
            return false;
        }
        const int total = length + 6;
        const int headerEnd = int(data[8]) + 9;
        if (size < headerEnd) {
            KLOG(Warning, Teletext) << "corupted PES packet header length. Skipping PES packet ...";
            return false;
        }
        if (total < headerEnd) {
            KLOG(Warning, Teletext) << "invalid PES packet length. Skipping PES packet ...";
            return false;
        }
        d->pesBuffer.clear();
        d->pesBuffer.reserve(total);
        d->expectedSize = total;
    }
    // A continuation without an accepted start, for instance when watching began in the middle of
    // a packet.
    if (d->expectedSize <= 0)
        return false;
    // With 150 of 184 bytes collected, 34 may still come; a payload of 40 discards the whole
    // packet.
    if (size > d->expectedSize - d->pesBuffer.size()) {
        KLOG(Warning, Teletext) << Q_FUNC_INFO
                                << "there is more data in PES packet than expected. Ignoring PES packet ...";
        d->pesBuffer.clear();
        d->expectedSize = 0; // the packet ends here: later payloads wait for the next start
        return false;
    }
    d->pesBuffer.append(reinterpret_cast<const char*>(data), size);
    if (d->pesBuffer.size() < d->expectedSize)
        return false;
    const QByteArray complete = d->pesBuffer;
    d->pesBuffer.clear();
    d->expectedSize = 0;
    pes.unlock(); // a wait for room below leaves clearCache free to run
    // The wait below is timed because not everything that ends the hold wakes it: dropping the
    // watched page or a decoder gaining a clock is noticed within 100 ms.
    QMutexLocker lock(&d->mutex);
    // Without a decoder clock nothing else paces the reading: while the teletext keeps time itself, or is about to
    // with the first packet its thread takes, the injecting thread waits for room, as it waits for a decoder's full
    // buffer, so that no packet is dropped, a file's first pages included.
    while (d->pesQueue.size() >= kMaxQueuedPes && !d->stop && !d->clearPending && d->watching.load() != 0 &&
           keepsOwnTime())
        d->condition.wait(&d->mutex, kRoomPollMs);
    d->pesQueue.append(complete);
    // Reached with a full queue when a decoder sets the pace or the hold was cut short; the 513th
    // packet then pushes out the oldest.
    while (d->pesQueue.size() > kMaxQueuedPes)
        d->pesQueue.removeFirst();
    d->condition.wakeAll();
    return true;
}

void PlayerTeletextCompanion::setWatchedPage(unsigned char magazine, unsigned char page) {
    if (!isMagazine(magazine)) {
        // The last chosen page and the stored pages stay, so page() goes on answering.
        d->watching = 0;
        return;
    }
    d->watching = 1;
    bool stored = false;
    {
        QMutexLocker lock(&d->mutex);
        d->watchedMagazine = magazine;
        d->watchedPage = page;
        d->configured = false;
        d->condition.wakeAll();
        stored = d->pages.contains(pageKey(magazine, page));
    }
    // A page already stored is announced at once rather than at its next broadcast. The lock is
    // released first, so a directly connected handler may call page().
    if (stored)
        emitTeletextEvent(TeletextEvent::PageUpdated, pageKey(magazine, page));
}

QSharedPointer<TeletextPage> PlayerTeletextCompanion::page(unsigned char magazine, unsigned char page) const {
    QMutexLocker lock(&d->mutex);
    return d->pages.value(pageKey(magazine, page));
}

void PlayerTeletextCompanion::cachePage(unsigned char magazine, unsigned char pageNumber, unsigned long long,
                                        QSharedPointer<TeletextPage> page) {
    bool watched = false;
    {
        QMutexLocker lock(&d->mutex);
        d->pages.insert(pageKey(magazine, pageNumber), page);
        watched = magazine == d->watchedMagazine && pageNumber == d->watchedPage;
    }
    if (watched) {
        ++d->watchedPagesDelivered;
        emitTeletextEvent(TeletextEvent::PageUpdated, pageKey(magazine, pageNumber));
    }
}

void PlayerTeletextCompanion::clearCache() {
    KLOG(Info, Teletext) << "clearing teletext cache";
    {
        QMutexLocker pes(&d->pesMutex);
        d->pesBuffer.clear();
        d->expectedSize = -1;
    }
    bool hadWatched = false;
    int key = -1;
    {
        // Taken after the PES lock is released; the two are not held together here or in addPes.
        QMutexLocker lock(&d->mutex);
        d->pesQueue.clear();
        if (isMagazine(d->watchedMagazine)) {
            key = pageKey(d->watchedMagazine, d->watchedPage);
            // Looked up before the pages go: the event sent at the end tells the application that
            // the watched page is now gone, and page() returns null.
            hadWatched = d->pages.contains(key);
        }
        d->pages.clear();
        d->lastTakenPts = -1;
        // The decoder belongs to the teletext thread, so its own cache is cleared there. Until
        // then lastPTS() gives -1, and the flag also frees a held injecting thread.
        d->clearPending = true;
        d->condition.wakeAll();
    }
    {
        std::lock_guard<std::mutex> clock(d->clockMutex);
        d->clockStartPts = -1; // what comes next may lie anywhere: the clock starts again from it
    }
    if (hadWatched)
        emitTeletextEvent(TeletextEvent::PageUpdated, key);
}

void PlayerTeletextCompanion::setDefaultLanguage(const QString& code) {
    QMutexLocker lock(&d->mutex);
    const QString lower = code.toLower();
    if (lower != code)
        KLOG(Warning, Teletext) << "teletext language code shall contain only lower case Latin1 letters."
                                << " Replacing" << code << "with" << lower;
    d->defaultLanguage = lower;
    KLOG(Info, Teletext) << "default teletext language set to" << lower;
    // The stored pages are dropped without an event. When a page is watched, run() guesses the
    // language again; otherwise the new default counts once a page is chosen.
    d->pages.clear();
    if (isMagazine(d->watchedMagazine)) {
        d->configured = false;
        d->condition.wakeAll();
    }
}

long long PlayerTeletextCompanion::lastPTS() const {
    if (!d->player || d->stop || d->clearPending)
        return -1;
    const long long decoders = d->player->lastPts();
    if (decoders > 0) {
        // Should the decoders lose their clock (a positioning), the own clock starts again from the stream.
        std::lock_guard<std::mutex> clock(d->clockMutex);
        d->clockStartPts = -1;
        return decoders;
    }
    return ownClock();
}

bool PlayerTeletextCompanion::keepsOwnTime() const {
    // Takes no lock, so that addPes, ticksEarly and isBusy can call it while holding the main one.
    // A decoder time of 0 counts as no clock.
    return d->player && d->player->lastPts() <= 0;
}

long long PlayerTeletextCompanion::ownClock() const {
    if (!d->player || d->player->lastPts() > 0)
        return -1;
    std::lock_guard<std::mutex> clock(d->clockMutex);
    if (d->clockStartPts < 0)
        return -1;
    // Started at 900000, the clock reads 1080000 after two seconds; the mask lets it wrap as
    // 33-bit time stamps do.
    return Timestamp33::mask(d->clockStartPts + Timestamp33::fromMicroseconds(d->clockStarted.nsecsElapsed() / 1000));
}

void PlayerTeletextCompanion::startOwnClock(long long pts) {
    if (!d->player || d->player->lastPts() > 0)
        return;
    std::lock_guard<std::mutex> clock(d->clockMutex);
    // Later stamps do not move a running clock. It starts anew only after init, clearCache or a
    // spell in which lastPTS() saw a decoder clock.
    if (d->clockStartPts >= 0)
        return;
    d->clockStartPts = pts;
    d->clockStarted.start();
    KLOG(Info, Teletext) << "no decoder clock: the teletext keeps time from its time stamp" << pts;
}

// Without the hold, a page that is not broadcast lets every packet through at once: the injector reads the whole
// media in a moment, the play ends, and a page chosen later finds nothing left to show.
long long PlayerTeletextCompanion::ticksEarly(const QByteArray& pes) const {
    Ts::PesHeader header;
    if (!keepsOwnTime() ||
        !Ts::parsePesHeader(reinterpret_cast<const unsigned char*>(pes.constData()), std::size_t(pes.size()), header) ||
        header.pts == Ts::kNoTimestamp)
        return 0;
    const long long now = ownClock();
    if (now < 0)
        return 0; // the clock starts with this packet
    // With the clock at 900000, a stamp of 1080000 is 180000 ahead and so 135000 ticks (1.5 s)
    // early; a stamp of 930000 gives -15000 and is due.
    const long long early = Timestamp33::difference(header.pts, now) - kDecodeAheadTicks;
    // A stamp behind the clock, or so far ahead that it is wrong, is decoded at once.
    return early > 0 && early <= PresentationDevice::kMaxWaitAheadTicks ? early : 0;
}

bool PlayerTeletextCompanion::isBusy() const {
    QMutexLocker lock(&d->mutex);
    if (!d->pesQueue.isEmpty() || d->decoding)
        return true;
    // The last packet was decoded ahead of its time: the media lasts until then.
    const long long now = ownClock();
    // With the last stamp at 930000 and the clock at 900000, the teletext stays busy for another
    // third of a second. The upper limit keeps a stray stamp far ahead from holding the end of the
    // play.
    return keepsOwnTime() && now >= 0 && d->lastTakenPts >= 0 && Timestamp33::isBefore(now, d->lastTakenPts) &&
           Timestamp33::difference(d->lastTakenPts, now) <= PresentationDevice::kMaxWaitAheadTicks;
}

int PlayerTeletextCompanion::watchedPagesDelivered() const {
    return d->watchedPagesDelivered;
}

// thread() is the thread this object lives in, not the one run() executes in, so the comparison
// below tells the application thread from the teletext thread.
void PlayerTeletextCompanion::emitTeletextEvent(TeletextEvent::Type type, int key) {
    TeletextEvent::Payload payload;
    payload.value = key;
    TeletextEvent event(type, payload);
    // The injector is read by the application thread only; from the teletext thread the event goes without it.
    if (d->injector && QThread::currentThread() == thread()) {
        event.url = d->injector->originalUrl();
        event.sessionId = int(d->injector->sessionId());
    }
    emit teletextEvent(event);
}

// Call with the main lock held. Preference falls from the exact page to its magazine, the initial
// page, the first language met and the default. With entries 1/00 "deu" (initial) and 8/88 "fra",
// page 8/10 gets "fra" by its magazine and 2/10 gets "deu".
QString PlayerTeletextCompanionPrivate::guessDefaultPageLanguage(quint8 magazine, quint8 page) const {
    QString firstMet, initialPage, magazineLanguage, pageLanguage;
    bool initialSeen = false, magazineSeen = false;
    for (const TrackInfo::TeletextPOI& poi : track.teletextPages) {
        if (firstMet.isEmpty())
            firstMet = poi.language;
        if (!initialSeen && poi.type == TrackInfo::TeletextPOI::InitialPage) {
            initialSeen = true;
            initialPage = poi.language;
        }
        // Only the magazine's first entry counts: if it names no language, later ones of that
        // magazine are not asked.
        if (!magazineSeen && poi.magazine == magazine) {
            magazineSeen = true;
            magazineLanguage = poi.language;
        }
        if (poi.magazine == magazine && poi.page == page) {
            pageLanguage = poi.language;
            // Ends the search even if this entry names no language; the fallbacks then use what
            // was gathered up to here.
            break;
        }
    }
    QString language;
    const char* how = nullptr;
    if (!pageLanguage.isEmpty()) {
        language = pageLanguage;
        how = "using page language";
    } else if (!magazineLanguage.isEmpty()) {
        language = magazineLanguage;
        how = "using magazine language";
    } else if (!initialPage.isEmpty()) {
        language = initialPage;
        how = "using initial page language";
    } else if (firstMet.isEmpty()) {
        language = defaultLanguage;
        how = "using default language";
    } else {
        language = firstMet;
        how = "using first met language";
    }
    KLOG(Info, Teletext) << how << language << "as default for magazine" << magazine << "page" << page;
    return language;
}

} // namespace Kestrel
