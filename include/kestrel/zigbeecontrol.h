#pragma once

#include "global.h"

#include <QObject>
#include <QString>

namespace Kestrel {

/// Pairing and keys of a radio remote control. This board has no radio: it is neither supported nor paired, and no
/// key or status signal comes.
class KESTREL_EXPORT ZigbeeControl : public QObject {
    Q_OBJECT
public:
    /// The remote-control radio, created on first use.
    static ZigbeeControl* instance();
    static void destroyInstance();

    /// Whether the board has the radio.
    bool isSupported();
    /// Whether a remote control is paired.
    bool isPaired();
    /// Asks for the radio status; this board has none to report.
    void readRfStatus();

signals:
    /// A remote asks to be paired; -1 stands for a key that is not shown.
    void pairingRequest(int key1, int key2, int key3);
    void pairingUpdated(int key1, int key2, int key3);
    void pairingCompleted(bool success);
    void keyPressed(unsigned char key);
    void keyReleased(unsigned char key);
    void keyRepeated(unsigned char key);
    void rfStatus(int numberOfPairedRemotes, QString mac, QString version, double batLevelLoaded,
                  double batLevelUnloaded);

private slots:
    void onPairingRequest(int key1, int key2, int key3);
    void onPairingUpdated(int key1, int key2, int key3);

private:
    ZigbeeControl() = default;
};

} // namespace Kestrel
