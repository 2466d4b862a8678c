/*
 * Exercises the DVB manager without hardware, by putting a scripted back-end behind it and
 * watching what it asks for and announces. The first tests need no tuner: they turn channels into
 * URLs and back, decode broadcast text, and check which answers a manager without a back-end
 * gives. The scan tests share a fixture that installs the scripted control and collects the
 * manager's signals. A scan request goes from the manager to the control, which records it and
 * posts a completion to the event loop, so a scan advances only while a test waits. Tests script
 * frequencies before starting a scan and compare the recorded requests, statuses and URLs
 * afterwards.
 */
#include "kestrel/dvbcontrol.h"
#include "kestrel/dvbmanager.h"
#include "kestrel/player.h"

#include "support/wait.h"

#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

using namespace Kestrel;
using TestSupport::waitFor;

namespace {

using M = DVBManager;

// Fields not set here keep their defaults, which the URL rows below rely on: an unset modulation
// is written as "none" and an unset spectrum as "unknown".
ChannelParams channel(M::TunerType type, int frequency, int program) {
    ChannelParams c;
    c.type = type;
    c.frequency = frequency;
    c.program = program;
    return c;
}

// A back-end driven by the test: tuners of the listed types, scans that find what `programs` says for each
// frequency, and completions that arrive from the event loop as a real back-end's would.
class ScriptedDvbControl : public DVBControl {
public:
    QList<TunerType> types{M::TypeDvbC, M::TypeDvbT, M::TypeDvbS};
    std::map<int, QMap<int, DVBChannelInfo>> programs; // kHz -> programs found there
    std::set<int> failingFrequencies;                  // a scan request there starts no task
    std::set<int> unreportedFrequencies;               // a scan there never completes by itself
    QList<int> scanned;                                // kHz, in the order asked
    QList<int> freed;                                  // task ids
    QList<int> epgStops;                               // tuner indexes
    int epgStarts = 0;
    // One flag stands for all tuners, since the connection calls ignore their index. Setting it by
    // hand makes every tuner look in use.
    bool connected = false;
    int signal = 42;
    QString menuTitle;
    // Last parameters given to each tuner. A test may edit an entry to make a tuner appear to have
    // drifted from what was requested.
    std::map<int, TunerParams> tuned;

    bool tunerPresent(TunerIndex) const override { return true; }
    bool tunerInit(TunerIndex index, TunerType type) override {
        m_inited[index] = type;
        return true;
    }
    bool tunerTerm(TunerIndex index) override {
        m_inited.erase(index);
        return true;
    }
    bool tunerInited(TunerIndex index) const override { return m_inited.count(index) > 0; }
    bool tunerSetConnection(TunerIndex, bool) override { return connected = true; }
    bool tunerClearConnection(TunerIndex) override {
        connected = false;
        return true;
    }
    bool isTunerConnected(TunerIndex) const override { return connected; }
    // The state is 2 whatever the tuner does, so any other state a test sees, such as the 3 during
    // a scan, was put there by the manager.
    M::TunerStatus tunerStatus(TunerIndex) override {
        M::TunerStatus s;
        s.state = 2;
        s.signalQuality = signal;
        return s;
    }
    TunerParams tunerParams(TunerIndex index) const override {
        auto it = tuned.find(index);
        return it == tuned.end() ? TunerParams() : it->second;
    }
    TunerType tunerType(TunerIndex index) const override {
        auto it = m_inited.find(index);
        return it == m_inited.end() ? M::TypeUnknown : it->second;
    }
    QList<TunerType> tunerSupportedTypes(TunerIndex) const override { return types; }
    // The parameters are stored before the mode is looked at, so tunerParams() shows the new
    // tuning at once even when the completion is still to come. A synchronous call returns 0,
    // which no task id can equal.
    int tunerSetFrequency(TunerParams params, bool synchronous) override {
        tuned[params.tunerIndex] = params;
        return synchronous ? 0 : startTask(DVBControlTask::SignalQuality - 1, params);
    }
    // The return value has two meanings: the quality itself when synchronous, otherwise a task id
    // whose task holds the quality as it was when the task started.
    int tunerSignalQuality(TunerIndex index, bool synchronous) override {
        if (synchronous)
            return signal;
        return startTask(DVBControlTask::SignalQuality, tunerParams(index));
    }
    int tunerScan(TunerParams params) override {
        // Recorded before the failure check, so a refused frequency still counts as asked for.
        scanned << params.frequency;
        if (failingFrequencies.count(params.frequency))
            return -1;
        // The completion is only posted, never delivered inside startTask(), which leaves time to
        // fill in the channels below before anyone reads the task.
        const int id = startTask(DVBControlTask::Scan, params, !unreportedFrequencies.count(params.frequency));
        m_tasks[id].channels =
            programs.count(params.frequency) ? programs[params.frequency] : QMap<int, DVBChannelInfo>();
        return id;
    }
    bool tunerUnlock(TunerIndex) override { return true; }
    // at() throws for an unknown id, so a task has to be read before it is freed.
    TunerTask getTunerTask(int taskId) const override { return m_tasks.at(taskId); }
    void freeTunerTask(int taskId) override {
        freed << taskId;
        m_tasks.erase(taskId);
    }
    bool startTunerReadEpg(const TunerParams&) override {
        ++epgStarts;
        return true;
    }
    bool stopTunerReadEpg(TunerIndex index) override {
        epgStops << index;
        return true;
    }
    bool ciPresent() override { return true; }
    // The title is set before the signal goes out, so a slot that reads the menu straight away
    // already finds it.
    bool ciOpenMenu() override {
        menuTitle = QStringLiteral("Main menu");
        emit ciMenuUpdated();
        return true;
    }
    QString ciMenuTitle() const override { return menuTitle; }
    QString ciMenuSubtitle() const override { return QStringLiteral("Module"); }
    QMap<int, QString> ciMenuItems() const override { return {{1, QStringLiteral("Smart card")}}; }

