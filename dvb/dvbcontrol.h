/*
 * Supplies the DVB code with a list formatter for log lines and a tuner back-end that does
 * nothing. The manager installs that back-end in its constructor, so its control pointer is usable
 * before another one is set.
 */
#pragma once

#include "kestrel/dvbcontrol.h"

#include <QString>
#include <QStringList>

namespace Kestrel {

/// "(1, 2, 3)": how the manager's messages list task ids and frequencies.
inline QString dvbJoined(const QList<int>& values) {
    // An empty list gives "()".
    QStringList texts;
    for (int v : values)
        texts << QString::number(v);
    return QLatin1Char('(') + texts.join(QStringLiteral(", ")) + QLatin1Char(')');
}

/// The back-end the library ships: no tuner, so every tuner request is refused and nothing is ever reported.
class DummyDvbControl : public DVBControl {
    Q_OBJECT
public:
    bool tunerPresent(TunerIndex) const override { return false; }
    bool tunerInit(TunerIndex, TunerType) override { return false; }
    bool tunerTerm(TunerIndex) override { return false; }
    bool tunerInited(TunerIndex) const override { return false; }
    bool tunerSetConnection(TunerIndex, bool) override { return false; }
    bool tunerClearConnection(TunerIndex) override { return false; }
    bool isTunerConnected(TunerIndex) const override { return false; }
    DVBManager::TunerStatus tunerStatus(TunerIndex) override { return DVBManager::TunerStatus(); }
    TunerParams tunerParams(TunerIndex) const override { return TunerParams(); }
    TunerType tunerType(TunerIndex) const override { return DVBManager::TypeUnknown; }
    // The manager's tunerInit looks the wanted type up in this list first, so with an empty one it
    // fails before it asks for anything else.
    QList<TunerType> tunerSupportedTypes(TunerIndex) const override { return {}; }
    // Negative because the manager takes a result below zero as a failure and, for an asynchronous
    // request, any other as a task id to wait for.
    int tunerSetFrequency(TunerParams, bool) override { return -1; }
    int tunerSignalQuality(TunerIndex, bool) override { return -1; }
    int tunerScan(TunerParams) override { return -1; }
    bool tunerUnlock(TunerIndex) override { return false; }
    TunerTask getTunerTask(int) const override { return TunerTask(); }
    // Nothing to release, since no request here hands out a task.
    void freeTunerTask(int) override {}
    bool startTunerReadEpg(const TunerParams&) override { return false; }
    bool stopTunerReadEpg(TunerIndex) override { return false; }
};

} // namespace Kestrel