    /// Reports a task the scan left waiting.
    void complete(int id) { emit tunerTaskDone(id); }
    // Id of the newest task, or 0 when none was started. Scans, tunings and measurements share the
    // numbering, so call it right after the step of interest.
    int lastTask() const { return m_nextId - 1; }

private:
    // Stores a successful task and returns its id. With `report` false the task stays in the table
    // until a test calls complete() with that id.
    int startTask(int kind, const TunerParams& params, bool report = true) {
        const int id = m_nextId++;
        DVBControlTask task;
        task.id = id;
        task.kind = kind;
        task.params = params;
        task.success = true;
        task.signalQuality = signal;
        m_tasks[id] = task;
        // The control is the timer's context object, so a completion still pending when the
        // control is destroyed is dropped.
        if (report)
            QTimer::singleShot(0, this, [this, id] { emit tunerTaskDone(id); });
        return id;
    }

    std::map<int, TunerType> m_inited;
    std::map<int, DVBControlTask> m_tasks;
    int m_nextId = 1; // a scan task is never 0
};

// The 7 is a marker: the list scan test checks that it reaches the announced channel unchanged.
DVBChannelInfo info(const char* name) {
    DVBChannelInfo i;
    i.serviceInfo = 7;
    i.name = QString::fromUtf8(name);
    return i;
}

// Gives each test its own manager and control. Both connections below have no context object, so
// they last as long as the manager does.
class DvbScan : public testing::Test {
protected:
    void SetUp() override {
        manager = DVBManager::instance();
        control = new ScriptedDvbControl;
        manager->setControl(control);
        QObject::connect(manager, &DVBManager::newChannel, [this](const QUrl& url, const ChannelParams& c) {
            urls << url;
            channels << c;
        });
        // Keeps only the status and the current frequency, which is enough to tell when a scan
        // ended and where.
        QObject::connect(manager, &DVBManager::scanStatus,
                         [this](int status, int, int current, int) { statuses << qMakePair(status, current); });
    }
    void TearDown() override { DVBManager::destroyInstance(); }

    // Describes a cable scan with no frequency list and no guide reading time set. The symbol rate
    // and modulation are expected back in every announced URL.
    M::ScanParams range(int start, int end, int step) {
        M::ScanParams request;
        request.params.type = M::TypeDvbC;
        request.params.symbolRate = 6900;
        request.params.modulation = M::Modulation256Qam;
        request.startKhz = start;
        request.endKhz = end;
        request.stepKhz = step;
        return request;
    }
    // A scan has ended when its latest status is 0. A test that runs several scans must clear
    // `statuses` between them, or the old 0 ends the next wait at once.
    bool ended() const { return !statuses.isEmpty() && statuses.last().first == 0; }

    DVBManager* manager = nullptr;
    ScriptedDvbControl* control = nullptr;
    QList<QUrl> urls;
    QList<ChannelParams> channels;
    QList<QPair<int, int>> statuses;
};

} // namespace

TEST(DvbUrl, WritesAndParsesChannels) {
    struct Row {
        ChannelParams channel;
        const char* url; // empty: no URL
    };
    // Frequencies are written to the nearest 1000 kHz: 346499 becomes 346000, while 650500 below
    // lies halfway and goes up to 651000.
    ChannelParams cable = channel(M::TypeDvbC, 346499, 101);
    cable.symbolRate = 6900;
    cable.modulation = M::Modulation64Qam;
    ChannelParams t2 = channel(M::TypeDvbT2, 650500, 5);
    t2.plp = 0;
    t2.symbolRate = 1000; // never written for terrestrial
    // Without a PLP the URL has no plp item, whereas the PLP 0 above is written, as 0 is a real
    // value.
    ChannelParams t2NoPlp = channel(M::TypeDvbT2, 650000, 5);
    ChannelParams sat = channel(M::TypeDvbS, 11778000, 17);
    sat.symbolRate = 27500;
    sat.modulation = M::Modulation8psk;
    sat.fec = M::Fec2_3;
    sat.polarity = M::PolarityVertical;
    // The last three rows give no URL, each for one reason: program 0, frequency 0 and a type
    // outside the known ones.
    const Row rows[] = {
        {cable, "dvb://dvb-c?frequency=346000&symbolrate=6900&modulation=mod64qam&program=101"},
        {t2, "dvb://dvb-t2?frequency=651000&plp=0&modulation=none&program=5"},
        {t2NoPlp, "dvb://dvb-t2?frequency=650000&modulation=none&program=5"},
        {channel(M::TypeDvbT, 498000, 3), "dvb://dvb-t?frequency=498000&modulation=none&spectrum=unknown&program=3"},
        {sat,
         "dvb://dvb-s?frequency=11778000&symbolrate=27500&modulation=mod8psk&fec=2/3&polarity=vertical&program=17"},
        {channel(M::TypeDvbC, 346000, 0), ""},
        {channel(M::TypeDvbC, 0, 1), ""},
        {channel(M::TunerType(9), 346000, 1), ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(M::channelParamsToUrl(row.channel).toString().toStdString(), row.url);
    }
    // A written satellite channel keeps its FEC and polarity when read back.
    const M::TunerParams back = M::tunerParams(M::channelParamsToUrl(sat));
    EXPECT_EQ(back.type, M::TypeDvbS);
    EXPECT_EQ(back.frequency, 11778000);
    EXPECT_EQ(back.symbolRate, 27500);
    EXPECT_EQ(back.modulation, M::Modulation8psk);
    EXPECT_EQ(back.fec, M::Fec2_3);
    EXPECT_EQ(back.polarity, M::PolarityVertical);
}

// Missing or unknown items fall back to values that depend on the delivery type: an absent FEC
// becomes 3/4 for DVB-T2, and an absent modulation becomes QPSK for satellite.
TEST(DvbUrl, ParserFallbacks) {
    // QUrl lowercases the host, so the type is recognised in capitals too. For cable, "none" reads
    // as ModulationAll, and the unknown FEC "x" as FecAll.
    const M::TunerParams cable = M::tunerParams(QUrl("dvb://DVB-C?frequency=346000&modulation=none&fec=x"));
    EXPECT_EQ(cable.type, M::TypeDvbC);
    EXPECT_EQ(cable.symbolRate, 0);
    EXPECT_EQ(cable.modulation, M::ModulationAll);
    EXPECT_EQ(cable.fec, M::FecAll);
    EXPECT_EQ(cable.polarity, M::PolarityHorizontal);
    EXPECT_EQ(cable.spectralInversion, M::InversionNormal);
    EXPECT_EQ(cable.plp, -1);
    // This FEC is spelled fec_5_6, while the writer uses the form 2/3; the parser accepts both.
    const M::TunerParams sat = M::tunerParams(QUrl("dvb://dvb-s?frequency=11778000&fec=fec_5_6"));
    EXPECT_EQ(sat.modulation, M::ModulationQpsk);
    EXPECT_EQ(sat.fec, M::Fec5_6);
    const M::TunerParams t2 = M::tunerParams(QUrl("dvb://dvb-t2?frequency=650000&plp=3&spectrum=inverted"));
    EXPECT_EQ(t2.plp, 3);
    EXPECT_EQ(t2.fec, M::Fec3_4);
    EXPECT_EQ(t2.spectralInversion, M::InversionInverted);
    const M::TunerParams noFrequency = M::tunerParams(QUrl("dvb://dvb-t?modulation=mod16qam"));
    EXPECT_EQ(noFrequency.type, M::TypeDvbT);
    EXPECT_EQ(noFrequency.frequency, 0);
    EXPECT_EQ(noFrequency.modulation, M::ModulationNone); // parsing stopped before it
    EXPECT_EQ(M::tunerParams(QUrl("dvb://atsc?frequency=1")).type, M::TypeUnknown);
}

TEST(DvbText, ServiceInformationCharacterTables) {
    struct Row {
        QByteArray bytes;
        QString text;
    };
    // Literals are split after a selector because a hex escape would swallow following letters
    // such as "Ba". Lengths are explicit because some rows contain a zero byte, where a C string
    // would end.
    const Row rows[] = {
        {QByteArray("\x05"
                    "Ba\xfe",
                    4),
         QStringLiteral("Ba\u015f")}, // ISO 8859-9
        {QByteArray("\x10\x00\x02"
                    "\xb1",
                    4),
         QStringLiteral("\u0105")},                          // ISO 8859-2 by the third byte
        {QByteArray(" Sport", 6), QStringLiteral(" Sport")}, // no selector
        {QByteArray("\x15"
                    "\xd0\x9c\xd0\xb8\xd1\x80",
                    7),
         QStringLiteral("Мир")}, // UTF-8
        {QByteArray("\x07"
                    "Caf\xe9",
                    5),
         QStringLiteral("Caf\u00e9")},          // reserved: ISO 8859-1
        {QByteArray("\x10\x00", 2), QString()}, // cut short: nothing read beyond
        {QByteArray(), QString()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bytes.toHex().constData());
        EXPECT_EQ(DVBControl::convertToUnicode(reinterpret_cast<const unsigned char*>(row.bytes.constData()),
                                               unsigned(row.bytes.size())),
                  row.text);
    }
}

// No control is installed here, so requests fail in the form of their return type: false, -1 or an
// empty list.
TEST(DvbManagerInert, EveryTunerRequestFails) {
    DVBManager* manager = DVBManager::instance();
    M::TunerParams params;
    params.type = M::TypeDvbC;
    params.frequency = 346000;
    EXPECT_FALSE(manager->tunerInit(params));
    EXPECT_FALSE(manager->tunerSetFrequency(params, true));
    EXPECT_EQ(manager->tunerSignalQuality(M::Tuner0, false), -1);
    EXPECT_EQ(manager->tunerSignalQuality(params, true), -1);
    EXPECT_FALSE(manager->tunerClearFrequency(M::Tuner0));
    params.tunerIndex = M::Tuner1;
    EXPECT_FALSE(manager->startTunerReadEpg(params));
    EXPECT_FALSE(manager->tunerScanStart(M::Tuner1, M::ScanParams()));
    // Stopping succeeds even so, since no scan is left running afterwards.
    EXPECT_TRUE(manager->tunerScanStop(M::Tuner1));
    EXPECT_FALSE(manager->ciPresent());
    EXPECT_FALSE(manager->ciOpenMenu());
    EXPECT_TRUE(manager->ciMenuPage().title.isEmpty());
    EXPECT_TRUE(manager->tunerSupportedTypes(M::Tuner1).isEmpty());
    DVBManager::destroyInstance();
}

TEST(DvbManagerInert, PlayerRefusesChannelUrls) {
    // The URL names a type, a frequency and a program, so the refusal is not for a missing
    // channel.
    EXPECT_FALSE(Player::instance()->play(QUrl("dvb://dvb-c?frequency=346000&program=101")));
    Player::destroyInstance();
}

TEST_F(DvbScan, RangeVisitsEachStepAndTheEnd) {
    // The end is visited once whether or not a step lands on it: 8000 reaches 490000 exactly,
    // while 7000 goes from 488000 to 490000 because 495000 would overshoot. With 999 the visits
    // are 1000 kHz apart.
    for (int step : {8000, 7000, 999}) {
        SCOPED_TRACE(step);
        control->scanned.clear();
        statuses.clear();
        ASSERT_TRUE(manager->tunerScanStart(M::Tuner0, range(474000, step == 999 ? 477000 : 490000, step)));
        ASSERT_TRUE(waitFor([&] { return ended(); }));
        const QList<int> expected = step == 8000   ? QList<int>{474000, 482000, 490000}
                                    : step == 7000 ? QList<int>{474000, 481000, 488000, 490000}
                                                   : QList<int>{474000, 475000, 476000, 477000};
        EXPECT_EQ(control->scanned, expected);
        EXPECT_EQ(statuses.last(), qMakePair(0, expected.last()));
    }
}

TEST_F(DvbScan, ListScanAnnouncesChannelsThatParseBack) {
    control->programs[482000] = {{0, info("no number")}, {101, info("Один")}, {102, info("Two")}};
    M::ScanParams request = range(474000, 800000, 8000);
    // The list replaces the stepping but stays bound by the range: 900000 lies above 800000 and is
    // dropped, and the other two are visited in ascending order.
    request.frequenciesKhz = {490000, 900000, 482000};
    ASSERT_TRUE(manager->tunerScanStart(M::Tuner0, request));
    // The scan was requested for tuner 0 but occupies tuner 1, so only tuner 1 reports the
    // scanning state.
    EXPECT_EQ(manager->tunerStatus(M::Tuner1).state, 3);
    EXPECT_EQ(manager->tunerStatus(M::Tuner0).state, 2);
    M::TunerParams tune = request.params;
    tune.tunerIndex = M::Tuner1;
    EXPECT_FALSE(manager->tunerSetFrequency(tune, true)); // tuner 1 is busy
    ASSERT_TRUE(waitFor([&] { return ended(); }));
    EXPECT_EQ(control->scanned, (QList<int>{482000, 490000}));
    EXPECT_EQ(statuses.last(), qMakePair(0, 800000)); // a list scan ends reporting the range's end
    // Three programs were found, but the one numbered 0 is not announced, as no URL can be written
    // for it.
    ASSERT_EQ(urls.size(), 2);
    EXPECT_EQ(channels.at(0).program, 101);
    EXPECT_EQ(channels.at(0).name, QStringLiteral("Один"));
    EXPECT_EQ(channels.at(0).serviceInfo, 7);
    for (int i = 0; i < urls.size(); ++i) {
        const M::TunerParams back = M::tunerParams(urls.at(i));
        EXPECT_EQ(back.type, M::TypeDvbC);
        EXPECT_EQ(back.frequency, 482000);
        EXPECT_EQ(back.symbolRate, 6900);
        EXPECT_EQ(back.modulation, M::Modulation256Qam);
    }
    // One task for each visited frequency, and both are given back.
    EXPECT_EQ(control->freed.size(), 2);
}

TEST_F(DvbScan, FailingStepsAndRefusals) {
    control->failingFrequencies = {482000};
    ASSERT_TRUE(manager->tunerScanStart(M::Tuner0, range(474000, 490000, 8000)));
    // The first scan is certainly still running, since no event has been processed since it
    // started.
    EXPECT_FALSE(manager->tunerScanStart(M::Tuner0, range(1, 2, 1000))); // one at a time
    ASSERT_TRUE(waitFor([&] { return ended(); }));
    EXPECT_EQ(control->scanned, (QList<int>{474000, 482000, 490000})); // the failed step is passed over

    // A failure at the very first step is different from one further on: the start itself is
    // refused and the tuner returns to idle.
    control->failingFrequencies = {474000};
    EXPECT_FALSE(manager->tunerScanStart(M::Tuner0, range(474000, 490000, 8000)));
    EXPECT_EQ(manager->tunerStatus(M::Tuner1).state, 2); // idle again
    // Cleared so that only the connected tuner can be the reason for the next refusal.
    control->failingFrequencies.clear();
    control->connected = true;
    EXPECT_FALSE(manager->tunerScanStart(M::Tuner0, range(474000, 490000, 8000)));
}

TEST_F(DvbScan, StopsAtOnceAndFreesTheAbandonedStep) {
    // An idle stop changes nothing: the next scan runs whole.
    EXPECT_TRUE(manager->tunerScanStop(M::Tuner1));
    // The scan will hang at its second step, which gives the test a fixed point to stop it at.
    control->unreportedFrequencies = {482000};
    ASSERT_TRUE(manager->tunerScanStart(M::Tuner0, range(474000, 490000, 8000)));
    ASSERT_TRUE(waitFor([&] { return control->scanned.size() == 2; }));
    const int step = control->lastTask();
    EXPECT_TRUE(manager->tunerScanStop(M::Tuner0));
    // Checked without waiting: the closing status must be sent from within tunerScanStop().
    ASSERT_TRUE(ended());
    EXPECT_EQ(statuses.last(), qMakePair(0, 482000));
    EXPECT_TRUE(control->epgStops.contains(M::Tuner1)); // the scan's reading ends whatever index was named
    control->complete(step);                            // the late completion of the given-up step
    // The abandoned task is freed only when its completion arrives, and that completion must not
    // start the third step.
    ASSERT_TRUE(waitFor([&] { return control->freed.contains(step); }));
    EXPECT_EQ(control->scanned.size(), 2);
}

TEST_F(DvbScan, StopFromAChannelSlotStartsNoGuideReading) {
    control->programs[474000] = {{101, info("One")}, {102, info("Two")}};
    // Connected after the fixture's own slot, so the first channel is recorded before the stop.
    // The stop then runs in the middle of the announcements, and program 102 must not follow.
    QObject::connect(manager, &DVBManager::newChannel, manager, [this] { manager->tunerScanStop(M::Tuner1); });
    M::ScanParams request = range(474000, 490000, 8000);
    // A positive time would normally start guide reading after this step, so the zero starts below
    // are due to the stop.
    request.epgReadTimeMs = 50;
    ASSERT_TRUE(manager->tunerScanStart(M::Tuner0, request));
    ASSERT_TRUE(waitFor([&] { return ended(); }));
    EXPECT_EQ(urls.size(), 1);
    EXPECT_EQ(control->epgStarts, 0);
    EXPECT_EQ(control->scanned, QList<int>{474000});
}

TEST_F(DvbScan, ReadsTheGuideOnlyAfterStepsWithChannels) {
    // Only the middle one of three steps finds a channel, so a positive reading time leads to
    // exactly one start.
    control->programs[482000] = {{101, info("One")}};
    for (int readMs : {100, -5}) {
        SCOPED_TRACE(readMs);
        statuses.clear();
        control->epgStarts = 0;
        M::ScanParams request = range(474000, 490000, 8000);
        request.epgReadTimeMs = readMs;
        ASSERT_TRUE(manager->tunerScanStart(M::Tuner0, request));
        ASSERT_TRUE(waitFor([&] { return ended(); }));
        EXPECT_EQ(control->epgStarts, readMs > 0 ? 1 : 0); // a negative time reads nothing and moves on
    }
}

TEST_F(DvbScan, SignalQualityAndTheCommonInterfaceMenu) {
    QList<int> quality;
    int menu = 0;
    QObject::connect(manager, &DVBManager::signalQuality, [&](int, int q) { quality << q; });
    QObject::connect(manager, &DVBManager::ciMenuUpdated, [&] { ++menu; });
    M::TunerParams params;
    params.type = M::TypeDvbC;
    params.frequency = 346000;
    EXPECT_EQ(manager->tunerSignalQuality(params, true), 42); // tunes tuner 0, then measures
    control->tuned[M::Tuner0].frequency = 346500;             // now 500 kHz away: no retuning
    // Changed after the first measurement so that the two results can be told apart.
    control->signal = 50;
    // Here 0 means the request was accepted; the value itself comes with the signal.
    EXPECT_EQ(manager->tunerSignalQuality(params, false), 0);
    ASSERT_TRUE(waitFor([&] { return quality.size() == 1; }));
    // Had the synchronous measurement emitted the signal as well, the first entry would be 42.
    EXPECT_EQ(quality.at(0), 50);
    EXPECT_TRUE(manager->ciOpenMenu());
    ASSERT_TRUE(waitFor([&] { return menu == 1; }));
    EXPECT_EQ(manager->ciMenuPage().title, QStringLiteral("Main menu"));
    EXPECT_EQ(manager->ciMenuPage().items.value(1), QStringLiteral("Smart card"));
}
